#pragma once
// Request documents that one-shot subcommands read from standard input: at
// most `limit` bytes are read, and only the first JSON value is used, the
// way a JSON stream decoder over a size-limited reader sees it.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::agent {

// Up to `limit` bytes of standard input; stops early at end of input.
std::string read_stdin_limited(std::size_t limit);

// The start of `input` up to the end of its first JSON value. Errors carry the
// stream decoder's texts: "EOF" for input without a value, "unexpected
// EOF" for a value cut short, else the syntax error.
base::Result<std::string_view> first_json_value(std::string_view input);

}  // namespace tavrin::agent
