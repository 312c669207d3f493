/*
 * Joins, compares and takes apart path texts without touching the file system, so links and ".."
 * are not resolved. Comparison and parent lookup share one split into components, while the
 * duplicate key is the whole decoded text in lower case.
 */
#include "desktop/agent_environment/path_text.h"

#include "internal/base/text.h"

namespace tavrin::agent_environment {
namespace {

struct Components {
  bool rooted = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

Components components(std::string_view path) {
  Components c;
  c.rooted = path.starts_with('/');
  bool first = true;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // A "." is kept only at the start of a relative path: "./a" gives "." and "a", "/./a" just
    // "a".
    if (!part.empty() && (part != "." || (first && !c.rooted))) c.parts.push_back(part);
    if (!part.empty() || slash != 0) first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return c;
}

}  // namespace

std::string join_path_text(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string fold_path(std::string_view path) {
  return base::ascii_lower(base::to_valid_utf8_lossy(path));
}

bool same_path(std::string_view a, std::string_view b) {
  // The components are views into the decoded temporaries, which live until this expression ends;
  // do not store them.
  return components(base::to_valid_utf8_lossy(a)) == components(base::to_valid_utf8_lossy(b));
}

std::string parent_path(std::string_view path) {
  Components c = components(path);
  std::string out = c.rooted ? "/" : "";
  // `i + 1` avoids wrapping below zero when there are no parts, as for "/".
  for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
    if (i) out += '/';
    out += c.parts[i];
  }
  return out;
}

std::vector<std::string> text_forms(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(base::to_valid_utf8_lossy(p));
  return out;
}

}  // namespace tavrin::agent_environment
