#include "desktop/desktop_shell/settings.h"

#include <sys/stat.h>

#include <mutex>

#include "desktop/desktop_shell/app_paths.h"
#include "internal/base/files.h"
#include "internal/base/strict_json.h"

namespace tavrin::desktop_shell {
namespace {

namespace strict = base::strict;

constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// Loads and saves of this process take turns, so a load never meets a save
// half done.
std::mutex& settings_file_mutex() {
  static std::mutex mu;
  return mu;
}

struct SettingsRecord {
  bool enabled = true;
  std::optional<std::string> terminalPreference;
  static constexpr std::string_view kStrictName = "PersistentSettings";
  static constexpr auto strict_fields() {
    return std::tuple{strict::field("enabled", &SettingsRecord::enabled),
                      strict::field("terminalPreference", &SettingsRecord::terminalPreference)};
  }
};

}  // namespace

std::string settings_file_text(const PersistentSettings& settings) {
  strict::OrderedValue v = strict::OrderedValue::object();
  v["enabled"] = settings.enabled;
  v["terminalPreference"] =
      settings.terminalPreference ? strict::OrderedValue(*settings.terminalPreference) : nullptr;
  return strict::write(v, strict::Style::kPretty);
}

std::optional<PersistentSettings> parse_settings_file(std::string_view text) {
  auto record = strict::read<SettingsRecord>(text);
  if (!record) return std::nullopt;
  return PersistentSettings{record->enabled, record->terminalPreference};
}

PersistentSettings load_persistent_settings(const App& app) {
  auto dir = tavrin_data_dir(app);
  if (!dir) return {};
  std::unique_lock lock(settings_file_mutex());
  auto text = base::read_file((*dir / kSettingsFile).string(), kMaxSettingsBytes);
  lock.unlock();
  if (!text) return {};
  return parse_settings_file(*text).value_or(PersistentSettings{});
}

base::Result<void> save_persistent_settings(const App& app, const PersistentSettings& settings) {
  auto dir = tavrin_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = base::make_dirs(dir->string(), 0777); !made) {
    return base::error("无法创建本地设置目录：" + made.error().message());
  }
  std::lock_guard lock(settings_file_mutex());
  // Replaced whole, never rewritten in place: a full disk or a crash midway
  // must leave the previous settings, not an empty or cut file. The file
  // keeps its mode; a new one is readable as before under the usual umask.
  const std::string path = (*dir / kSettingsFile).string();
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  auto written = base::write_file_atomic(path, settings_file_text(settings), mode);
  if (!written) return base::error("无法保存诊断日志设置：" + written.error().message());
  return {};
}

}  // namespace tavrin::desktop_shell
