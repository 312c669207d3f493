#pragma once
// A private HOME for a test: a fresh temp directory holding home/ with
// .config, .cache, .local/share and .local/state, plus a runtime dir (0700).
// env() gives the variables for a child's environment; apply() points this
// process's HOME and XDG_* at the tree until the fixture is destroyed (then
// the old values come back). The tree is removed on destruction.
// Not thread-safe: apply() changes the process environment, so use it
// before starting threads that read it.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/scoped_env.h"

namespace tavrin::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-home-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    home_ = root_ + "/home";
    for (const auto& d :
         {home_, config_home(), cache_home(), data_home(), state_home(), runtime_dir()}) {
      std::filesystem::create_directories(d);
      std::filesystem::permissions(d, std::filesystem::perms::owner_all);
    }
  }
  ~TempHome() {
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The temp directory holding everything; free for the test's own files.
  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  std::string config_home() const { return home_ + "/.config"; }
  std::string cache_home() const { return home_ + "/.cache"; }
  std::string data_home() const { return home_ + "/.local/share"; }
  std::string state_home() const { return home_ + "/.local/state"; }
  std::string runtime_dir() const { return root_ + "/run"; }

  // HOME and XDG_* as "NAME=value", for SpawnOptions::set_env or env.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home_},
            {"XDG_CONFIG_HOME", config_home()},
            {"XDG_CACHE_HOME", cache_home()},
            {"XDG_DATA_HOME", data_home()},
            {"XDG_STATE_HOME", state_home()},
            {"XDG_RUNTIME_DIR", runtime_dir()}};
  }

  // Sets env() in this process, remembering the previous values. A
  // CODEX_HOME of the caller's would lead Codex's home out of the tree, so
  // it goes.
  void apply() {
    if (!env_) env_.emplace();
    for (const auto& [k, v] : env()) env_->set(k, v);
    env_->unset("CODEX_HOME");
  }

 private:
  std::string root_;
  std::string home_;
  std::optional<ScopedEnv> env_;
};

}  // namespace tavrin::testing
