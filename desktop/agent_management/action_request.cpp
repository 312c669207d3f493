/*
 * Turns the page's JSON into an AgentActionRequest and answers questions about capability objects.
 * Both read_action_request overloads end in the strict text reader, which fills the record and
 * calls read_into for the action word; the providers are then checked one by one. The capability
 * tests stand apart and read loose JSON without ever failing.
 */
#include "desktop/agent_management/action_request.h"

#include <array>
#include <utility>

#include "desktop/daemon_client/router_client.h"

namespace tavrin::agent_management {
namespace {

namespace strict = base::strict;

// Serves both directions of the mapping. A new word also belongs in the message in read_into,
// which spells the list out by hand.
constexpr std::array<std::pair<AgentAction, std::string_view>, 7> kWords{{
    {AgentAction::kDetect, "detect"},
    {AgentAction::kInstall, "install"},
    {AgentAction::kUpgrade, "upgrade"},
    {AgentAction::kUninstall, "uninstall"},
    {AgentAction::kStart, "start"},
    {AgentAction::kStop, "stop"},
    {AgentAction::kRestart, "restart"},
}};

// The type is tested before get<bool>, which throws on other types, so 1 and "true" simply count
// as false.
bool is_true(const nlohmann::json& capabilities, const char* key) {
  if (!capabilities.is_object()) return false;
  auto it = capabilities.find(key);
  return it != capabilities.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string_view action_word(AgentAction action) {
  for (const auto& [a, word] : kWords) {
    if (a == action) return word;
  }
  // A value outside the table gives an empty text.
  return {};
}

std::optional<AgentAction> parse_action_word(std::string_view word) {
  for (const auto& [a, w] : kWords) {
    if (w == word) return a;
  }
  return std::nullopt;
}

base::Result<void> read_into(base::strict::Reader& r, AgentAction& out) {
  std::string word;
  if (auto ok = strict::read_into(r, word); !ok) return ok;
  auto action = parse_action_word(word);
  if (!action) {
    return std::unexpected(
        r.error("unknown variant `" + word +
                "`, expected one of `detect`, `install`, `upgrade`, `uninstall`, `start`, "
                "`stop`, `restart`"));
  }
  // Set only once the word is known, so a failed read leaves out unchanged.
  out = *action;
  return {};
}

base::Result<AgentActionRequest> read_action_request(std::string_view json_text) {
  auto request = strict::read<AgentActionRequest>(json_text);
  if (!request) return request;
  // Each provider as the session start will read it (an array form too).
  for (const auto& p : request->providers) {
    // A trial read whose result is dropped: the request keeps the original JSON, and one bad
    // provider refuses it all. The replace handler keeps dump from throwing on invalid UTF-8.
    auto provider = strict::read<daemon_client::LocalApiProvider>(
        p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!provider) return base::error(provider.error());
  }
  return request;
}

base::Result<AgentActionRequest> read_action_request(const nlohmann::json& value) {
  // Written back to text so the same strict rules apply. A key repeated in the source is already
  // merged by then and cannot be noticed here.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return read_action_request(std::string_view(text));
}

bool has_session_management(const nlohmann::json& capabilities) {
  return is_true(capabilities, "sessionManagement");
}

bool has_cli_runtime_mode(const nlohmann::json& capabilities) {
  if (!capabilities.is_object()) return false;
  auto it = capabilities.find("runtimeMode");
  return it != capabilities.end() && it->is_string() && it->get<std::string>() == "cli";
}

bool has_managed_service(const nlohmann::json& capabilities) {
  return is_true(capabilities, "managedService");
}

bool is_session_managed(const nlohmann::json& capabilities) {
  return has_session_management(capabilities) || has_cli_runtime_mode(capabilities);
}

}  // namespace tavrin::agent_management
