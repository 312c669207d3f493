#pragma once
// The subcommands of tavrin-agent. Each lives in its own file as a handler
// that parses its own flags, does its work and either returns (exit 0) or
// ends the process through fail() (exit 1). A flag parse error exits 2.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace tavrin::agent {

using Args = std::vector<std::string>;
using Handler = void (*)(const Args& args);

struct Subcommand {
  std::string_view name;
  Handler run;
};

// The usage line of the program, without the newline.
inline constexpr std::string_view kUsage =
    "usage: tavrin-agent <catalog|runtime-profile|offerings|job|download|daemon|task|"
    "api-proxy|check-api|profile|config|attach|terminal-attach> [options]";

// Writes the message and a newline to standard error and exits with status 1.
[[noreturn]] void fail(std::string_view message);

template <class... T>
[[noreturn]] void fail(fmt::format_string<T...> format, T&&... args) {
  fail(std::string_view(fmt::format(format, std::forward<T>(args)...)));
}

// Shared by subcommands whose work lives in a later part of the program.
[[noreturn]] void not_available(std::string_view subcommand);

void run_job(const Args& args);
void run_task(const Args& args);
void run_attach(const Args& args);
void run_config(const Args& args);
void run_daemon(const Args& args);
void run_catalog(const Args& args);
void run_profile(const Args& args);
void run_download(const Args& args);
void run_api_proxy(const Args& args);
void run_check_api(const Args& args);
void run_offerings(const Args& args);
void run_runtime_profile(const Args& args);
void run_terminal_attach(const Args& args);
void run_runtime_cache_refresh(const Args& args);

}  // namespace tavrin::agent
