/*
 * Turns the output of one finished detect run into an AgentSnapshot and builds the texts that
 * explain a failure. detection_snapshot looks for a verdict with parse_detection_line, then maps
 * its word to a status. Without a verdict, or with an error verdict that explains nothing, the
 * text comes from the run itself: its cleaned output first, its exit status or a fixed sentence
 * when nothing is left. No state is kept between calls.
 */
#include "desktop/agent_management/detection.h"

#include <string.h>

#include <algorithm>

#include "desktop/agent_management/runtime_profile.h"
#include "desktop/desktop_base/failure_text.h"
#include "internal/base/text.h"

namespace tavrin::agent_management {
namespace {

// Folds "" into no value, so a snapshot has one form for an unknown version or path.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// A Windows install location of the Codex executable, which is no
// installation on this host: …\openai\codex\bin\<folder>\codex.exe|cmd.
bool codex_location_matches(std::string_view agent_id, const std::optional<std::string>& path) {
  if (agent_id != "codex" || !path) return false;
  std::string p = *path;
  // Separators and case are unified on a copy, so one marker covers every spelling while the
  // verdict's own path stays as reported.
  std::ranges::replace(p, '/', '\\');
  p = base::ascii_lower(p);
  constexpr std::string_view kMarker = "\\openai\\codex\\bin\\";
  const auto at = p.rfind(kMarker);
  if (at == std::string::npos) return false;
  const std::string_view rest = std::string_view(p).substr(at + kMarker.size());
  const auto sep = rest.find('\\');
  // Position 0 means an empty folder name, as in bin//codex.exe; no separator means there is no
  // folder at all.
  if (sep == std::string_view::npos || sep == 0) return false;
  // For bin\1.2\codex.exe the rest is "1.2\codex.exe", the separator is at 3 and the file is
  // "codex.exe". One folder deeper leaves "x\codex.exe", which equals neither name.
  const std::string_view file = rest.substr(sep + 1);
  return file == "codex.exe" || file == "codex.cmd";
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::optional<DetectionOutput> parse_detection_line(std::string_view line) {
  auto read = base::strict::read<DetectionOutput>(line);
  // The reader's error is dropped, since ordinary log lines are expected to fail here.
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string exit_status_text(const base::ExitStatus& status) {
  if (status.exited) return "exit status: " + std::to_string(status.code);
  // sigabbrev_np gives the name without its prefix, "KILL" for 9, and null for a number it does
  // not know.
  const char* abbrev = ::sigabbrev_np(status.signal);
  const std::string name = abbrev ? "SIG" + std::string(abbrev) : "unknown signal";
  return "signal: " + std::to_string(status.signal) + " (" + name + ")" +
         (status.core_dumped ? " (core dumped)" : "");
}

std::string detection_output_detail(const desktop_base::ChildOutput& run) {
  const std::string combined = desktop_base::combined_detail(run.out, run.err);
  std::string kept;
  for (std::string_view line : base::split_lines(combined)) {
    const std::string_view trimmed = base::trim_space(line);
    // Verdict lines are data for this program and would only clutter an explanation, so they are
    // dropped from both streams.
    if (trimmed.empty() || parse_detection_line(trimmed)) continue;
    if (!kept.empty()) kept += '\n';
    kept += trimmed;
  }
  return desktop_base::compact_error_detail(kept);
}

std::string detection_failure_detail(const DetectionOutput& verdict,
                                     const desktop_base::ChildOutput& run) {
  std::vector<std::string> lines;
  lines.push_back("status=" + verdict.status);
  // The resolved path says more than the command name, so it is preferred when both are given.
  lines.push_back("command=" + (verdict.path      ? *verdict.path
                                : verdict.command ? *verdict.command
                                                  : std::string("未解析到可执行文件")));
  lines.push_back("exitStatus=" + exit_status_text(run.status));
  std::string reason;
  // The verdict's own detail comes first, then what the run printed, then a fixed sentence, so the
  // reason line always has text.
  if (verdict.detail && !base::is_blank(*verdict.detail)) {
    reason = *verdict.detail;
  } else if (std::string cleaned = detection_output_detail(run); !cleaned.empty()) {
    reason = std::move(cleaned);
  } else {
    reason = "检测命令返回失败，但没有输出错误文本";
  }
  lines.push_back("reason=" + reason);
  if (verdict.probeArgs && !verdict.probeArgs->empty()) {
    lines.push_back("probeArgs=" + joined(*verdict.probeArgs, " "));
  }
  // This is the code the verdict reports, which may differ from the status of the detect run in
  // the exitStatus line.
  if (verdict.exitCode) lines.push_back("exitCode=" + std::to_string(*verdict.exitCode));
  if (verdict.nodePath) lines.push_back("nodePath=" + *verdict.nodePath);
  if (verdict.npmPath) lines.push_back("npmPath=" + *verdict.npmPath);
  if (verdict.npmPrefix) lines.push_back("npmPrefix=" + *verdict.npmPrefix);
  if (verdict.searchedPaths && !verdict.searchedPaths->empty()) {
    lines.push_back("searchedPaths=" + joined(*verdict.searchedPaths, " | "));
  }
  const std::string all = joined(lines, "\n");
  // The limit counts characters, not bytes, and cuts from the end, so a very long reason pushes
  // out the probe facts but not the status and command lines.
  return std::string(base::cut_runes(all, kDetectionFailureDetailLimit));
}

AgentSnapshot detection_snapshot(std::string_view agent_id, const desktop_base::ChildOutput& run) {
  AgentSnapshot snap;
  snap.id = std::string(agent_id);
  const std::string out = base::to_valid_utf8_lossy(run.out);
  const auto lines = base::split_lines(out);
  std::optional<DetectionOutput> verdict;
  // Searching backwards makes the last verdict win: "not-installed", then "installed", then a log
  // line gives "installed".
  for (auto it = lines.rbegin(); it != lines.rend() && !verdict; ++it) {
    verdict = parse_detection_line(*it);
  }

  if (!verdict) {
    snap.status = "error";
    if (run.status.success()) {
      snap.detail = "检测组件未返回有效结果";
    } else if (std::string cleaned = detection_output_detail(run); !cleaned.empty()) {
      snap.detail = std::move(cleaned);
    } else {
      snap.detail = "检测组件退出失败：" + exit_status_text(run.status);
    }
    return snap;
  }

  const bool codex_elsewhere = codex_location_matches(agent_id, verdict->path);
  const std::string& word = verdict->status;
  if (word == "installed") {
    snap.status = "installed";
  } else if (word == "not-installed" || word == "not_installed") {
    snap.status = "not-installed";
  } else if (word == "error" || word == "broken") {
    snap.status = "error";
    snap.detail = verdict->detail && !base::is_blank(*verdict->detail)
                      ? *verdict->detail
                      : detection_failure_detail(*verdict, run);
  } else {
    snap.status = "error";
    snap.detail = "检测组件返回未知状态：" + word;
  }
  // These are filled for error verdicts too, so an unknown word with version "1" still reports
  // that version.
  snap.version = non_empty(verdict->version);
  snap.path = non_empty(verdict->path);
  // This has to come after the status mapping and the two fields above, because it overrides them.
  // The detail is left alone, so an error verdict with such a path ends as "not-installed" but
  // keeps its explanation.
  if (codex_elsewhere) {
    snap.status = "not-installed";
    snap.version.reset();
    snap.path.reset();
  }
  return snap;
}

std::string profile_context_detail(const CatalogAgentProfile& profile) {
  return "runnerKind=" + profile.runnerKind + "; pathEntries=" + std::to_string(path_entry_count());
}

}  // namespace tavrin::agent_management
