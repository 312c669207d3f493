#pragma once
// What the work of a dead (or ended) owner left running, found by the mark
// that base::ScopedChildMark or a spawn's environment gave it, and ended.
// Install tasks, sessions and runtimes each mark their processes with a
// variable of their own.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "internal/base/log.h"
#include "internal/base/process.h"

namespace tavrin::taskdaemon {

// Ends this user's processes whose starting environment sets `name` to a
// value that `match` accepts (terminate signal, `grace`, kill signal; a
// group leader's whole group), then removes the job temporary directories
// ("tavrin-agent-asset-*", "tavrin-ai-script-*") they worked in. Logs what
// it could not end. Answers how many processes it found.
std::size_t end_marked_processes(const base::Logger& log, std::string_view name,
                                 const std::function<bool(std::string_view value)>& match,
                                 std::chrono::milliseconds grace);

// The same for processes found otherwise (`pids`; `name` the mark they were
// found by, for the log).
std::size_t end_found_processes(const base::Logger& log, std::string_view name,
                                const std::vector<pid_t>& pids, std::chrono::milliseconds grace);

// The variable that gives the scripts of one piece of daemon work (a
// session's program, a runtime's launcher) the directory under which they
// make their temporary directories; the daemon removes it however that
// work ends, a kill of the program included.
inline constexpr std::string_view kAssetRootVariable = "TAVRIN_ASSET_ROOT";
static_assert(base::is_job_variable(kAssetRootVariable));

// <state dir>/assets/<name>.
std::string asset_root(std::string_view state_dir, std::string_view name);
// Removes that directory with everything in it; nothing when it is not there.
void remove_asset_root(std::string_view state_dir, std::string_view name);
// Removes the asset roots whose names begin with `prefix` and that `keep`
// does not accept.
void remove_asset_roots(std::string_view state_dir, std::string_view prefix,
                        const std::function<bool(std::string_view name)>& keep);

}  // namespace tavrin::taskdaemon
