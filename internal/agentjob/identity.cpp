#include "internal/agentjob/identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/platform/dirs.h"
#include "internal/platform/system.h"

namespace tavrin::agentjob {

namespace json = base::json;

namespace {

constexpr std::size_t kMaxIdentityBytes = 64 * 1024;

// A stored identity that can be used: it decodes and names both ids.
std::optional<Identity> usable(std::string_view text) {
  auto v = json::decode_all(text);
  if (!v || !v->is_object()) return std::nullopt;
  Identity id;
  for (auto [key, out] : {std::pair{"deviceId", &id.deviceId}, std::pair{"userId", &id.userId},
                          std::pair{"mode", &id.mode}}) {
    auto s = json::get_string(*v, key, "identity");
    if (!s) return std::nullopt;
    if (*s) *out = **s;
  }
  if (const json::Value* hashes = json::find_member(*v, "fingerprintHashes");
      hashes && !hashes->is_null()) {
    if (!hashes->is_array()) return std::nullopt;
    for (const auto& h : *hashes) {
      if (!h.is_string()) return std::nullopt;
      id.fingerprintHashes.push_back(h.get<std::string>());
    }
  }
  if (id.deviceId.empty() || id.userId.empty()) return std::nullopt;
  return id;
}

}  // namespace

json::Value encode(const Identity& identity) {
  json::Value v = json::Value::object();
  v["deviceId"] = identity.deviceId;
  v["userId"] = identity.userId;
  if (!identity.fingerprintHashes.empty()) v["fingerprintHashes"] = identity.fingerprintHashes;
  json::set_omitempty(v, "mode", identity.mode);
  return v;
}

std::vector<std::string> CollectFingerprintHashes() {
  auto id = platform::machine_id();
  if (!id) return {};
  std::string_view raw = base::trim_space(*id);
  if (raw.empty()) return {};
  return {base::sha256_hex("platform:" + std::string(raw))};
}

std::string IdentityPath(const std::string& base_dir) {
  return base::join_path(base::join_path(base::join_path(base_dir, "Tavrin"), "state"),
                         "identity.json");
}

namespace {

// The stored identity's text, nullopt when there is none. Only a regular
// file is read (a link to one included), opened without waiting so that a
// named pipe or a device in its place cannot hold the job; it is left as
// it is. A file larger than any identity reads as a broken one.
base::Result<std::optional<std::string>> read_identity(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::error(base::errno_error("open " + path));
  }
  base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::error(base::errno_error("open " + path));
  if (!S_ISREG(st.st_mode)) return base::error("open " + path + ": not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxIdentityBytes) {
    return std::optional<std::string>(std::string());
  }
  auto text = base::read_all(fd.get(), kMaxIdentityBytes, "read " + path);
  if (!text) return base::error(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

base::Result<Identity> LoadIdentityAt(const std::string& base_dir,
                                      const FingerprintSource& fingerprints) {
  const std::string path = IdentityPath(base_dir);
  auto text = read_identity(path);
  if (!text) return base::error(text.error());
  if (*text) {
    if (auto id = usable(**text)) {
      id->mode = "machine";
      if (id->fingerprintHashes.empty()) id->fingerprintHashes = fingerprints();
      return *id;
    }
  }

  Identity id;
  for (auto& h : fingerprints()) {
    if (!base::is_blank(h) && std::find(id.fingerprintHashes.begin(), id.fingerprintHashes.end(),
                                        h) == id.fingerprintHashes.end()) {
      id.fingerprintHashes.push_back(std::move(h));
    }
  }
  std::string base_id;
  if (!id.fingerprintHashes.empty()) {
    base_id = id.fingerprintHashes.front();
  } else {
    auto random = base::random_hex(16);
    if (!random) return base::error(random.error());
    base_id = std::move(*random);
  }
  id.deviceId = "device-" + base_id;
  id.userId = "desktop-" + base_id;
  id.mode = "machine";

  if (auto made = base::make_dirs(base::parent_dir(path), 0700); !made) {
    return base::error(made.error());
  }
  auto written = base::write_file_atomic(path, json::marshal(encode(id)), 0600);
  if (!written) {
    // Another process may have put its identity in place first.
    auto again = read_identity(path);
    if (again && *again) {
      if (auto theirs = usable(**again)) {
        theirs->mode = "machine";
        if (theirs->fingerprintHashes.empty()) theirs->fingerprintHashes = id.fingerprintHashes;
        return *theirs;
      }
    }
    return base::error(written.error());
  }
  return id;
}

base::Result<Identity> LoadIdentity() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local && *local) return LoadIdentityAt(local);
  auto config = platform::user_config_dir();
  if (!config) return base::error(base::wrap(config.error(), "locate Tavrin state directory"));
  return LoadIdentityAt(*config);
}

}  // namespace tavrin::agentjob
