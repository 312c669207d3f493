#include "internal/platform/system.h"

namespace tavrin::platform {
base::Result<std::string> os_version() { return os_version_from("/etc/os-release"); }
base::Result<std::string> os_version_from(const std::string&) { return base::error("not implemented"); }
base::Result<std::string> machine_id() { return machine_id_from("/etc/machine-id"); }
base::Result<std::string> machine_id_from(const std::string&) { return base::error("not implemented"); }
std::string user_shell() { return "/bin/sh"; }
base::Result<std::uint64_t> free_space(const std::string&) { return base::error("not implemented"); }
}  // namespace tavrin::platform
