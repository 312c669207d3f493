#pragma once
// Helpers that the two cache files of this directory share.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::platformclient {

// Cache files larger than this are not read (the platform's answers are
// capped at 2 MiB; a cache file only wraps one).
inline constexpr std::size_t kMaxCacheFileBytes = 16u << 20;

// <user cache dir>/Tavrin, or "" when the user cache directory is unknown.
std::string tavrin_cache_dir();

std::string trim_trailing_slashes(std::string_view s);

// The first `bytes` bytes of SHA-256(text) as lower-case hex.
std::string hex_prefix(std::string_view text, std::size_t bytes);

// Creates the parent directory (0700) when missing and replaces `path` by
// an atomic rename of a complete 0600 temporary file.
base::Result<void> write_private_file(const std::string& path, std::string_view data);

}  // namespace tavrin::platformclient
