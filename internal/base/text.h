#pragma once
// Text helpers over UTF-8 byte strings: Go-style quoting, Unicode white
// space trimming, code-point counting and cutting, lossy UTF-8 repair,
// base64 and hex, case mapping. All functions are pure and thread-safe and
// never throw; invalid UTF-8 is handled as stated per function.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::base {

// Go's strconv.Quote (the %q verb on a string): double quotes; \a \b \f \n
// \r \t \v \\ \"; printable runes kept as they are; other runes as \xNN
// (below U+0080), \uXXXX or \UXXXXXXXX; each invalid byte as \xNN.
std::string go_quote(std::string_view s);

// s without leading and trailing Unicode White_Space (Go's
// strings.TrimSpace). Invalid bytes are not space.
std::string_view trim_space(std::string_view s);

// True when s is empty or only Unicode White_Space.
bool is_blank(std::string_view s);

// s with every run of Unicode White_Space made one blank and both ends
// trimmed, so that texts that differ only in their spacing and line breaks
// compare equal. Invalid bytes are kept.
std::string collapse_space(std::string_view s);

// s with each occurrence of `from`, left to right and not overlapping,
// replaced by `to`; text that `to` brings in is not searched again.
// REQUIRES: from is not empty.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Number of code points; each invalid byte counts as one.
std::size_t count_runes(std::string_view s);

// The longest prefix of s holding at most n code points (invalid bytes count
// as one each); never ends inside a valid UTF-8 sequence.
std::string_view cut_runes(std::string_view s, std::size_t n);

// The longest prefix of s of at most max_bytes bytes that does not end
// inside a valid UTF-8 sequence.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);

bool is_valid_utf8(std::string_view s);

// Invalid UTF-8 replaced by U+FFFD, one per invalid byte (Go's decoding:
// what a []byte to []rune conversion or a range loop sees).
std::string to_valid_utf8_per_byte(std::string_view s);

// Invalid UTF-8 replaced by U+FFFD, one per maximal invalid subpart (the
// Unicode recommended practice; e.g. a truncated 3-byte sequence gives one
// U+FFFD).
std::string to_valid_utf8_lossy(std::string_view s);

// The lines of `text`: the pieces between line feeds, a carriage return
// just before a line feed belonging to the line end; the last piece counts
// only when it is not empty (so "a\n" is one line and "" none).
std::vector<std::string_view> split_lines(std::string_view text);

// Standard base64 alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: length a multiple of 4, only alphabet characters, padding only at
// the end and only where needed, unused bits zero. No white space. Errors
// are "illegal base64 data at input byte N" (Go's text).
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Strict: no padding, no white space, unused bits zero.
Result<std::string> base64url_decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Either letter case; fails on odd length or a non-hex digit.
Result<std::string> hex_decode(std::string_view text);

// ASCII letters only; other bytes unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// ASCII case-insensitive equality.
bool equal_fold_ascii(std::string_view a, std::string_view b);

// Unicode lower case, code point by code point (simple mapping, as Go's
// strings.ToLower); invalid bytes become U+FFFD.
std::string unicode_lower(std::string_view s);
// Unicode upper case, the same way (Go's strings.ToUpper, simple mapping).
std::string unicode_upper(std::string_view s);

// Unicode simple case folding equality (Go's strings.EqualFold).
bool equal_fold(std::string_view a, std::string_view b);

// Decodes one code point at s[0]: the rune and its width. An invalid or
// truncated sequence gives U+FFFD and width 1 (width 0 on empty s).
struct Rune {
  char32_t value;
  std::size_t width;
};
Rune decode_rune(std::string_view s);
// Appends cp as UTF-8 (surrogates and out-of-range values as U+FFFD).
void append_rune(std::string& out, char32_t cp);

}  // namespace tavrin::base
