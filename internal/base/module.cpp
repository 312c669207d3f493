#include "internal/base/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tavrin::base {

Result<std::string> own_executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return error(wrap(errno_error("readlink /proc/self/exe"), "own executable"));
  std::string path(buf, static_cast<std::size_t>(n));
  // The kernel names an unlinked file "<path> (deleted)"; the program still
  // runs from <path>, which an update may have filled with a new file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  return path;
}

Result<void*> load_module_from(const std::string& dir, std::string_view file, const char* symbol) {
  if (dir.empty() || dir[0] != '/') return error("module directory is not absolute: " + dir);
  std::string path = dir + "/" + std::string(file);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(errno_error(path));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error(errno_error(path));
  if (!S_ISREG(st.st_mode)) return error(path + " is not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return error(path + " is not owned by root or the current user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return error(path + " is writable by group or others");
  }
  // Load the file that was checked, not whatever the path names by now.
  std::string via_fd = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(via_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::string text = why ? why : "unknown error";
    if (text.starts_with(via_fd + ": ")) text = text.substr(via_fd.size() + 2);
    return error("load " + path + ": " + text);
  }
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) return error(path + " has no symbol " + symbol);
  // The loader knows the module by the name "/proc/self/fd/N": closing the
  // descriptor would let the next module load under the same name and be
  // taken for this one. A loaded module stays for the process's life anyway.
  closer.fd = -1;
  return address;
}

Result<void*> load_module(std::string_view file, const char* symbol) {
  auto exe = own_executable();
  if (!exe) return error(exe.error());
  return load_module_from(exe->substr(0, exe->rfind('/')), file, symbol);
}

Result<const ModuleHeader*> load_module_table(std::string_view file, const char* symbol,
                                              std::size_t table_size, std::string_view build) {
  auto entry = load_module(file, symbol);
  if (!entry) return error(entry.error());
  using Entry = const ModuleHeader* (*)();
  const ModuleHeader* table = reinterpret_cast<Entry>(*entry)();
  if (table == nullptr || table->table_size != table_size || table->build == nullptr ||
      table->build != build) {
    return error(std::string(file) + " belongs to another build of the program");
  }
  return table;
}

}  // namespace tavrin::base
