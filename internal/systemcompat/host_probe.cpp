/*
 * Finds a command-line tool on PATH and asks it for its version, giving an answer even when the
 * tool is missing, hangs or fails. ProbeTool takes the first candidate that look_path resolves,
 * then makes up to two runs in one scratch directory under one time limit. The output of the last
 * run, trimmed and cut, becomes the version text.
 */
#include "internal/systemcompat/host_probe.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace tavrin::systemcompat {

namespace {

constexpr std::size_t kOutputCap = 64 * 1024;

// Output of one run, and whether it counts as a success.
struct Run {
  bool ok = false;
  std::string output;
};

Run run_version(const std::vector<std::string>& argv, const std::string& dir,
                const base::ContextPtr& ctx) {
  base::SpawnOptions opts;
  opts.argv = argv;
  opts.cwd = dir;
  opts.group = base::SpawnOptions::Group::kNewGroup;
  opts.err = base::Stdio::same_as_stdout();
  auto out = base::run(opts, ctx, kOutputCap);
  // A run without a result keeps ok false and the text empty, so ProbeTool treats it like a
  // non-zero exit and goes on to the shell.
  if (!out) return {};
  return {out->status.success(), std::move(out->out)};
}

// The working directory of one probe: a new private directory, removed
// with everything in it afterwards; "/" when none can be made.
class ProbeDirectory {
 public:
  ProbeDirectory() {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = std::string(env && *env ? env : "/tmp") + "/tavrin-probe-XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl is a real directory only after success. On
    // failure path_ stays empty, which path() turns into "/" and the destructor takes as nothing
    // to remove; "/" itself must never get into path_.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::move(tmpl);
  }
  ~ProbeDirectory() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ProbeDirectory(const ProbeDirectory&) = delete;
  ProbeDirectory& operator=(const ProbeDirectory&) = delete;
  std::string path() const { return path_.empty() ? "/" : path_; }

 private:
  std::string path_;
};

std::string version_text(std::string_view output) {
  std::string_view v = base::trim_space(output);
  if (v.size() <= kMaxVersionBytes) return std::string(v);
  return std::string(v.substr(0, kMaxVersionBytes)) + "...";
}

}  // namespace

ToolProbe ProbeTool(const base::ContextPtr& ctx, const std::vector<std::string>& candidates) {
  ToolProbe probe;
  for (const auto& name : candidates) {
    if (auto path = base::look_path(name)) {
      probe.found = true;
      probe.path = std::move(*path);
      break;
    }
  }
  if (!probe.found) return probe;
  // One deadline covers both runs: when the first takes 9 of the 10 s, the shell run has 1 s left.
  auto limited = base::Context::with_timeout(ctx, kProbeTimeout);
  const ProbeDirectory scratch;
  const std::string dir = scratch.path();
  Run run = run_version({probe.path, "--version"}, dir, limited);
  // npm is a script on many hosts; try once more through the shell.
  if (!run.ok) run = run_version({"/bin/sh", probe.path, "--version"}, dir, limited);
  probe.version = version_text(run.output);
  return probe;
}

HostReport InspectRuntimeVersions(const base::ContextPtr& ctx) {
  HostReport report;
  report.node = ProbeTool(ctx, {"node"});
  report.npm = ProbeTool(ctx, {"npm"});
  return report;
}

HostReport InspectEnvironment(const base::ContextPtr& ctx) { return InspectRuntimeVersions(ctx); }

}  // namespace tavrin::systemcompat
