#pragma once
// Path texts of the environment check, compared the way the check compares
// them: as text after ASCII lower-casing (for duplicates), or component by
// component (so "/a//b" and "/a/./b" equal "/a/b"). Paths are bytes; where
// one is shown or compared it is decoded with U+FFFD for invalid UTF-8.
// Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::agent_environment {

// `dir` and `name` with one "/" between them; an empty `dir` gives `name`.
std::string join_path_text(std::string_view dir, std::string_view name);

// The decoded text, ASCII letters lower-cased: the duplicate key.
std::string fold_path(std::string_view path);

// Equal component by component (a leading root counts; empty and "."
// components other than a leading "." do not).
bool same_path(std::string_view a, std::string_view b);

// The path without its last component ("" for a bare name).
std::string parent_path(std::string_view path);

// Each path decoded for showing.
std::vector<std::string> text_forms(const std::vector<std::string>& paths);

}  // namespace tavrin::agent_environment
