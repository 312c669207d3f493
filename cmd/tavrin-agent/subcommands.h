#pragma once
// The subcommands of tavrin-agent. Each lives in its own file as a handler
// that parses its own flags, calls into internal/ for the work and returns
// how the run went; main() owns the table and turns the result into the exit
// status:
//  - success: exit 0;
//  - an Error: its message and a newline on standard error, exit 1 (an
//    empty message: exit 1 only, the handler has reported the failure);
//  - the flag parser's errors (FlagSet::parse_args), already reported:
//    ErrorKind::kHelp exits 0, ErrorKind::kUsage exits 2;
//  - an Error from failure_with_status: its message, exit with its status;
//    one from failure_with_signal: its message, then its signal ends us.
// Handlers write their answers to standard output themselves; main flushes it.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "internal/base/errors.h"

namespace tavrin::agent {

using Args = std::vector<std::string>;
using Handler = base::Result<void> (*)(const Args& args);

struct Subcommand {
  std::string_view name;
  Handler run;
  // Ends the process without running static destructors: for a run that may
  // leave threads behind (the daemon's open connections), or one that is paid
  // on every desktop request and has nothing to tear down (task).
  bool quick_exit = false;
};

// The usage line of the program, without the newline.
inline constexpr std::string_view kUsage =
    "usage: tavrin-agent <catalog|runtime-profile|offerings|job|download|daemon|task|"
    "api-proxy|check-api|profile|config|attach|terminal-attach> [options]";

// `return failure("decode session: {}", why);` from a handler.
template <class... T>
std::unexpected<base::Error> failure(fmt::format_string<T...> format, T&&... args) {
  return base::error(fmt::format(format, std::forward<T>(args)...));
}

// A failure that exits with `status` (1..255) in place of 1: for a handler
// that hands on how the program it ran ended.
std::unexpected<base::Error> failure_with_status(int status, std::string message);
// A failure that ends the process by `sig` in place of exit 1: for a handler
// whose program was ended by that signal.
std::unexpected<base::Error> failure_with_signal(int sig, std::string message);

base::Result<void> run_job(const Args& args);
base::Result<void> run_task(const Args& args);
base::Result<void> run_attach(const Args& args);
base::Result<void> run_config(const Args& args);
base::Result<void> run_daemon(const Args& args);
base::Result<void> run_catalog(const Args& args);
base::Result<void> run_profile(const Args& args);
base::Result<void> run_download(const Args& args);
base::Result<void> run_api_proxy(const Args& args);
base::Result<void> run_check_api(const Args& args);
base::Result<void> run_offerings(const Args& args);
base::Result<void> run_runtime_profile(const Args& args);
base::Result<void> run_terminal_attach(const Args& args);
base::Result<void> run_runtime_cache_refresh(const Args& args);

}  // namespace tavrin::agent
