#pragma once
// Lexical path helpers with Go's path/filepath rules. Nothing here touches
// the file system except absolute_path, which asks for the working
// directory, and resolved_path, which follows links. Pure and thread-safe
// otherwise.

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::base {

// Go's filepath.Clean: the shortest lexically equal path. Repeated "/"
// become one, "." elements go, ".." removes the element before it (and
// stays at the start of a relative path, goes at the root), no trailing
// "/" except for the root. "" gives ".".
std::string clean_path(std::string_view path);

// Go's filepath.Abs: clean_path(path) when it is absolute, else the
// working directory joined with it and cleaned. Fails only when the working
// directory cannot be read ("getwd: <strerror>").
Result<std::string> absolute_path(std::string_view path);

// The path with every link on it followed (realpath), or clean_path(path)
// when it cannot be (missing, unreadable).
std::string resolved_path(std::string_view path);

// Everything before the last "/": "." when there is none, "/" for a path
// directly under the root. No cleaning.
std::string parent_dir(std::string_view path);

// "a" + "/" + "b", cleaned (Go's filepath.Join, empty elements skipped).
std::string join_path(std::string_view a, std::string_view b);

// True when `path` holds a control character: a byte below 0x20, 0x7F, or
// the UTF-8 form of U+0080..U+009F. A file call ends a path at a NUL, so a
// path from outside is checked with this before any file call sees it.
bool path_has_control(std::string_view path);

}  // namespace tavrin::base
