#pragma once
// Request documents that one-shot subcommands read from standard input: at
// most `limit` bytes are read, the way a decoder over a size-limited reader
// sees them.

#include <cstddef>
#include <string>

namespace tavrin::agent {

// Up to `limit` bytes of standard input; stops early at end of input or on a
// read error.
std::string read_stdin_limited(std::size_t limit);

}  // namespace tavrin::agent
