/*
 * Answers questions about the host from small files, the environment and statvfs. The two lookups
 * in /etc follow one path: a fixed-path wrapper calls its *_from form, which reads the file with
 * the kSmallFile limit, extracts the value and returns an error that says which lookup failed.
 * user_shell has no error result, because it ends in a fixed choice.
 */
#include "internal/platform/system.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tavrin::platform {
namespace {

constexpr std::size_t kSmallFile = 64 * 1024;

bool executable_file(const std::string& path) {
  struct stat st {};
  // A directory can pass X_OK too, so S_ISREG is what keeps it out; stat follows links, so a link
  // to a shell counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

base::Result<std::string> os_version() { return os_version_from("/etc/os-release"); }

base::Result<std::string> os_version_from(const std::string& path) {
  auto text = base::read_file(path, kSmallFile);
  if (!text) return base::error(base::wrap(text.error(), "os version"));
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string line(base::trim_space(rest.substr(0, nl)));
    // At npos, nl + 1 would wrap to 0 and the last line would be read forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    // The length test keeps a lone quote from matching itself and making size() - 2 wrap; "12"
    // with its quotes has size 4 and leaves substr(1, 2).
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    if (v.empty()) break;
    return v;
  }
  return base::error("os version: no VERSION_ID in " + path);
}

base::Result<std::string> machine_id() { return machine_id_from("/etc/machine-id"); }

base::Result<std::string> machine_id_from(const std::string& path) {
  auto text = base::read_file(path, kSmallFile);
  if (!text) return base::error(base::wrap(text.error(), "machine id"));
  std::string id(base::trim_space(*text));
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return base::error("machine id: malformed " + path);
  return id;
}

std::string user_shell() {
  const char* s = std::getenv("SHELL");
  if (s && s[0] == '/' && executable_file(s)) return s;
  if (executable_file("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

base::Result<std::uint64_t> free_space(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::error(base::errno_error("statfs " + path));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace tavrin::platform
