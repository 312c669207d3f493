/*
 * Ends processes that outlived their owner and clears the directories they used. Marked processes
 * are first narrowed to a pid list by the caller's `match`, then ended through process handles,
 * and only then are their temporary directories deleted. Asset roots are handled apart from that,
 * by name under the state directory, and errors in deleting directories are ignored.
 */
#include "internal/taskdaemon/leftovers.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/platform/proc.h"

namespace tavrin::taskdaemon {

namespace {

// A directory that a job's script runs in: one the job made, by its name.
bool is_job_temp_dir(const std::string& path) {
  // Only the last path component counts: "/tmp/tavrin-ai-script-7" matches,
  // "/tmp/tavrin-ai-script-7/sub" does not.
  const std::string name = std::filesystem::path(path).filename().string();
  return name.starts_with("tavrin-agent-asset-") || name.starts_with("tavrin-ai-script-");
}

}  // namespace

std::size_t end_marked_processes(const base::Logger& log, std::string_view name,
                                 const std::function<bool(std::string_view value)>& match,
                                 std::chrono::milliseconds grace) {
  std::vector<pid_t> pids;
  for (const auto& [pid, value] : platform::pids_marked(name)) {
    if (match(value)) pids.push_back(pid);
  }
  return end_found_processes(log, name, pids, grace);
}

std::size_t end_found_processes(const base::Logger& log, std::string_view name,
                                const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  std::vector<base::ProcessHandle> left;
  // A script of a job runs in the job's temporary directory, which its
  // owner had no time to remove.
  std::set<std::string> temp_dirs;
  for (pid_t pid : pids) {
    auto h = base::ProcessHandle::open(pid);
    if (!h) continue;
    // The working directory has to be read now, as it can no longer be asked for once the process
    // has ended.
    if (auto cwd = platform::process_cwd(pid); cwd && is_job_temp_dir(*cwd)) temp_dirs.insert(*cwd);
    left.push_back(std::move(*h));
  }
  if (left.empty()) return 0;
  if (auto r = base::end_processes(left, grace); !r) {
    log.warn("could not end what ended work left running",
             {{"mark", std::string(name)}, {"error", r.error().message()}});
    // The temporary directories stay, because a process that survived may still be working in
    // them. The count is of processes found, not of those ended.
    return left.size();
  }
  for (const auto& dir : temp_dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return left.size();
}

std::string asset_root(std::string_view state_dir, std::string_view name) {
  return std::string(state_dir) + "/assets/" + std::string(name);
}

void remove_asset_root(std::string_view state_dir, std::string_view name) {
  // The name is joined to the path as it is, so an empty one would delete the whole assets
  // directory and ".." the state directory itself.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return;
  std::error_code ec;
  std::filesystem::remove_all(asset_root(state_dir, name), ec);
}

void remove_asset_roots(std::string_view state_dir, std::string_view prefix,
                        const std::function<bool(std::string_view name)>& keep) {
  std::error_code ec;
  // Names are gathered first so that nothing is deleted from the directory while it is being
  // iterated. If it cannot be opened, the loop runs zero times.
  std::vector<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(state_dir) + "/assets", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && !keep(name)) names.push_back(name);
  }
  for (const auto& name : names) remove_asset_root(state_dir, name);
}

}  // namespace tavrin::taskdaemon
