#include "internal/systemcompat/host_probe.h"

#include <cstdlib>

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
  if (!out) return {};
  return {out->status.success(), std::move(out->out)};
}

std::string version_text(std::string_view output) {
  std::string_view v = base::trim_space(output);
  if (v.size() <= kMaxVersionBytes) return std::string(v);
  return std::string(v.substr(0, kMaxVersionBytes)) + "...";
}

}  // namespace

std::string ProbeWorkingDirectory() {
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env && *env ? env : "/tmp";
  std::string dir = tmp + "/tavrin-command";
  if (!base::make_dirs(dir, 0700)) return tmp;
  return dir;
}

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
  auto limited = base::Context::with_timeout(ctx, kProbeTimeout);
  const std::string dir = ProbeWorkingDirectory();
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
