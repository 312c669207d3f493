#pragma once
// The daemon's session record and the request that starts a session, with
// their JSON forms: members in declared order, optional ones left out when
// empty; reading ignores unknown keys and letter case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace tavrin::agentsession {

inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kInterrupted = "interrupted";

struct Session {
  std::string sessionId;
  std::string agentId;
  std::string agentVersion;
  std::string name;
  bool nameCustomized = false;
  std::string workingDirectory;
  std::string accountId;
  std::string deviceId;
  std::string permissionProfile;
  bool resumeSupported = false;
  std::string resumeMode;
  std::optional<base::json::Value> nativeSessionProfile;
  std::string status;
  std::int64_t pid = 0;
  std::string candidateNativeSessionId;
  std::string nativeSessionId;
  std::string nativeSessionState;
  std::string resumabilityState;
  std::string nativeSessionObservationStartedAt;
  std::vector<std::string> nativeSessionBaseline;
  std::string endpoint;
  std::string token;
  std::string startedAt;
  std::string lastOpenedAt;
  std::string stoppedAt;
  // How the host of a session that ended "failed" ended ("exit status 1",
  // "signal: killed"); empty otherwise.
  std::string exitStatus;
  std::string logPath;
  // The Agent's model requests went to the shared router when the session
  // started: a daemon that adopts it later warns from this when another
  // user's program holds the router's port.
  bool routed = false;
  // Views only: a live control lease holds the session.
  bool attached = false;
  std::string attachmentKind;
  // Views only, of a running session: why its model requests may not reach
  // this user's router (another user's program holds the router's port).
  std::string routingWarning;

  bool operator==(const Session&) const = default;
};

struct SessionSpec {
  std::string sessionId;
  std::string agentId;
  std::string agentVersion;
  std::string name;
  bool nameCustomized = false;
  std::string workingDirectory;
  std::string workerPath;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // object order
  std::vector<std::string> removeEnv;
  std::string accountId;
  std::string deviceId;
  std::string permissionProfile;
  bool resumeSupported = false;
  std::string resumeMode;
  std::optional<base::json::Value> nativeSessionProfile;
  std::string candidateNativeSessionId;
  std::string nativeSessionId;
  std::string runtimeCachePath;
  std::string logPath;
};

std::string encode_session(const Session& s);
base::Result<Session> session_from_json(const base::json::Value& v);
// The `session` member of a request (raw JSON text).
base::Result<SessionSpec> decode_session_spec(std::string_view raw);

// A pending native state becomes "unavailable" and the baseline goes; every
// way out of "running" (but "interrupted") and every stop does this.
void settle_pending_identity(Session& s);

}  // namespace tavrin::agentsession
