#include "internal/platform/proc.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/module.h"

namespace tavrin::platform {
namespace {

std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The fields of /proc/PID/stat after the command name, which may itself
// hold spaces and parentheses; fields[0] is field 3 (state).
base::Result<std::vector<std::string_view>> stat_fields(pid_t pid, std::string& storage) {
  auto text = base::read_file(proc_path(pid, "stat"), 64 * 1024);
  if (!text) return base::error(text.error());
  storage = std::move(*text);
  size_t close = storage.rfind(')');
  if (close == std::string::npos) return base::error("malformed " + proc_path(pid, "stat"));
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(storage).substr(close + 1);
  while (!rest.empty()) {
    size_t a = rest.find_first_not_of(" \n");
    if (a == std::string_view::npos) break;
    rest.remove_prefix(a);
    size_t b = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, b));
    rest = b == std::string_view::npos ? std::string_view() : rest.substr(b);
  }
  return fields;
}

template <class T>
base::Result<T> stat_number(pid_t pid, size_t field) {
  std::string storage;
  auto fields = stat_fields(pid, storage);
  if (!fields) return base::error(fields.error());
  size_t index = field - 3;
  if (fields->size() <= index) return base::error("malformed " + proc_path(pid, "stat"));
  T v{};
  auto f = (*fields)[index];
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc() || p != f.data() + f.size())
    return base::error("malformed " + proc_path(pid, "stat"));
  return v;
}

base::Result<std::string> read_link(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return base::error(base::errno_error("readlink " + path));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

base::Result<std::string> self_exe() { return base::own_executable(); }

base::Result<std::string> self_exe_dir() {
  auto exe = self_exe();
  if (!exe) return exe;
  return exe->substr(0, exe->rfind('/'));
}

base::Result<std::vector<std::string>> process_cmdline(pid_t pid) {
  auto text = base::read_file(proc_path(pid, "cmdline"), 4 * 1024 * 1024);
  if (!text) return base::error(text.error());
  std::vector<std::string> argv;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return argv;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::string storage;
  auto fields = stat_fields(pid, storage);
  if (!fields || fields->empty()) return false;
  char state = (*fields)[0].empty() ? '?' : (*fields)[0][0];
  return state != 'Z' && state != 'X';
}

base::Result<pid_t> parent_pid(pid_t pid) { return stat_number<pid_t>(pid, 4); }

base::Result<std::string> process_exe(pid_t pid) { return read_link(proc_path(pid, "exe")); }

base::Result<std::uint64_t> process_start_time(pid_t pid) {
  return stat_number<std::uint64_t>(pid, 22);
}

}  // namespace tavrin::platform
