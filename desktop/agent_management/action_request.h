#pragma once
// The request of every Agent action: which Agent, which action word, and
// whatever the action may need. Read strictly from the page's JSON object
// (a repeated key, a wrong type or a null where none is allowed fails the
// whole reading); keys this record does not list are ignored. Texts are
// kept as given: blankness is judged by the actions, never by trimming here.
//
// Also the three capability tests of a merged Agent profile's
// `capabilities` object. Plain values and pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"
#include "internal/base/strict_json.h"

namespace tavrin::agent_management {

enum class AgentAction { kDetect, kInstall, kUpgrade, kUninstall, kStart, kStop, kRestart };

// "detect", "install", ... as the page sends them.
std::string_view action_word(AgentAction action);
// Exact, case-sensitive; nullopt for any other word.
std::optional<AgentAction> parse_action_word(std::string_view word);
// The strict reader's hook for the word (a text from the list).
base::Result<void> read_into(base::strict::Reader& r, AgentAction& out);

struct AgentActionRequest {
  std::string agent;
  AgentAction action = AgentAction::kDetect;
  std::string platformApiUrl;
  std::optional<std::string> accessToken;
  std::optional<std::string> accountId;
  std::optional<std::string> deviceId;
  bool removeUserData = false;
  std::optional<std::string> workingDirectory;
  std::optional<std::string> sessionName;
  std::optional<std::string> sessionId;
  std::optional<std::string> nativeSessionId;
  std::optional<std::string> permissionProfile;
  // Local API providers, each a JSON object kept whole for session start.
  std::vector<nlohmann::json> providers;

  static constexpr std::string_view kStrictName = "AgentActionRequest";
  static constexpr auto strict_fields() {
    using T = AgentActionRequest;
    namespace strict = base::strict;
    return std::tuple{strict::required("agent", &T::agent),
                      strict::required("action", &T::action),
                      strict::required("platformApiUrl", &T::platformApiUrl),
                      strict::field("accessToken", &T::accessToken),
                      strict::field("accountId", &T::accountId),
                      strict::field("deviceId", &T::deviceId),
                      strict::field("removeUserData", &T::removeUserData),
                      strict::field("workingDirectory", &T::workingDirectory),
                      strict::field("sessionName", &T::sessionName),
                      strict::field("sessionId", &T::sessionId),
                      strict::field("nativeSessionId", &T::nativeSessionId),
                      strict::field("permissionProfile", &T::permissionProfile),
                      strict::field("providers", &T::providers)};
  }
};

// Reads one request from its JSON text. The error is the reader's message
// (with its position), for the command layer to name the argument with.
base::Result<AgentActionRequest> read_action_request(std::string_view json_text);
// The same for a value the toolkit already parsed.
base::Result<AgentActionRequest> read_action_request(const nlohmann::json& value);

// Capability tests of a merged profile's `capabilities` (anything that is
// not an object sets no flag): only the JSON value true, or for the mode
// exactly the text "cli", counts.
bool has_session_management(const nlohmann::json& capabilities);
bool has_cli_runtime_mode(const nlohmann::json& capabilities);
bool has_managed_service(const nlohmann::json& capabilities);
// Session management or command-line mode.
bool is_session_managed(const nlohmann::json& capabilities);

}  // namespace tavrin::agent_management
