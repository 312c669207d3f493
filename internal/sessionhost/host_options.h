#pragma once
// The session host's command line and the environment it gives its program.
//
// Every option is a flag followed by its value as the next argument: the
// value is the argument right after the first argument exactly equal to the
// flag; a flag given last counts as absent; there is no "--flag=value" form;
// other arguments are ignored. Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::sessionhost {

inline constexpr std::uint16_t kDefaultCols = 120;
inline constexpr std::uint16_t kDefaultRows = 40;

struct HostOptions {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> remove_env;
  std::optional<std::string> cwd;
  std::string token;
  std::uint16_t cols = kDefaultCols;
  std::uint16_t rows = kDefaultRows;
  std::optional<std::string> session_id;
  std::optional<std::string> tavrin_version;
  std::optional<std::string> log_path;
};

// Parses argv (argv[0] is the program name and is skipped). The first
// failure wins, in flag order: "--program is required", "invalid --args:
// <cause>", "invalid --env: <cause>", "invalid --remove-env: <cause>",
// "--token is required".
base::Result<HostOptions> parse_host_options(std::span<const std::string> argv);

// A 16-bit count: optional "+" then decimal digits, at most 65535.
// nullopt for anything else (a sign alone, "-", other characters, overflow).
std::optional<std::uint16_t> parse_u16(std::string_view s);
// The same rule for unsigned 64-bit positions.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// The program's environment: `base` (name, value pairs in order), then every
// --env pair in order (a later one for a name wins), then every name of
// --remove-env and of base::kTerminalIdentityEnv removed (these never reach
// the program, whatever --env says), then TERM_PROGRAM set to
// "Apple_Terminal".
std::vector<std::pair<std::string, std::string>> build_environment(
    const std::vector<std::pair<std::string, std::string>>& base, const HostOptions& opts);

// This process's environment as name, value pairs in order.
std::vector<std::pair<std::string, std::string>> current_environment();

}  // namespace tavrin::sessionhost
