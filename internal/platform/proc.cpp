#include "internal/platform/proc.h"

namespace tavrin::platform {
base::Result<std::string> self_exe() { return base::error("not implemented"); }
base::Result<std::string> self_exe_dir() { return base::error("not implemented"); }
base::Result<std::vector<std::string>> process_cmdline(pid_t) { return base::error("not implemented"); }
bool process_alive(pid_t) { return false; }
base::Result<pid_t> parent_pid(pid_t) { return base::error("not implemented"); }
base::Result<std::string> process_exe(pid_t) { return base::error("not implemented"); }
base::Result<std::uint64_t> process_start_time(pid_t) { return base::error("not implemented"); }
}  // namespace tavrin::platform
