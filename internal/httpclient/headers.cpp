/*
 * Finds headers by name, checks names against the token characters of HTTP, and rewrites names in
 * canonical case. Lookup ignores ASCII case and answers a copy of the first match, so later
 * duplicates go unseen.
 */
#include "internal/httpclient/client.h"

#include "internal/base/text.h"

namespace tavrin::httpclient {

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::equal_fold_ascii(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string canonical_header_key(std::string_view name) {
  // A name that is no token, the empty one included, comes back unchanged; otherwise "x-API-key"
  // becomes "X-Api-Key".
  if (!is_token(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace tavrin::httpclient
