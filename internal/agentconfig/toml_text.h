#pragma once
// TOML as the Agents that keep their configuration in it read it: whether a
// text parses, a top-level text value, and strings and keys written so that
// they read back. The parser (toml++, TOML 1.0) is compiled into
// toml_text.cpp alone. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::agentconfig {

// Nothing when `text` is a TOML document (an empty one too); otherwise
// "line L, column C: <the parser's description>".
base::Result<void> check_toml(std::string_view text);

// The value of the top-level key `key` when it is a text. Comments, quoting
// and escapes are read as TOML reads them, and only that exact key counts
// (not a dotted key or a longer name that begins alike, nor the key inside
// a table). A text that is not a TOML document is read line by line up to
// its first table header, each line as a document of its own, so that a
// fault further down does not hide the key. nullopt when there is none.
std::optional<std::string> toml_top_level_text(std::string_view text, std::string_view key);

// A TOML basic string: `"` and `\` escaped, \b \t \n \f \r for those
// characters, \uXXXX for the other control characters (U+0000..U+001F,
// U+007F); everything else as it is. Invalid UTF-8 becomes U+FFFD.
std::string toml_quote(std::string_view s);

// `s` as a bare key when it is one (ASCII letters, digits, "_" and "-",
// not empty), else as toml_quote writes it.
std::string toml_key(std::string_view s);

// A file that holds TOML by its name: it ends with ".toml", in any case.
bool is_toml_path(std::string_view path);

}  // namespace tavrin::agentconfig
