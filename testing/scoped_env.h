#pragma once
// Sets or removes environment variables of this process for one scope and
// puts every earlier value back when the scope ends, also when a failed
// assertion leaves the test early. Not thread-safe: the process environment
// is shared, so change it before starting threads that read it.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable: set to `value`, or removed when it is null.
  ScopedEnv(const std::string& name, const char* value) {
    if (value) {
      set(name, value);
    } else {
      unset(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
    return *this;
  }

 private:
  void remember(const std::string& name) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrin::testing
