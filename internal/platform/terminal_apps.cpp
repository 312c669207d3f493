#include "internal/platform/terminal_apps.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>

namespace tavrin::platform {
namespace {

std::optional<std::string> on_path(const std::string& name) {
  auto found = base::look_path(name);
  if (!found) return std::nullopt;
  return *found;
}

// The base name of a path.
std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A file to collect an emulator's output without a pipe it could block on
// or be killed by once nobody reads it: unlinked at once, so a long-lived
// window leaves nothing behind.
base::UniqueFd output_file() {
  std::string tmpl = "/tmp/tavrin-terminal-XXXXXX";
  if (const char* dir = ::getenv("TMPDIR"); dir && dir[0] == '/') {
    tmpl = std::string(dir) + "/tavrin-terminal-XXXXXX";
  }
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::UniqueFd();
  ::unlink(tmpl.c_str());
  return base::UniqueFd(fd);
}

std::string read_back(int fd) {
  std::string out;
  std::array<char, 8192> buf{};
  off_t at = 0;
  while (out.size() < 64 * 1024) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  if (out.size() > 64 * 1024) out.resize(64 * 1024);
  return out;
}

}  // namespace

std::optional<std::string> installed_terminal(std::string_view id) {
  if (id == "terminal") {
    for (const char* name : {"x-terminal-emulator", "gnome-terminal", "konsole", "xterm"}) {
      if (auto p = on_path(name)) return p;
    }
    return std::nullopt;
  }
  if (id == "wezterm" || id == "alacritty" || id == "kitty") return on_path(std::string(id));
  return std::nullopt;
}

std::optional<std::vector<std::string>> terminal_argv(std::string_view id,
                                                      const std::string& program,
                                                      const std::string& shell,
                                                      const std::string& command_line) {
  std::vector<std::string> argv{program};
  if (id == "wezterm") {
    argv.insert(argv.end(), {"start", "--"});
  } else if (id == "alacritty") {
    argv.emplace_back("-e");
  } else if (id == "kitty") {
    // kitty takes the program right after its own options.
  } else if (id == "terminal") {
    // gnome-terminal wants "--"; the others (and the Debian alternative)
    // take "-e" followed by the program and its arguments.
    argv.emplace_back(base_name(program) == "gnome-terminal" ? "--" : "-e");
  } else {
    return std::nullopt;
  }
  argv.insert(argv.end(), {shell, "-lc", command_line});
  return argv;
}

base::Result<std::optional<EarlyExit>> launch_detached(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds grace) {
  base::SpawnOptions opts;
  opts.argv = argv;
  opts.group = base::SpawnOptions::Group::kNewSession;
  opts.in = base::Stdio::null();
  base::UniqueFd out = output_file();
  if (out) {
    opts.out = base::Stdio::from_fd(out.get());
    opts.err = base::Stdio::same_as_stdout();
  } else {
    opts.out = base::Stdio::null();
    opts.err = base::Stdio::null();
  }
  auto child = base::spawn(opts);
  if (!child) return std::unexpected(child.error());
  auto ended = child->wait_for(grace);
  if (!ended || !*ended) {
    // Still running (or it cannot be told): its window is open. Nobody
    // waits for it but the reaper.
    (void)base::reap_in_background(std::move(*child));
    return std::optional<EarlyExit>();
  }
  if ((*ended)->success()) return std::optional<EarlyExit>();
  return std::optional<EarlyExit>(EarlyExit{**ended, out ? read_back(out.get()) : std::string()});
}

}  // namespace tavrin::platform
