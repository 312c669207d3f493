#pragma once
// The records of the environment check: one probed program, one tool an
// Agent requires, one problem found, and the whole report. Written with
// every key in declared order (an absent optional as null); read back from
// the cached snapshot strictly: an optional key may be missing, every other
// key is required, unknown keys are skipped, a wrong type makes the whole
// record unreadable. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/strict_json.h"

namespace tavrin::agent_environment {

// One program looked for on the effective PATH list and run with --version.
struct EnvironmentTool {
  bool found = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  bool compatible = false;

  static constexpr std::string_view kStrictName = "EnvironmentTool";
  static constexpr auto strict_fields() {
    using T = EnvironmentTool;
    namespace strict = base::strict;
    return std::tuple{strict::required("found", &T::found), strict::field("version", &T::version),
                      strict::field("path", &T::path),
                      strict::required("compatible", &T::compatible)};
  }
};

struct RequiredEnvironmentTool {
  std::string id;
  std::string label;
  EnvironmentTool tool;

  static constexpr std::string_view kStrictName = "RequiredEnvironmentTool";
  static constexpr auto strict_fields() {
    using T = RequiredEnvironmentTool;
    namespace strict = base::strict;
    return std::tuple{strict::required("id", &T::id), strict::required("label", &T::label),
                      strict::required("tool", &T::tool)};
  }
};

struct EnvironmentConflict {
  std::string code;
  std::string severity;  // "error" or "warning"
  std::vector<std::string> paths;
  std::string message;

  static constexpr std::string_view kStrictName = "EnvironmentConflict";
  static constexpr auto strict_fields() {
    using T = EnvironmentConflict;
    namespace strict = base::strict;
    return std::tuple{
        strict::required("code", &T::code), strict::required("severity", &T::severity),
        strict::required("paths", &T::paths), strict::required("message", &T::message)};
  }
};

struct EnvironmentReport {
  EnvironmentTool node, npm, python, uv, git, ffmpeg, ripgrep;
  std::vector<RequiredEnvironmentTool> requiredTools;
  std::string architecture;
  std::uint32_t pathEntries = 0;
  bool pathUsable = false;
  std::optional<std::string> npmPrefix;
  std::vector<EnvironmentConflict> conflicts;
  std::optional<std::uint64_t> diskFreeBytes;
  bool diskCompatible = false;

  static constexpr std::string_view kStrictName = "EnvironmentReport";
  static constexpr auto strict_fields() {
    using T = EnvironmentReport;
    namespace strict = base::strict;
    return std::tuple{strict::required("node", &T::node),
                      strict::required("npm", &T::npm),
                      strict::required("python", &T::python),
                      strict::required("uv", &T::uv),
                      strict::required("git", &T::git),
                      strict::required("ffmpeg", &T::ffmpeg),
                      strict::required("ripgrep", &T::ripgrep),
                      strict::required("requiredTools", &T::requiredTools),
                      strict::required("architecture", &T::architecture),
                      strict::required("pathEntries", &T::pathEntries),
                      strict::required("pathUsable", &T::pathUsable),
                      strict::field("npmPrefix", &T::npmPrefix),
                      strict::required("conflicts", &T::conflicts),
                      strict::field("diskFreeBytes", &T::diskFreeBytes),
                      strict::required("diskCompatible", &T::diskCompatible)};
  }
};

// The answer's form: every key in declared order.
inline base::strict::OrderedValue to_json(const EnvironmentReport& report) {
  return base::strict::to_value(report);
}

}  // namespace tavrin::agent_environment
