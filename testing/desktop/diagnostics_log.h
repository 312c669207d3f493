#pragma once
// The records of a desktop App's diagnostics log, parsed, for tests that
// check what a failure recorded. Header-only; tests only.

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/diagnostics.h"
#include "testing/desktop/temp_app.h"

namespace tavrin::testing {

inline std::vector<nlohmann::json> diagnostic_events(const TempApp& t) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_text(t.logs() / desktop_shell::kDiagnosticsLogFile));
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace tavrin::testing
