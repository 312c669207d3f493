#pragma once
// The system opener: the program that shows a web page in the user's
// browser or a folder in the file manager, as the desktop's "open" does.

#include <string>
#include <vector>

namespace tavrin::platform {

// The opener's argv; the URL or folder is appended as the last argument.
std::vector<std::string> system_open_command();

}  // namespace tavrin::platform
