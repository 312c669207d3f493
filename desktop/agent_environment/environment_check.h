#pragma once
// The environment check: which of the user's programs node, npm, python3,
// uv, git, ffmpeg and rg lie on the effective PATH list and in which
// version, npm's global prefix, the free disk space, and the conflicts a
// user should hear about. The programs are only looked for and run with
// --version (npm also with "prefix --global"), each through the daemon
// client's bounded child wait, 3 s at most, in a session of its own.
//
// environment_check() keeps the last report for five minutes in the task
// daemon's key-value state under "environment_snapshot"; nothing else is
// kept. Blocking; any thread but the UI thread; no lock (two checks at
// once each store their snapshot, the later one winning).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/agent_environment/environment_report.h"
#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::agent_environment {

using desktop_shell::App;

inline constexpr std::string_view kSnapshotKey = "environment_snapshot";
inline constexpr std::int64_t kSnapshotFreshMillis = 300'000;
inline constexpr std::uint64_t kProbeSeconds = 3;
// What a probe keeps of each output stream: only a first line (or a prefix)
// is read from it; the rest is drained and dropped.
inline constexpr std::size_t kProbeKeepBytes = 64 * 1024;
// More than this many free bytes count as enough (that is, at least 2 GiB).
inline constexpr std::uint64_t kDiskEnoughAbove = 2'147'483'647;

// The directories of PATH (split at every ":", empty pieces kept), then,
// with a home ($HOME, else $USERPROFILE), home/.volta/bin,
// home/.nvm/current/bin and <entry>/bin for each entry of
// home/.nvm/versions/node in listing order, then /usr/local/bin and
// /opt/homebrew/bin; the first of entries equal after ASCII lower-casing
// kept. Bytes as they came. Computed afresh on every call.
std::vector<std::string> effective_environment_paths();

// The first directory (in order) holding a regular file `name` (links
// followed) is run with --version, PATH set to `dirs` joined by ":" (the
// program's own PATH when a directory holds ":"). The version is the first
// line of stdout (of stderr when stdout is blank), trimmed, when the child
// exits 0 within the limit; compatible when its first number is at least
// `min_major`. A found program whose run fails stays found.
EnvironmentTool probe_environment_tool_in_paths(std::string_view name, std::uint64_t min_major,
                                                const std::vector<std::string>& dirs);

// Every distinct copy (by ASCII lower-cased text) of each name in each
// directory, names outer, directories inner. Tests for files only.
std::vector<std::string> find_environment_tool_paths(const std::vector<std::string>& names,
                                                     const std::vector<std::string>& dirs);

// The first run of ASCII digits as a number; none without digits or when
// that run does not fit 64 bits.
std::optional<std::uint64_t> environment_version_major(std::string_view text);

// Free bytes of the file system of the working directory; none when the
// system cannot tell.
std::optional<std::uint64_t> disk_free_bytes();

EnvironmentConflict environment_conflict(std::string code, std::string severity,
                                         std::vector<std::string> paths, std::string message);

// The whole check, once, without the cache. Problems end up in the report;
// only a probe thread that cannot be started throws (std::system_error),
// after every thread already started has been joined.
EnvironmentReport environment_check_blocking();

// The report of a cached snapshot {updatedAt, value} when it is fresh at
// `now_ms` (age below kSnapshotFreshMillis; a stamp in the future is fresh)
// and readable; none otherwise.
std::optional<EnvironmentReport> fresh_snapshot_report(const nlohmann::json& snapshot,
                                                       std::int64_t now_ms);

// The command's work: the fresh snapshot, else a new check that is then
// stored (a failed read or store is ignored). A check that ends abnormally
// fails with "环境检测任务异常：<cause>" and records a diagnostic.
base::Result<nlohmann::ordered_json> environment_check(App& app);

}  // namespace tavrin::agent_environment
