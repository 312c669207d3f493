/*
 * Gives a test its own App whose data, log and cache directories lie under a fresh temp directory,
 * removed again with the TempApp, plus helpers to read and write whole files.
 */
#pragma once
// Test helpers: an App over a private temp tree, with no window.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "desktop/desktop_shell/app.h"

namespace tavrin::desktop_shell::testutil {

class TempApp {
 public:
  TempApp() {
    // mkdtemp replaces the six X in this string in place, so two TempApps get separate trees.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-shell-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    AppDirs dirs;
    dirs.data = root_ / "data";
    dirs.log = root_ / "logs";
    dirs.cache = root_ / "cache";
    dirs.resource = root_;
    app_ = std::make_unique<App>(std::move(dirs));
  }
  ~TempApp() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  App& app() { return *app_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path logs() const { return root_ / "logs"; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<App> app_;
};

// A file that cannot be opened reads as an empty string, just as an empty file does.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories first; existing content is replaced, not appended to.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace tavrin::desktop_shell::testutil
