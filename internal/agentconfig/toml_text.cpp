/*
 * Checks TOML text, reads single string values from it and quotes strings and keys for writing it.
 * Parse results are tested as booleans, which needs toml++ built without exceptions.
 */
#include "internal/agentconfig/toml_text.h"

#include <cstdio>

#include <toml++/toml.h>

#include "internal/base/text.h"
#include "internal/base/text_escape.h"

namespace tavrin::agentconfig {
namespace {

// A value of another type, such as a number, counts as not found.
std::optional<std::string> text_at(const toml::table& table, std::string_view key) {
  if (const auto* value = table.get_as<std::string>(key)) return value->get();
  return std::nullopt;
}

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

base::Result<void> check_toml(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (parsed) return {};
  const toml::parse_error& e = parsed.error();
  return base::error("line " + std::to_string(e.source().begin.line) + ", column " +
                     std::to_string(e.source().begin.column) + ": " + std::string(e.description()));
}

std::optional<std::string> toml_top_level_text(std::string_view text, std::string_view key) {
  if (toml::parse_result parsed = toml::parse(text)) return text_at(parsed.table(), key);
  // For text that does not parse as a whole, each line is tried alone, so one broken line does not
  // hide the rest. The search stops at the first line starting with "[", as keys below it belong
  // to a table.
  for (std::string_view line : base::split_lines(text)) {
    if (base::trim_space(line).starts_with('[')) break;
    toml::parse_result one = toml::parse(line);
    if (!one) continue;
    if (auto found = text_at(one.table(), key)) return found;
  }
  return std::nullopt;
}

std::string toml_quote(std::string_view s) {
  const std::string valid = base::to_valid_utf8_lossy(s);
  std::string out = "\"";
  for (char ch : valid) {
    // Unsigned, because bytes of 0x80 and up could otherwise be negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(ch);
    if (auto esc = base::short_escape(ch, "\"\\\b\t\n\f\r"); !esc.empty()) {
      out += esc;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string toml_key(std::string_view s) {
  // An empty key must be quoted, and so must "a.b", which would otherwise mean b inside a.
  bool bare = !s.empty();
  for (char c : s) bare = bare && is_bare_key_char(c);
  return bare ? std::string(s) : toml_quote(s);
}

bool is_toml_path(std::string_view path) { return base::ascii_lower(path).ends_with(".toml"); }

}  // namespace tavrin::agentconfig
