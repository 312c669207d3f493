#pragma once
// The backslash escapes that the quoting functions (Go-style quoting, the
// JSON encoders, YAML scalars) share. Pure and thread-safe.

#include <string_view>

namespace tavrin::base {

// The two-character backslash escape of c (\" \\ \0 \a \b \f \n \r \t \v)
// when c is one of `set`; empty when it is not or has no such escape.
// Quoting formats differ only in which of these they use, so each passes
// its own set (one holding '\0' must be built with its length, e.g. "\0"sv).
std::string_view short_escape(char c, std::string_view set);

// The character that JSON's one-letter escape "\<e>" stands for (e one of
// " \ / b f n r t); '\0' for any other e ("\u" included).
char json_short_unescape(char e);

}  // namespace tavrin::base
