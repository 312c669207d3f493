/*
 * Small helpers for placing and writing cache files: a base directory, stable name parts cut from
 * a hash, and a write that prepares the directory first.
 */
#include "internal/platformclient/cache_internal.h"

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dirs.h"

namespace tavrin::platformclient {

std::string tavrin_cache_dir() {
  auto dir = platform::user_cache_dir();
  if (!dir || base::is_blank(*dir)) return {};
  return base::join_path(*dir, "Tavrin");
}

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // An input of slashes alone comes out empty.
  return std::string(s);
}

std::string hex_prefix(std::string_view text, std::size_t bytes) {
  // Each byte takes two hex digits, so bytes = 12 gives 24 characters.
  return base::sha256_hex(text).substr(0, 2 * bytes);
}

base::Result<void> write_private_file(const std::string& path, std::string_view data) {
  if (auto made = base::make_dirs(base::parent_dir(path), 0700); !made) return made;
  return base::write_file_atomic(path, data, 0600);
}

}  // namespace tavrin::platformclient
