#pragma once
// What the platform needs to know about the host's tool chain to tailor an
// Agent's runtime configuration: the versions that `node --version` and
// `npm --version` print. Probes never fail and leave nothing behind: each
// runs in a new private directory ("tavrin-probe-XXXXXX" in $TMPDIR, 0700,
// removed afterwards; "/" when none can be made), so no file another user
// put in a shared place is read as the tool's project configuration. A
// missing or failing tool gives an empty or odd text, passed on as it is. Each probe runs in a
// process group of its own and is bounded by 10 s in all; the group is killed when the limit
// passes.
//
// Thread-safe; probes of one report run one after the other.

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"

namespace tavrin::systemcompat {

inline constexpr std::chrono::seconds kProbeTimeout{10};
inline constexpr std::size_t kMaxVersionBytes = 256;

struct ToolProbe {
  bool found = false;
  std::string path;     // the executable that was run
  std::string version;  // trimmed output, cut to 256 bytes plus "..."
};

struct HostReport {
  ToolProbe node;
  ToolProbe npm;
};

// The first candidate found on this process's PATH is run with "--version"
// in a probe directory of its own (combined standard output and error); when that
// run fails (no start, non-zero status or time-out) "/bin/sh <path>
// --version" is run instead and its output taken whatever its outcome.
// Only the plain names are looked up ("node", "npm"): the ".exe"/".cmd"
// forms never exist on this platform.
ToolProbe ProbeTool(const base::ContextPtr& ctx, const std::vector<std::string>& candidates);

// Node.js, then npm. Used by runtime-profile and runtime-cache-refresh.
HostReport InspectRuntimeVersions(const base::ContextPtr& ctx);
// The same report, for a job's plan resolution.
HostReport InspectEnvironment(const base::ContextPtr& ctx);

}  // namespace tavrin::systemcompat
