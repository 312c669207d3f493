/*
 * Turns the host's command line into HostOptions and works out the environment for the program it
 * names. Parsing looks each flag up by name, so flag order does not matter, and the list flags
 * carry JSON arrays. The environment is built separately: a base list, such as the one
 * current_environment reads from the process, is overlaid with the options' additions and then
 * stripped of the names to remove.
 */
#include "internal/sessionhost/host_options.h"

#include <algorithm>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/process.h"

extern char** environ;

namespace tavrin::sessionhost {
namespace {

using base::error;
using base::Result;
namespace json = base::json;

// Starts at 1 to pass over the program name. The first occurrence of a flag wins, and a flag that
// is the last argument counts as absent.
std::optional<std::string> flag_value(std::span<const std::string> argv, std::string_view name) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == name) {
      if (i + 1 < argv.size()) return argv[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Decimal digits with one optional leading "+"; empty text, a "-" or any other character gives
// nullopt.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, T max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    // Checked before multiplying, so value never passes max. With max 65535 and value 6553, a
    // digit 5 passes (65530 / 10 = 6553), while a digit 6 fails (65529 / 10 = 6552).
    if (value > (max - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

Result<json::Value> parse_json_array(const std::string& text) {
  auto v = json::decode_all(text);
  if (!v) return error(v.error());
  if (!v->is_array()) return error(json::unmarshal_error(json::kind_name(*v), "[]string"));
  return std::move(*v);
}

Result<std::vector<std::string>> string_list(const std::string& text) {
  auto v = parse_json_array(text);
  if (!v) return error(v.error());
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return error(json::unmarshal_error(json::kind_name(e), "string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Keeps the order of the array, which matters for a repeated name: build_environment applies the
// pairs in turn, so the last value stands.
Result<std::vector<std::pair<std::string, std::string>>> pair_list(const std::string& text) {
  auto v = parse_json_array(text);
  if (!v) return error(v.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : *v) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string())
      return error("each element must be an array of two strings");
    out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> parse_u16(std::string_view s) {
  return parse_unsigned<std::uint16_t>(s, 65535);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  return parse_unsigned<std::uint64_t>(s, UINT64_MAX);
}

// Fails when --program or --token is absent or a list flag does not decode; the list errors are
// wrapped with the flag's name.
Result<HostOptions> parse_host_options(std::span<const std::string> argv) {
  HostOptions o;
  auto program = flag_value(argv, "--program");
  if (!program) return error("--program is required");
  o.program = *program;
  if (auto a = flag_value(argv, "--args")) {
    auto list = string_list(*a);
    if (!list) return error(base::wrap(list.error(), "invalid --args"));
    o.args = std::move(*list);
  }
  if (auto e = flag_value(argv, "--env")) {
    auto list = pair_list(*e);
    if (!list) return error(base::wrap(list.error(), "invalid --env"));
    o.env = std::move(*list);
  }
  if (auto r = flag_value(argv, "--remove-env")) {
    auto list = string_list(*r);
    if (!list) return error(base::wrap(list.error(), "invalid --remove-env"));
    o.remove_env = std::move(*list);
  }
  o.cwd = flag_value(argv, "--cwd");
  auto token = flag_value(argv, "--token");
  if (!token) return error("--token is required");
  o.token = *token;
  // A size that does not parse, such as "70000" or "wide", falls back to the default instead of
  // failing the start. Without the flag the member keeps its initial value.
  if (auto c = flag_value(argv, "--cols")) o.cols = parse_u16(*c).value_or(kDefaultCols);
  if (auto r = flag_value(argv, "--rows")) o.rows = parse_u16(*r).value_or(kDefaultRows);
  o.session_id = flag_value(argv, "--session-id");
  o.tavrin_version = flag_value(argv, "--tavrin-version");
  o.log_path = flag_value(argv, "--log-path");
  return o;
}

// Later steps override earlier ones: base, then opts.env, then the removals, then TERM_PROGRAM. A
// name in both env and remove_env therefore ends up absent.
std::vector<std::pair<std::string, std::string>> build_environment(
    const std::vector<std::pair<std::string, std::string>>& base, const HostOptions& opts) {
  auto env = base;
  auto set = [&env](const std::string& name, const std::string& value) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first == name; });
    if (it != env.end()) {
      it->second = value;
    } else {
      env.emplace_back(name, value);
    }
  };
  for (const auto& [name, value] : opts.env) set(name, value);
  // The terminal identity names are removed whatever the options say, even when opts.env has just
  // set them. TERM_PROGRAM is set after the erase so that no removal can take it out.
  std::unordered_set<std::string> removed(opts.remove_env.begin(), opts.remove_env.end());
  for (auto n : base::kTerminalIdentityEnv) removed.emplace(n);
  std::erase_if(env, [&](const auto& p) { return removed.contains(p.first); });
  set("TERM_PROGRAM", "Apple_Terminal");
  return env;
}

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without "=" has no name to split off and is skipped. Only the first "=" separates,
    // so "A=b=c" gives the name "A" and the value "b=c".
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    // A name set twice in environ: the first one is what getenv sees.
    if (std::any_of(env.begin(), env.end(), [&](const auto& p) { return p.first == name; }))
      continue;
    env.emplace_back(std::move(name), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace tavrin::sessionhost
