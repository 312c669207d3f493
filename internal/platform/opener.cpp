/*
 * Gives `xdg-open` by its bare name, without any path.
 */
#include "internal/platform/opener.h"

namespace tavrin::platform {

std::vector<std::string> system_open_command() { return {"xdg-open"}; }

}  // namespace tavrin::platform
