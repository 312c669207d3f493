/*
 * Builds a report on the user's command line tools and caches it as a snapshot. environment_check
 * returns a fresh stored snapshot if it can read one, and otherwise runs
 * environment_check_blocking and stores what that reports. The blocking check probes the tools on
 * parallel threads that each write their own field of one report, and joins them before anything
 * reads those fields. npm's prefix is then asked for, and the conflicts are raised from the filled
 * report, so these steps must keep their order. A probe that fails shows up as unset fields, not
 * as an error.
 */
#include "desktop/agent_environment/environment_check.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "desktop/agent_environment/path_text.h"
#include "desktop/daemon_client/daemon_state.h"
#include "desktop/desktop_base/child_process.h"
#include "desktop/desktop_shell/command_result.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/platform/system.h"
#include "internal/platform/wire_words.h"

namespace tavrin::agent_environment {
namespace {

using nlohmann::json;

// Unset gives none, while set but empty gives an empty string. Callers rely on the difference: an
// empty PATH still yields one empty piece, an unset one yields none.
std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// stat follows symbolic links, so a link to a file counts and a dangling link does not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entries of `dir` in listing order, "." and ".." left out.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened reads as empty, so a user without nvm simply gets no entries
  // from it.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// PATH for a child: the directories joined, else the program's own PATH.
std::string child_path(const std::vector<std::string>& dirs) {
  std::string joined;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // PATH has no way to escape a colon: "/home/a:b/bin" would be read as two directories. Pieces
    // split from PATH cannot hold one, but those built from the home directory can.
    if (dirs[i].find(':') != std::string::npos) return env("PATH").value_or("");
    // The separator depends on the index, not on joined being empty, so a leading empty piece
    // survives: {"", "/bin"} gives ":/bin".
    if (i) joined += ':';
    joined += dirs[i];
  }
  return joined;
}

// A candidate as a program argument: a bare name means the file in the
// working directory, not a PATH lookup.
std::string runnable(const std::string& candidate) {
  return candidate.find('/') == std::string::npos ? "./" + candidate : candidate;
}

base::Result<desktop_base::ChildOutput> run_probe(const std::string& program,
                                                  std::vector<std::string> args,
                                                  const std::vector<std::string>& dirs) {
  base::SpawnOptions command;
  command.argv.push_back(runnable(program));
  for (auto& a : args) command.argv.push_back(std::move(a));
  // The child gets the same directories that were searched, so a script such as npm, whose first
  // line starts node through PATH, finds node there too.
  command.set_env.emplace_back("PATH", child_path(dirs));
  return desktop_base::command_output_timeout(std::move(command), kProbeSeconds, kProbeKeepBytes);
}

// The first line of the text, without a CR before its LF, trimmed.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(base::trim_space(line));
}

std::optional<std::string> version_line(const desktop_base::ChildOutput& run) {
  if (!run.status.success()) return std::nullopt;
  std::string out = base::to_valid_utf8_lossy(run.out);
  // stderr is read only when stdout is wholly blank. If stdout has text but starts with an empty
  // line, the first line is empty and the result is none.
  if (base::is_blank(out)) out = base::to_valid_utf8_lossy(run.err);
  std::string line = first_line(out);
  if (line.empty()) return std::nullopt;
  return line;
}

// Trims the whole output instead of taking its first line. A failed start, a non-zero exit and
// blank output all give none, which raise_conflicts reports when npm was found.
std::optional<std::string> npm_prefix(const std::string& npm) {
  auto run = run_probe(npm, {"prefix", "--global"}, effective_environment_paths());
  if (!run || !run->status.success()) return std::nullopt;
  std::string prefix(base::trim_space(base::to_valid_utf8_lossy(run->out)));
  if (prefix.empty()) return std::nullopt;
  return prefix;
}

// The raw PATH pieces, so that a PATH listing one directory twice is told.
bool path_has_duplicates() {
  auto path = env("PATH");
  if (!path) return false;
  std::set<std::string> seen;
  std::string_view rest = *path;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    // Empty pieces are skipped, so "/bin::" has no duplicate, while "/bin:/usr/bin:/bin" returns
    // true at its third piece.
    if (!piece.empty() && !seen.insert(fold_path(piece)).second) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Reads the finished report, so npmPrefix must be set before the call; otherwise a found npm is
// reported as having no usable prefix. The calls below also fix the order of the conflicts in the
// report.
std::vector<EnvironmentConflict> raise_conflicts(const EnvironmentReport& r,
                                                 const std::vector<std::string>& dirs) {
  std::vector<EnvironmentConflict> out;
  auto raise = [&](const char* code, const char* severity, std::vector<std::string> paths,
                   const char* message) {
    out.push_back(environment_conflict(code, severity, std::move(paths), message));
  };
  if (!r.node.found) {
    raise("node_missing", "error", {}, "没有找到可用的 Node.js");
  } else if (!r.node.compatible) {
    raise("node_version_incompatible", "error", {r.node.path.value_or("")},
          "当前 Node.js 版本可能不兼容");
  }
  if (!r.npm.found) raise("npm_missing", "error", {}, "没有找到与 Node.js 配套的 npm");
  // Both paths must be known, so a missing tool raises only its own conflict above and no mismatch
  // as well.
  if (r.node.path && r.npm.path && !same_path(parent_path(*r.node.path), parent_path(*r.npm.path)))
    raise("node_npm_path_mismatch", "warning", {*r.node.path, *r.npm.path},
          "Node.js 与 npm 来自不同目录");
  if (auto copies = find_environment_tool_paths({"node"}, dirs); copies.size() >= 2)
    raise("multiple_node_installations", "warning", text_forms(copies), "当前环境中有多个 Node.js");
  if (auto copies = find_environment_tool_paths({"python3", "python"}, dirs); copies.size() >= 2)
    raise("multiple_python_installations", "warning", text_forms(copies),
          "当前环境中有多个 Python");
  if (r.python.found && !r.python.compatible)
    raise("python_version_incompatible", "warning", {r.python.path.value_or("")},
          "当前 Python 版本可能不兼容");
  if (r.npm.found && !r.npmPrefix) {
    raise("npm_prefix_unavailable", "warning", {r.npm.path.value_or("")},
          "当前 Node.js/npm 环境无法正常使用，安装时将通过 Node.js 官方安装程序修复");
  } else if (r.npmPrefix) {
    // Either the prefix itself or its bin directory satisfies the test. A prefix of
    // /home/u/.npm-global raises the warning unless that directory or /home/u/.npm-global/bin is
    // in dirs.
    const std::string bin = join_path_text(*r.npmPrefix, "bin");
    bool listed = false;
    for (const auto& d : dirs) listed = listed || same_path(d, *r.npmPrefix) || same_path(d, bin);
    if (!listed)
      raise("npm_prefix_not_on_path", "warning", {*r.npmPrefix},
            "npm 全局安装位置不在当前 PATH 中；本次任务会临时补充它");
  }
  if (path_has_duplicates()) raise("path_duplicates", "warning", {}, "PATH 中存在重复目录");
  return out;
}

}  // namespace

// The order decides which copy of a tool is reported, because the probe stops at the first match.
// PATH comes first, so the added directories matter only for tools that PATH does not hold.
std::vector<std::string> effective_environment_paths() {
  std::vector<std::string> raw;
  if (auto path = env("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      std::size_t colon = rest.find(':');
      // Without a further colon, substr takes the rest, so the last piece is added before the loop
      // ends. "/a::/b" gives "/a", "" and "/b".
      raw.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  auto home = env("HOME");
  // Consulted only when HOME is unset; an empty HOME still counts as a home.
  if (!home) home = env("USERPROFILE");
  if (home) {
    raw.push_back(join_path_text(*home, ".volta/bin"));
    raw.push_back(join_path_text(*home, ".nvm/current/bin"));
    const std::string versions = join_path_text(*home, ".nvm/versions/node");
    // readdir promises no order, so with several node versions installed the first one here need
    // not be the newest.
    for (const auto& entry : list_dir(versions))
      raw.push_back(join_path_text(join_path_text(versions, entry), "bin"));
  }
  raw.emplace_back("/usr/local/bin");
  raw.emplace_back("/opt/homebrew/bin");

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& d : raw) {
    // insert reports true only for a key not seen before, so the earliest spelling is kept at its
    // place and later ones are dropped.
    if (seen.insert(fold_path(d)).second) out.push_back(std::move(d));
  }
  return out;
}

// The first regular file ends the search whatever its run gives, so a broken copy in an early
// directory hides a working one further on. That matches what a PATH lookup would tend to pick.
EnvironmentTool probe_environment_tool_in_paths(std::string_view name, std::uint64_t min_major,
                                                const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    std::string candidate = join_path_text(dir, name);
    if (!is_regular_file(candidate)) continue;
    EnvironmentTool tool;
    tool.found = true;
    // The report gets valid UTF-8 because it is written as JSON, while the run below uses the
    // path's original bytes.
    tool.path = base::to_valid_utf8_lossy(candidate);
    if (auto run = run_probe(candidate, {"--version"}, dirs)) tool.version = version_line(*run);
    if (tool.version) {
      auto major = environment_version_major(*tool.version);
      // "v20.11.1" has major 20 and passes a minimum of 18. A minimum of 0 accepts any version
      // whose number can be read; one without digits is not compatible.
      tool.compatible = major && *major >= min_major;
    }
    return tool;
  }
  return {};
}

std::vector<std::string> find_environment_tool_paths(const std::vector<std::string>& names,
                                                     const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& name : names) {
    for (const auto& dir : dirs) {
      std::string candidate = join_path_text(dir, name);
      // Copies are told apart by path text, not by link target, so two links to one program are
      // two entries.
      if (is_regular_file(candidate) && seen.insert(fold_path(candidate)).second)
        out.push_back(std::move(candidate));
    }
  }
  return out;
}

// Text before the number is skipped: "git version 2.43.0" gives 2, and "v18.19.0" gives 18.
std::optional<std::uint64_t> environment_version_major(std::string_view text) {
  std::size_t i = text.find_first_of("0123456789");
  if (i == std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a digit 5 just fits as the 64-bit maximum, and a digit 6 gives none.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint64_t> disk_free_bytes() {
  auto free = platform::free_space(".");
  if (!free) return std::nullopt;
  return *free;
}

EnvironmentConflict environment_conflict(std::string code, std::string severity,
                                         std::vector<std::string> paths, std::string message) {
  return {std::move(code), std::move(severity), std::move(paths), std::move(message)};
}

EnvironmentReport environment_check_blocking() {
  const std::vector<std::string> dirs = effective_environment_paths();
  EnvironmentReport r;
  struct Probe {
    const char* name;
    std::uint64_t min_major;
    EnvironmentTool* into;
  };
  // Each entry points to a different field of r, which is what lets the threads write without a
  // lock.
  const Probe probes[] = {{"node", 18, &r.node}, {"npm", 0, &r.npm}, {"python3", 3, &r.python},
                          {"uv", 0, &r.uv},      {"git", 0, &r.git}, {"ffmpeg", 0, &r.ffmpeg},
                          {"rg", 0, &r.ripgrep}};
  {
    // Joined in start order when the block ends, also when a later thread
    // cannot start.
    std::vector<std::jthread> threads;
    for (const auto& p : probes) {
      // dirs is shared by reference and only read, while p is copied. Both dirs and r are declared
      // outside the block, so they outlive the threads joined at its end.
      threads.emplace_back([&dirs, p] {
        // An exception leaving a thread's function would end the whole process, so a failing probe
        // is reported as an empty tool instead.
        try {
          *p.into = probe_environment_tool_in_paths(p.name, p.min_major, dirs);
        } catch (...) {
          *p.into = EnvironmentTool{};
        }
      });
    }
  }
  r.architecture = platform::kArchWord;
  r.pathEntries = static_cast<std::uint32_t>(dirs.size());
  for (const auto& d : dirs) r.pathUsable = r.pathUsable || is_directory(d);
  // Waits for the joins above because it needs the npm path found by a probe, and runs before
  // raise_conflicts, which reads the prefix.
  if (r.npm.found && r.npm.path) r.npmPrefix = npm_prefix(*r.npm.path);
  r.conflicts = raise_conflicts(r, dirs);
  r.diskFreeBytes = disk_free_bytes();
  // Strictly greater: 2147483648 bytes are enough and 2147483647 are not. An unknown amount counts
  // as not compatible.
  r.diskCompatible = r.diskFreeBytes && *r.diskFreeBytes > kDiskEnoughAbove;
  return r;
}

std::optional<EnvironmentReport> fresh_snapshot_report(const json& snapshot, std::int64_t now_ms) {
  if (!snapshot.is_object()) return std::nullopt;
  auto stamp = snapshot.find("updatedAt");
  if (stamp == snapshot.end() || !stamp->is_number_integer()) return std::nullopt;
  // Must come before the unsigned read below, which would wrap a negative stamp such as -1 to a
  // huge value. That would look like the future and so count as fresh.
  if (!stamp->is_number_unsigned() && stamp->get<std::int64_t>() < 0) return std::nullopt;
  auto value = snapshot.find("value");
  if (value == snapshot.end()) return std::nullopt;
  const std::uint64_t updated = stamp->get<std::uint64_t>();
  const std::uint64_t now = static_cast<std::uint64_t>(now_ms < 0 ? 0 : now_ms);
  // The comparison keeps the unsigned subtraction from wrapping. With updated at 1000, a now of
  // 300999 gives age 299999 and is fresh, while 301000 gives 300000 and is not.
  const std::uint64_t age = now > updated ? now - updated : 0;
  if (age >= static_cast<std::uint64_t>(kSnapshotFreshMillis)) return std::nullopt;
  // Goes through text to use the strict reader; a value it rejects gives none, and the caller then
  // runs a new check.
  auto report = base::strict::read<EnvironmentReport>(base::strict::write(*value));
  if (!report) return std::nullopt;
  return std::move(*report);
}

base::Result<nlohmann::ordered_json> environment_check(App& app) {
  auto outcome = desktop_shell::run_worker<nlohmann::ordered_json>(
      "环境检测任务异常：{}", [&]() -> base::Result<nlohmann::ordered_json> {
        // There are two levels to test: the read itself may fail, and a successful read may hold
        // no value. Either way the code goes on to a new check.
        if (auto stored = daemon_client::task_daemon_state_get(app, std::string(kSnapshotKey));
            stored && *stored) {
          if (auto report = fresh_snapshot_report(**stored, base::unix_millis_now()))
            return to_json(*report);
        }
        EnvironmentReport report = environment_check_blocking();
        nlohmann::ordered_json answer = to_json(report);
        // The stamp is taken after the probes, so the snapshot's age counts from the end of the
        // check.
        json snapshot = {{"updatedAt", base::unix_millis_now()},
                         {"value", json::parse(base::strict::write(answer))}};
        (void)daemon_client::task_daemon_state_put(app, std::string(kSnapshotKey), snapshot);
        return answer;
      });
  // Only an abnormal end of the worker is recorded here; tools that are missing or fail appear as
  // conflicts or unset fields in a successful answer.
  if (outcome.worker_failed) {
    desktop_shell::record_native_diagnostic_context(
        app, "", "", "environment-check", "environment_check_failed", "probe", "本机环境检测失败",
        outcome.result.error().message());
  }
  return std::move(outcome.result);
}

}  // namespace tavrin::agent_environment
