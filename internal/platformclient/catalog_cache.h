#pragma once
// The last good Agent catalog of a platform, kept in a file so that the
// catalog still answers when the platform cannot be reached. A file is used
// only when it is whole, untouched (its digest matches), for the platform
// asked about, at most 24 hours old and valid; any other file counts as
// missing. Files are replaced by renaming a complete temporary file over
// them (0600, directory 0700), so readers see the old or the new file.
//
// No locks: several processes may read and write one file; the last rename
// wins. Functions are thread-safe.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/platformclient/client.h"
#include "internal/platformclient/records.h"

namespace tavrin::platformclient {

inline constexpr int kCatalogCacheSchema = 2;
inline constexpr std::chrono::hours kCatalogCacheMaxAge{24};

inline constexpr const char* kCatalogCacheIntegrity = "catalog cache integrity check failed";
inline constexpr const char* kCatalogCacheExpired = "catalog cache expired";
inline constexpr const char* kCatalogCacheMismatch = "catalog cache platform mismatch";
inline constexpr const char* kEmptyCatalog = "platform API returned an empty Agent catalog";

// <user cache dir>/Tavrin/catalog/<24 hex digits>.json, named after the
// trimmed address without trailing "/" and the trimmed platform key; ""
// when the user cache directory is unknown (no cache then).
std::string DefaultCatalogCachePath(std::string_view api_address, std::string_view platform);

// Non-blank platform ("catalog platform is required"); per entry in order:
// a non-blank id ("catalog contains an empty Agent ID"), not repeated
// ("catalog contains duplicate Agent %q"), and supporting the platform when
// it lists platforms ("Agent %q does not support platform %q"). An empty
// catalog is valid.
base::Result<void> ValidateAgentCatalog(const std::vector<AgentCatalogEntry>& entries,
                                        std::string_view platform);

// True when a member, trimmed and lower-cased, is "*", the key (trimmed and
// lower-cased), or the family "macos"/"windows" of a longer
// "macos-..."/"windows-..." key.
bool SupportsPlatform(const std::vector<std::string>& platforms, std::string_view platform);

// Validates, then replaces `path` with a fresh envelope stamped `now`.
// Nothing is written (and success returned) for a blank path.
base::Result<void> WriteCatalogCache(const std::string& path, std::string_view platform,
                                     const std::vector<AgentCatalogEntry>& entries,
                                     base::SysTime now);

// The entries of a usable cache file; the first failing check's error:
// "catalog cache path is empty", the read error, "decode catalog cache: ...",
// "catalog cache schema is unsupported", kCatalogCacheIntegrity,
// kCatalogCacheMismatch, kCatalogCacheExpired, "catalog cache validation
// failed: ...".
base::Result<std::vector<AgentCatalogEntry>> ReadCatalogCache(const std::string& path,
                                                              std::string_view platform,
                                                              base::SysTime now);

// The live catalog (written to `cache_path` when non-empty; a failed write
// is ignored), else a usable cache file, else the live error or
// kEmptyCatalog. Times come from the client's clock.
base::Result<std::vector<AgentCatalogEntry>> ListAgentCatalogCached(const Client& client,
                                                                    const base::ContextPtr& ctx,
                                                                    std::string_view platform,
                                                                    const std::string& cache_path);

}  // namespace tavrin::platformclient
