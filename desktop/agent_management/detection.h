#pragma once
// Agent detection: turning one finished detect run (`tavrin-agent profile
// --operation detect`, a profile run) into an AgentSnapshot, and the texts
// that explain a failed detection. The run's verdict is one JSON line on
// its standard output, a DetectionOutput; anything else the workflow
// prints may surround it on either stream. Standard error is never searched
// for the verdict.
//
// Every problem becomes data: an unparseable or empty output, a failed exit
// or an unknown verdict give status "error" with a detail; nothing fails
// and nothing is logged here. Pure functions (profile_context_detail also
// reads this process's PATH); any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "desktop/agent_management/catalog.h"
#include "desktop/desktop_base/agent_snapshot.h"
#include "desktop/desktop_base/child_process.h"
#include "internal/base/process.h"
#include "internal/base/strict_json.h"

namespace tavrin::agent_management {

using desktop_base::AgentSnapshot;

inline constexpr std::size_t kDetectionFailureDetailLimit = 12000;

// The verdict line. Absent and null mean the same; unknown keys are
// ignored; only `status` is required (a line without it, with a key given
// twice, or with a value of another type is no verdict).
struct DetectionOutput {
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> command;
  std::optional<std::string> path;
  std::optional<std::string> detail;
  std::optional<std::vector<std::string>> probeArgs;
  std::optional<std::vector<std::string>> searchedPaths;
  std::optional<std::string> nodePath;
  std::optional<std::string> npmPath;
  std::optional<std::string> npmPrefix;
  std::optional<std::int32_t> exitCode;

  static constexpr std::string_view kStrictName = "DetectionOutput";
  static constexpr auto strict_fields() {
    using T = DetectionOutput;
    namespace strict = base::strict;
    return std::tuple{strict::required("status", &T::status),
                      strict::field("version", &T::version),
                      strict::field("command", &T::command),
                      strict::field("path", &T::path),
                      strict::field("detail", &T::detail),
                      strict::field("probeArgs", &T::probeArgs),
                      strict::field("searchedPaths", &T::searchedPaths),
                      strict::field("nodePath", &T::nodePath),
                      strict::field("npmPath", &T::npmPath),
                      strict::field("npmPrefix", &T::npmPrefix),
                      strict::field("exitCode", &T::exitCode)};
  }
};

// One line read whole as a verdict (white space around it allowed).
std::optional<DetectionOutput> parse_detection_line(std::string_view line);

// "exit status: 3", or "signal: 9 (SIGKILL)" for a run a signal ended,
// with " (core dumped)" after it when the run wrote a core.
std::string exit_status_text(const base::ExitStatus& status);

// The snapshot of `agent_id` from its finished run: the last standard
// output line that is a verdict decides ("installed", "not-installed" or
// "not_installed", "error" or "broken" as "error", any other word "error"
// with "检测组件返回未知状态：<word>"); no verdict gives "error" with
// "检测组件未返回有效结果" (clean exit) or the cleaned output, else
// "检测组件退出失败：<exit status>". Empty version and path are none;
// logPath is always none. For "codex", a verdict path of the form
// …\OpenAI\Codex\bin\<folder>\codex.exe (or .cmd; either separator, any
// case) counts as not installed.
AgentSnapshot detection_snapshot(std::string_view agent_id, const desktop_base::ChildOutput& run);

// Both streams joined (combined_detail), trimmed line by line, empty and
// verdict lines dropped, then compact_error_detail. May be empty.
std::string detection_output_detail(const desktop_base::ChildOutput& run);

// The diagnostic lines of a failed detection ("status=", "command=",
// "exitStatus=", "reason=", and those of the probe facts the verdict
// holds), joined by "\n", at most kDetectionFailureDetailLimit characters.
std::string detection_failure_detail(const DetectionOutput& verdict,
                                     const desktop_base::ChildOutput& run);

// "runnerKind=<kind>; pathEntries=<entries of this process's PATH>".
std::string profile_context_detail(const CatalogAgentProfile& profile);

}  // namespace tavrin::agent_management
