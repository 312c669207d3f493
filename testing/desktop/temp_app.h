#pragma once
// A desktop App over a private temp tree (a TempHome), with no window: its
// data, log and cache directories lie under root() and are not created
// here. Plus small file helpers for the desktop's tests. Tests only.

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/desktop_shell/app.h"
#include "testing/files.h"
#include "testing/temp_home.h"

namespace tavrin::testing {

class TempApp {
 public:
  TempApp() : root_(home_.root()) {
    desktop_shell::AppDirs dirs;
    dirs.data = data();
    dirs.log = logs();
    dirs.cache = root_ / "cache";
    dirs.resource = root_;
    app_ = std::make_unique<desktop_shell::App>(std::move(dirs));
  }

  desktop_shell::App& app() { return *app_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path logs() const { return root_ / "logs"; }
  // The private HOME beside the App's directories.
  TempHome& home() { return home_; }

 private:
  TempHome home_;
  std::filesystem::path root_;
  std::unique_ptr<desktop_shell::App> app_;
};

inline std::string read_text(const std::filesystem::path& p) { return slurp(p.string()); }

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  put_file(p.string(), text);
}

}  // namespace tavrin::testing
