/*
 * Handles slash-separated paths as text, asking the system only for the working directory and for
 * symlink resolution. join_path and absolute_path build on clean_path's normal form, while
 * parent_dir and path_has_control take the bytes as given.
 */
#include "internal/base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tavrin::base {

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it unless that is itself a kept "..": "a/../../b" gives
      // "../b", while "/../b" gives "/b", as nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return clean_path(path);
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) break;
    // ERANGE means the buffer is too small, so it doubles and tries again.
    if (errno != ERANGE) return error(errno_error("getwd"));
    buf.resize(buf.size() * 2);
  }
  return join_path(buf.data(), path);
}

std::string resolved_path(std::string_view path) {
  std::string cleaned = clean_path(path);
  // When realpath fails, as for a missing file, the caller gets the cleaned path and no error.
  if (char* real = ::realpath(cleaned.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  return cleaned;
}

std::string join_path(std::string_view a, std::string_view b) {
  // Stays empty, where clean_path would give ".".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean_path(b);
  if (b.empty()) return clean_path(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return clean_path(joined);
}

std::string parent_dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool path_has_control(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Unsigned, since a signed char would put bytes from 0x80 up below 0x20.
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F: C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace tavrin::base
