#include "internal/base/text.h"

namespace tavrin::base {
std::string go_quote(std::string_view s) { return std::string(s); }
std::string_view trim_space(std::string_view s) { return s; }
bool is_blank(std::string_view s) { return s.empty(); }
std::size_t count_runes(std::string_view s) { return s.size(); }
std::string_view cut_runes(std::string_view s, std::size_t) { return s; }
std::string_view cut_bytes(std::string_view s, std::size_t) { return s; }
bool is_valid_utf8(std::string_view) { return true; }
std::string to_valid_utf8_per_byte(std::string_view s) { return std::string(s); }
std::string to_valid_utf8_lossy(std::string_view s) { return std::string(s); }
std::string base64_encode(std::span<const std::uint8_t>) { return {}; }
std::string base64_encode(std::string_view) { return {}; }
Result<std::string> base64_decode(std::string_view) { return error("not implemented"); }
std::string base64url_encode(std::span<const std::uint8_t>) { return {}; }
std::string base64url_encode(std::string_view) { return {}; }
Result<std::string> base64url_decode(std::string_view) { return error("not implemented"); }
std::string hex_encode(std::span<const std::uint8_t>) { return {}; }
std::string hex_encode(std::string_view) { return {}; }
Result<std::string> hex_decode(std::string_view) { return error("not implemented"); }
std::string ascii_lower(std::string_view s) { return std::string(s); }
std::string ascii_upper(std::string_view s) { return std::string(s); }
bool equal_fold_ascii(std::string_view a, std::string_view b) { return a == b; }
std::string unicode_lower(std::string_view s) { return std::string(s); }
bool equal_fold(std::string_view a, std::string_view b) { return a == b; }
Rune decode_rune(std::string_view) { return {0xFFFD, 0}; }
void append_rune(std::string&, char32_t) {}
}  // namespace tavrin::base
