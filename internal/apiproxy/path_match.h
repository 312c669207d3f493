#pragma once
// Shell-style matching of model ids with the rules of Go's path.Match: "*"
// any run of characters other than "/", "?" one character other than "/",
// "[...]" a character class (ranges, "^" negation, backslash escapes), "\"
// quoting the next character. fnmatch differs (in classes, "[!...]" and
// trailing backslashes), hence this one. Pure.

#include <string_view>

namespace tavrin::apiproxy {

enum class MatchResult { kMatch, kNoMatch, kBadPattern };

MatchResult path_match(std::string_view pattern, std::string_view name);

// path_match == kMatch; a malformed pattern matches nothing.
inline bool shell_match(std::string_view pattern, std::string_view name) {
  return path_match(pattern, name) == MatchResult::kMatch;
}

}  // namespace tavrin::apiproxy
