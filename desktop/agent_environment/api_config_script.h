#pragma once
// The two commands of an API configuration script: run a published shell
// script inside a new configuration transaction, and finish (commit or roll
// back) a transaction that a successful run left open. A failed run is
// rolled back before it answers, so it never leaves a transaction behind.
//
// The script file lies in the system temporary directory only for the run
// (created exclusively, no link followed, 0600); it holds the config
// generator prelude, one LF and the script. It runs as /bin/sh <file> for at
// most 30 s, in a session of its own (so that whatever of it outlives this
// process is found in that session and ended by the next recovery), stdin
// from the null device, with the desktop's environment
// plus TAVRIN_CONFIG_TRANSACTION (the transaction directory) and
// TAVRIN_CONFIG_PARAMETERS (its parameters.json). The script's output is not
// reported. Blocking; any thread; no lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "desktop/agent_environment/api_config_transaction.h"
#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"
#include "internal/base/strict_json.h"

namespace tavrin::agent_environment {

inline constexpr std::size_t kMaxScriptBytes = 4u * 1024 * 1024;
inline constexpr std::uint64_t kScriptSeconds = 30;
inline constexpr std::string_view kScriptFailed = "API 配置脚本执行失败";

// The daemon's routing transaction a run belongs to (the prepare answer's
// token, and its plan's Agent and revision).
struct ApiConfigRouting {
  std::string token;
  std::string agentId;
  std::string revision;

  static constexpr std::string_view kStrictName = "ApiConfigRouting";
  static constexpr auto strict_fields() {
    using T = ApiConfigRouting;
    namespace strict = base::strict;
    return std::tuple{strict::required("token", &T::token),
                      strict::required("agentId", &T::agentId),
                      strict::required("revision", &T::revision)};
  }
};

// The argument `request`; also accepted as an array of two or three values.
struct ApiConfigScriptRequest {
  std::string script;
  std::string interpreter;
  base::strict::Value parameters;  // null when absent

  static constexpr std::string_view kStrictName = "ApiConfigScriptRequest";
  static constexpr std::size_t kStrictArrayMin = 2;
  static constexpr auto strict_fields() {
    using T = ApiConfigScriptRequest;
    namespace strict = base::strict;
    return std::tuple{strict::required("script", &T::script),
                      strict::required("interpreter", &T::interpreter),
                      strict::field("parameters", &T::parameters)};
  }
};

struct ApiConfigScriptOptions {
  std::uint64_t limit_seconds = kScriptSeconds;
  // How a dead run's routing transaction ended; without it such a run is
  // left for a later apply that can ask.
  api_config_transaction::AskRouting ask;
  // The request's `routing`, when the interface names one.
  std::optional<ApiConfigRouting> routing;
};

// Tries again the rollbacks of this desktop that failed
// (api_config_transaction::retry_failed_rollbacks; whatever their outcome,
// the run goes on), begins its own transaction (with the routing
// transaction, when given), settles what dead runs left (api_config_transaction::recover_abandoned;
// with the notices a start-time recovery kept), then runs the script.
// Answers {"ok":true,"status":0,"transactionId":<id>}
// with the transaction left open, and "notices" (texts the user is to be
// told about files a recovery left alone or could not put back) when there
// are any; on failure those texts follow the message, one a line. Failures: "API 配置脚本为空", "API 配置脚本过大"
// (over kMaxScriptBytes), "macOS API 配置脚本只允许 shell" (interpreter not
// sh or shell after trimming and lower-casing), "无法生成脚本临时文件名: …",
// the texts of api_config_transaction::begin, "无法写入 API 配置脚本: …",
// "无法写入配置参数：…" (the transaction directory is removed then), and for a
// script that did not start, timed out or did not exit 0: kScriptFailed
// after a successful rollback, else the rollback's text.
base::Result<nlohmann::ordered_json> execute_api_config_script(
    const ApiConfigScriptRequest& request, const ApiConfigScriptOptions& options = {});

// How the daemon settled a routing transaction, from its routing snapshot:
// committed when the Agent's active plan carries the revision, otherwise
// not (the daemon's entry for the token is then rolled back; once
// committed it is finished); unknown when the daemon gives no snapshot.
api_config_transaction::AskRouting ask_daemon(desktop_shell::App& app);

// What dead runs left, settled (api_config_transaction::recover_abandoned
// with ask_daemon), the notices kept for the next run's answer. Called as
// the desktop starts and before every routing prepare.
void settle_dead_config_runs(desktop_shell::App& app);

// At the desktop's quit: ends the scripts of its running configuration
// runs, waits (a few seconds at most) for each to roll back, and releases
// their routing tokens. A run still open after that is settled at the next
// start.
void end_config_scripts_at_exit(desktop_shell::App& app);
// The same, the routing tokens released through `ask`.
void end_config_scripts_at_exit(const api_config_transaction::AskRouting& ask);

// api_config_transaction::finish of the id.
base::Result<void> finish_api_config_script(std::string_view transaction_id, bool commit);

}  // namespace tavrin::agent_environment
