#pragma once
// What the desktop knows of one Agent, as command results carry it: every
// key written, absent values as null. A plain value.

#include <optional>
#include <string>
#include <tuple>

#include "internal/base/strict_json.h"

namespace tavrin::desktop_base {

struct AgentSnapshot {
  std::string id;
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::optional<std::string> detail;
  std::optional<std::string> logPath;

  static constexpr std::string_view kStrictName = "AgentSnapshot";
  static constexpr auto strict_fields() {
    using T = AgentSnapshot;
    namespace strict = base::strict;
    return std::tuple{strict::required("id", &T::id),        strict::required("status", &T::status),
                      strict::field("version", &T::version), strict::field("path", &T::path),
                      strict::field("detail", &T::detail),   strict::field("logPath", &T::logPath)};
  }
};

}  // namespace tavrin::desktop_base
