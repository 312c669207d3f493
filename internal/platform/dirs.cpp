#include "internal/platform/dirs.h"

namespace tavrin::platform {
std::optional<std::string> home_dir() { return std::nullopt; }
base::Result<std::string> user_config_dir() { return base::error("not implemented"); }
base::Result<std::string> user_cache_dir() { return base::error("not implemented"); }
base::Result<std::string> user_data_dir() { return base::error("not implemented"); }
base::Result<std::string> app_data_dir() { return base::error("not implemented"); }
base::Result<std::string> app_logs_dir() { return base::error("not implemented"); }
base::Result<std::string> app_cache_dir() { return base::error("not implemented"); }
}  // namespace tavrin::platform
