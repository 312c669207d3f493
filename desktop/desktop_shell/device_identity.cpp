/*
 * Derives the device identity answer by hashing one raw identifier. The machine's hardware
 * identity is tried first; if it comes out empty, stored_identity reads the identifier file or
 * creates it. Both sources go through device_identity_answer, so the mode says "machine" in either
 * case.
 */
#include "desktop/desktop_shell/device_identity.h"

#include <mutex>

#include "desktop/desktop_shell/app_paths.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tavrin::desktop_shell {
namespace {

constexpr std::size_t kMaxIdentityBytes = 64 * 1024;

std::mutex& identity_file_mutex() {
  static std::mutex mu;
  return mu;
}

// The machine's hardware identity, trimmed and unquoted; empty when there
// is none.
std::string hardware_identity(const App& app) {
  if (!app.services().machine_id) return {};
  auto id = app.services().machine_id();
  if (!id) return {};
  const std::string text = base::to_valid_utf8_lossy(*id);
  // Whitespace goes first so that quotes stand at the ends and can be stripped.
  std::string_view v = base::trim_space(text);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

base::Result<std::string> stored_identity(const App& app) {
  auto dir = tavrin_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const std::string path = (*dir / kDeviceIdentityFile).string();
  // Held from the read through the write. Otherwise two callers could both miss the file and
  // answer different digits, one of which would be overwritten.
  std::lock_guard lock(identity_file_mutex());
  auto text = base::read_file(path, kMaxIdentityBytes);
  // A failed read or invalid UTF-8 falls through to a new identifier written to the same path.
  if (text && base::is_valid_utf8(*text)) return std::string(base::trim_space(*text));

  auto digits = base::random_hex(32);
  if (!digits) return base::error("无法生成设备身份：" + digits.error().message());
  if (auto made = base::make_dirs(dir->string(), 0777); !made) {
    return base::error("无法创建设备身份目录：" + made.error().message());
  }
  if (auto written = base::write_file(path, *digits, 0666); !written) {
    return base::error("无法保存设备身份：" + written.error().message());
  }
  return *digits;
}

}  // namespace

nlohmann::ordered_json device_identity_answer(std::string_view raw_identifier) {
  // The prefix is part of the hashed text, so changing it would give every device a new id.
  const std::string hash = base::sha256_hex("platform:" + std::string(raw_identifier));
  nlohmann::ordered_json answer;
  answer["deviceId"] = "device-" + hash;
  answer["fingerprintHash"] = hash;
  answer["mode"] = "machine";
  return answer;
}

base::Result<nlohmann::ordered_json> device_identity(const App& app) {
  std::string raw = hardware_identity(app);
  if (raw.empty()) {
    auto stored = stored_identity(app);
    if (!stored) return std::unexpected(stored.error());
    raw = std::move(*stored);
  }
  return device_identity_answer(raw);
}

}  // namespace tavrin::desktop_shell
