#pragma once
// Modules of the program: shared objects that ship beside the executables
// and hold a heavy layer that only some subcommands need (the HTTP layer on
// libcurl, the OpenSSL-backed crypto), so that the others start without
// loading and relocating it.
//
// A module is found by an absolute path derived from the running
// executable, never through a search path. It is refused unless it is a
// regular file owned by root or by this process's user and not writable by
// group or others; the descriptor that passed those checks is the one
// loaded, so a file swapped in meanwhile is never used. A loaded module
// stays for the life of the process.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::base {

// This program's executable, canonical (/proc/self/exe resolved), without
// the kernel's " (deleted)" suffix after an update replaced the file.
// platform::self_exe() is the public face of this.
Result<std::string> own_executable();

// The address of `symbol` in the module `file` in the directory of
// own_executable(). Errors name the path and the reason.
Result<void*> load_module(std::string_view file, const char* symbol);

// As load_module, from `dir` (an absolute directory).
Result<void*> load_module_from(const std::string& dir, std::string_view file, const char* symbol);

// What every module's entry function (extern "C", no arguments) returns
// first in its table: the table's size and the build the module belongs
// to, so that a module left from another build is refused rather than
// called with records laid out differently.
struct ModuleHeader {
  std::size_t table_size;
  const char* build;
};

// Loads `file`, calls its entry `symbol` and checks the header against
// what the caller was built with. The table stays valid for the process.
Result<const ModuleHeader*> load_module_table(std::string_view file, const char* symbol,
                                              std::size_t table_size, std::string_view build);

// The table of type Table from its module, loaded on the first call and
// kept, with its failure, for the life of the process; `layer` names what
// is missing in the error ("<layer> not available: <reason>").
template <class Table>
const Result<const Table*>& module_table(std::string_view file, const char* symbol,
                                         std::string_view build, std::string_view layer) {
  static std::once_flag once;
  static Result<const Table*>* loaded = nullptr;
  std::call_once(once, [&] {
    auto t = load_module_table(file, symbol, sizeof(Table), build);
    loaded =
        t ? new Result<const Table*>(reinterpret_cast<const Table*>(*t))
          : new Result<const Table*>(error(wrap(t.error(), std::string(layer) + " not available")));
  });
  return *loaded;
}

}  // namespace tavrin::base
