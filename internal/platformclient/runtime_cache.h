#pragma once
// The latest runtime configuration of each (API, Agent, platform,
// architecture, routing target), kept in a file under the user cache
// directory. Session and runtime starts read it without any network
// access; refreshes offer the stored entity tag so an unchanged
// configuration is not sent again. The file's path is also the hand-over
// between processes: runtime-profile prints it and the profile run reads
// it back, so RuntimeConfigCachePath is the one function that names it.
//
// Files are replaced by renaming a complete 0600 temporary file over them
// (directory 0700); there are no locks and the last rename wins. A file
// that fails any check counts as missing. Functions are thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platformclient/client.h"
#include "internal/platformclient/records.h"

namespace tavrin::platformclient {

inline constexpr int kRuntimeCacheSchema = 1;

inline constexpr const char* kSnapshotMismatch =
    "Agent library snapshot is incomplete or does not match this device";
inline constexpr const char* kIncompleteScript = "Agent library contains an incomplete script";
inline constexpr const char* kMissingScript = "Agent library references a missing script";
inline constexpr const char* kMissingAction = "Agent library references a missing action";

// "x64", "amd64", "x86_64" -> "x86_64"; "arm64", "aarch64" -> "arm64";
// anything else lower-cased and trimmed.
std::string NormalizeArch(std::string_view arch);

// <user cache dir>/Tavrin/runtime-config/<32 hex digits>.json, named after
// the client's address (trailing "/" dropped), the Agent, the platform, the
// normalised architecture and the target (all empty when none). Neither OS,
// Agent nor runtime versions nor the token take part. "" when the user
// cache directory is unknown.
std::string RuntimeConfigCachePath(const Client& client, std::string_view agentId,
                                   std::string_view platform, std::string_view arch,
                                   const std::optional<RuntimeConfigTarget>& target);

// The request variant: the compact JSON array [osVersion, agentVersion,
// arch as given, {NodeVersion, NPMVersion}, {APIPlatformID, GroupID,
// ModelID}].
std::string RuntimeConfigVariant(std::string_view osVersion, std::string_view agentVersion,
                                 std::string_view arch, const RuntimeVersions& versions,
                                 const std::optional<RuntimeConfigTarget>& target);

// Identity of the Agent and platform, well-formed effective configuration,
// at least one workflow (kSnapshotMismatch); complete scripts
// (kIncompleteScript); every method's script and every step's action (of
// the same workflow) present (kMissingScript, kMissingAction).
base::Result<void> ValidateRuntimeSnapshot(std::string_view agentId, std::string_view platform,
                                           const RuntimeConfig& config);

// A cache file read and checked: "runtime config cache path is empty", the
// read error, the decoding error, "runtime config cache schema is
// unsupported", or ValidateRuntimeSnapshot's error.
struct RuntimeCacheEntry {
  RuntimeConfig config;
  std::string etag;
  std::string variant;
};
base::Result<RuntimeCacheEntry> ReadRuntimeCacheEntry(const std::string& path,
                                                      std::string_view agentId,
                                                      std::string_view platform);
base::Result<RuntimeConfig> ReadRuntimeConfigCache(const std::string& path,
                                                   std::string_view agentId,
                                                   std::string_view platform);

// Fails with "runtime config cache input is incomplete" for an empty path,
// Agent, platform or effective configuration, or with the snapshot check of
// the configuration's own Agent and platform.
base::Result<void> WriteRuntimeConfigCache(const std::string& path, const RuntimeCacheEntry& entry);

struct RuntimeConfigRequest {
  std::string agentId, platform, osVersion, agentVersion, arch;
  RuntimeVersions versions;
  bool refresh = false;
  std::optional<RuntimeConfigTarget> target;
};

// Without refresh: the cache file only ("load cached Agent runtime config:
// ..."), no network. With refresh: a fetch offering the stored entity tag
// when the stored variant equals this request's; a matching 304 answers the
// stored configuration; a fetched configuration is checked and written
// (a failed write is logged as "could not persist Agent runtime cache");
// any failure of the fetch falls back to a usable cache file of any variant
// and otherwise is returned.
base::Result<RuntimeConfig> GetRuntimeConfigCached(const Client& client,
                                                   const base::ContextPtr& ctx,
                                                   const RuntimeConfigRequest& request);

}  // namespace tavrin::platformclient
