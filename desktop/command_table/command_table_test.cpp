/*
 * Checks the table as its callers use it: names are looked up, arguments are given as JSON, and
 * the answer or failure text is compared. The first tests pin the table's shape and the exact
 * argument errors, with one complete call for each command. Later ones follow single commands into
 * their work, with a fresh temporary app that stands in for the user's folders and settings. The
 * last tests leave the table and check how channels and exit requests behave with and without a
 * window host.
 */
#include "desktop/command_table/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "desktop/desktop_shell/arg_reader.h"
#include "desktop/desktop_shell/settings.h"
#include "desktop/terminal_sessions/session_store.h"
#include "testing/desktop/diagnostics_log.h"
#include "testing/desktop/temp_app.h"

namespace tavrin::command_table {
namespace {

using nlohmann::json;
using tavrin::testing::TempApp;

// Takes the same way as a real caller: lookup, then run_command, with the not-found text for an
// unknown name. The arguments are given as a parsed value without the sent text beside it, so
// record readers have to work from the value.
CommandResult call(App& app, std::string_view name, json args = json::object()) {
  const Command* c = find_command(name);
  if (c == nullptr) return base::error(command_not_found(name));
  return run_command(app, *c, CommandArgs{std::move(args), false, 1});
}

// Folds answer and failure into one string for comparison. A JSON string answer keeps its quotes
// in the dump, so it cannot be taken for a failure of the same words.
std::string text_of(const CommandResult& o) { return o ? o->dump() : o.error().message(); }

TEST(CommandTable, ShapeOfTheTable) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 62u);
  std::set<std::string_view> names;
  int thread = 0, task = 0, pool = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.name));
    // insert() reports false for a name already seen. find_command stops at the first match, so a
    // duplicate would hide the later entry.
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate";
    ASSERT_NE(c.handler, nullptr);
    switch (c.mode) {
      case CommandMode::kThread:
        ++thread;
        // Delivery-thread commands carry no text of their own; if one throws, run_command falls
        // back to the general text.
        EXPECT_TRUE(c.worker_failure.empty());
        break;
      case CommandMode::kTask:
        ++task;
        break;
      case CommandMode::kPool:
        ++pool;
        // Pool commands must bring their own text, or a crash would be answered with the general
        // one.
        EXPECT_FALSE(c.worker_failure.empty());
        break;
    }
  }
  // The three counts add up to the 62 above (23 + 1 + 38). A new command changes the total and one
  // of them, and it also needs a case in EveryCommandReadsItsKeys.
  EXPECT_EQ(thread, 23);
  EXPECT_EQ(task, 1);
  EXPECT_EQ(pool, 38);
  EXPECT_EQ(find_command("agent_api_proxy_status")->mode, CommandMode::kTask);
}

TEST(CommandTable, LookupIsExact) {
  EXPECT_NE(find_command("auto_start_settings"), nullptr);
  // A capital letter or a trailing space is enough to miss; names are neither folded nor trimmed.
  EXPECT_EQ(find_command("Auto_Start_Settings"), nullptr);
  EXPECT_EQ(find_command("auto_start_settings "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
  EXPECT_EQ(command_not_found("Session_List"), "Command Session_List not found");
}

// The page receives these texts as they are, so the whole message is compared and not a part of
// it.
TEST(CommandTable, ArgumentErrors) {
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::string want;
  };
  // A case fails on one argument, and the message shows which check refused it. 70000 is a whole
  // number but above 65535, the largest u16, so it is an invalid value, while 1.5 for a count is
  // an invalid type. In the second case cursorKey, pageSize and query are missing too, yet just
  // cursor is reported, because reading stops at the first failure. Arguments given as an array
  // are treated as an object without the key.
  const Case cases[] = {
      {"required key missing",
       "session_list_page",
       {{"cursor", 0}, {"pageSize", 20}, {"query", ""}},
       "invalid args `cursorKey` for command `session_list_page`: command session_list_page "
       "missing required key cursorKey"},
      {"first failing argument wins",
       "session_list_page",
       {{"cursor", "x"}},
       "invalid args `cursor` for command `session_list_page`: invalid type: string \"x\", "
       "expected usize"},
      {"u16 out of range",
       "session_resize",
       {{"sessionId", "s"}, {"cols", 70000}, {"rows", 24}},
       "invalid args `cols` for command `session_resize`: invalid value: integer `70000`, "
       "expected u16"},
      {"negative count",
       "diagnostics_ack",
       {{"count", -1}},
       "invalid args `count` for command `diagnostics_ack`: invalid value: integer `-1`, "
       "expected usize"},
      {"fractional count",
       "diagnostics_ack",
       {{"count", 1.5}},
       "invalid args `count` for command `diagnostics_ack`: invalid type: floating point `1.5`, "
       "expected usize"},
      {"null for a required text",
       "open_external_url",
       {{"url", nullptr}},
       "invalid args `url` for command `open_external_url`: invalid type: null, expected a string"},
      {"bool of the wrong type",
       "set_auto_start_enabled",
       {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_auto_start_enabled`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"event missing", "record_client_diagnostic", json::object(),
       "invalid args `event` for command `record_client_diagnostic`: command "
       "record_client_diagnostic missing required key event"},
      {"arguments not an object", "daemon_state_get", json::array({"k"}),
       "invalid args `key` for command `daemon_state_get`: command daemon_state_get missing "
       "required key key"},
      {"list element of the wrong type",
       "desktop_download_update",
       {{"urls", {"https://a", 3}},
        {"targetVersion", "1"},
        {"onProgress", {{"__tavrinChannel", 1}}}},
       "invalid args `urls` for command `desktop_download_update`: invalid type: integer `3`, "
       "expected a string"},
      {"channel not a channel",
       "session_stream_start",
       {{"sessionId", "s"}, {"onEvent", "x"}},
       "invalid args `onEvent` for command `session_stream_start`: invalid type: string \"x\", "
       "expected a channel"},
      {"map value of the wrong type",
       "refresh_agent_runtime_cache",
       {{"apiUrl", "u"}, {"accessToken", "t"}, {"agentVersions", {{"codex", 1}}}},
       "invalid args `agentVersions` for command `refresh_agent_runtime_cache`: invalid type: "
       "integer `1`, expected a string"},
      {"record not an object",
       "agent_action",
       {{"request", "install"}},
       "invalid args `request` for command `agent_action`: invalid type: string \"install\", "
       "expected struct AgentActionRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app per case, so nothing that one case stores can change the next.
    TempApp t;
    auto got = call(t.app(), c.command, c.args);
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Every command with arguments the page would send, and the keys it cannot
// do without: a key typo in a reader fails here.
TEST(CommandTable, EveryCommandReadsItsKeys) {
  // args is a complete call, optional keys included. required lists the keys whose absence must be
  // refused, so a key found in args alone, such as accessToken of session_stop, is optional.
  struct Case {
    const char* command;
    json args;
    std::vector<const char*> required;
  };
  // The form in which the page passes a channel: an object with the channel's id under this one
  // key.
  const json channel = {{"__tavrinChannel", 1}};
  // The three fields given here are enough for a provider to be read.
  const json provider = {{"id", "p"}, {"baseUrl", "http://127.0.0.1:1"}, {"apiKey", "k"}};
  // The values have to be readable, not useful: the work behind a command may fail for its own
  // reasons, and the loop accepts that. Commands without arguments are given null, which is also
  // what command_args makes of empty text.
  const Case cases[] = {
      {"session_list", json(), {}},
      {"session_list_page",
       {{"cursor", 0}, {"cursorKey", ""}, {"pageSize", 20}, {"query", ""}},
       {"cursor", "cursorKey", "pageSize", "query"}},
      {"session_recovery_index", {{"agentId", "codex"}, {"workingDirectory", "/w"}}, {"agentId"}},
      {"session_bind_native_id",
       {{"sessionId", "s"}, {"nativeSessionId", "n"}},
       {"sessionId", "nativeSessionId"}},
      {"session_rename", {{"sessionId", "s"}, {"sessionName", "n"}}, {"sessionId", "sessionName"}},
      {"session_open_directory", {{"sessionId", "s"}}, {"sessionId"}},
      {"session_stop",
       {{"sessionId", "s"}, {"platformApiUrl", "u"}, {"accessToken", "t"}},
       {"sessionId", "platformApiUrl"}},
      {"session_restart",
       {{"sessionId", "s"},
        {"platformApiUrl", "u"},
        {"forceFresh", false},
        {"providers", {provider}}},
       {"sessionId", "platformApiUrl", "forceFresh", "providers"}},
      {"session_stream_start",
       {{"sessionId", "s"}, {"onEvent", channel}},
       {"sessionId", "onEvent"}},
      {"session_stream_close", {{"streamId", "x"}}, {"streamId"}},
      {"session_write", {{"sessionId", "s"}, {"data", "aGk="}}, {"sessionId", "data"}},
      {"session_resize",
       {{"sessionId", "s"}, {"cols", 80}, {"rows", 24}},
       {"sessionId", "cols", "rows"}},
      {"session_attach", {{"sessionId", "s"}, {"cursor", 5}}, {"sessionId"}},
      {"session_open_system_terminal", {{"sessionId", "s"}}, {"sessionId"}},
      {"terminal_settings", json(), {}},
      {"set_terminal_preference", {{"terminalId", "kitty"}}, {"terminalId"}},
      {"pick_working_directory", {{"initialDirectory", nullptr}}, {}},
      {"default_working_directory", json(), {}},
      {"agent_action",
       {{"request", {{"agent", "codex"}, {"action", "install"}, {"platformApiUrl", " "}}}},
       {"request"}},
      {"agent_status",
       {{"platformApiUrl", "u"}, {"accessToken", nullptr}, {"force", true}},
       {"platformApiUrl"}},
      {"agent_offerings", {{"platformApiUrl", "u"}}, {"platformApiUrl"}},
      {"agent_runtime_list", json(), {}},
      {"agent_task_status", {{"taskId", "t"}}, {"taskId"}},
      {"agent_task_cancel", {{"taskId", "t"}}, {"taskId"}},
      {"agent_task_continue_chatgpt_install", {{"taskId", "t"}}, {"taskId"}},
      {"agent_task_list", json(), {}},
      {"agent_task_log", {{"taskId", "t"}}, {"taskId"}},
      {"refresh_agent_runtime_cache",
       {{"apiUrl", "u"}, {"accessToken", "t"}, {"agentVersions", {{"codex", "1.0"}}}},
       {"apiUrl", "accessToken", "agentVersions"}},
      {"environment_check", json(), {}},
      {"agent_preflight",
       {{"agent", "codex"}, {"platformApiUrl", "u"}},
       {"agent", "platformApiUrl"}},
      {"local_runtime_versions", json(), {}},
      {"apply_runtime_config_files",
       {{"files", json::array()}, {"variables", json::object()}, {"allowedRoots", {"/r"}}},
       {"files", "variables", "allowedRoots"}},
      {"execute_api_config_script",
       {{"request", {{"script", " "}, {"interpreter", "shell"}}}},
       {"request"}},
      {"finish_api_config_script",
       {{"transactionId", "x"}, {"commit", true}},
       {"transactionId", "commit"}},
      {"agent_config_read", {{"agent", "a"}, {"platformApiUrl", "u"}}, {"agent", "platformApiUrl"}},
      {"agent_config_write",
       {{"agent", "a"}, {"platformApiUrl", "u"}, {"configAdapterId", "c"}, {"input", {{"x", 1}}}},
       {"agent", "platformApiUrl", "input"}},
      {"agent_config_write_raw",
       {{"agent", "a"}, {"platformApiUrl", "u"}, {"content", ""}},
       {"agent", "platformApiUrl", "content"}},
      {"agent_api_proxy_start",
       {{"agent", "a"}, {"providers", json::array()}},
       {"agent", "providers"}},
      {"agent_api_proxy_stop", {{"agent", "a"}}, {"agent"}},
      {"agent_api_proxy_clear_all", json(), {}},
      {"agent_api_proxy_status", {{"agent", "a"}}, {"agent"}},
      {"api_reachability_check", {{"request", {{"x", 1}}}}, {"request"}},
      {"api_catalog_refresh", {{"apiUrl", "u"}}, {"apiUrl"}},
      {"routing_command",
       {{"action", "routing_snapshot"}, {"value", json::object()}},
       {"action", "value"}},
      {"daemon_state_get", {{"key", "k"}}, {"key"}},
      {"daemon_state_put", {{"key", "k"}, {"value", 1}}, {"key", "value"}},
      {"force_restart_task_daemon", json(), {}},
      {"host_system_info", json(), {}},
      {"device_identity", json(), {}},
      {"open_external_url", {{"url", "https://example.com"}}, {"url"}},
      {"auto_start_settings", json(), {}},
      {"set_auto_start_enabled", {{"enabled", true}}, {"enabled"}},
      {"diagnostics_settings", json(), {}},
      {"set_diagnostics_enabled", {{"enabled", true}}, {"enabled"}},
      {"open_log_directory", json(), {}},
      {"record_client_diagnostic", {{"event", json::object()}}, {"event"}},
      {"queue_client_diagnostic", {{"event", json::object()}}, {"event"}},
      {"diagnostics_pending", json(), {}},
      {"diagnostics_ack", {{"count", 0}}, {"count"}},
      {"desktop_update_info", json(), {}},
      {"desktop_download_update",
       {{"urls", {"http://127.0.0.1:1/x.pkg"}},
        {"targetVersion", "0.3.0"},
        {"onProgress", channel}},
       {"urls", "targetVersion", "onProgress"}},
      {"desktop_install_update", {{"path", "/p"}}, {"path"}},
  };
  std::set<std::string_view> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    covered.insert(c.command);
    TempApp t;
    t.home().apply();  // default_working_directory creates a folder in HOME
    // The opener is replaced by a program that does nothing and succeeds, so that commands which
    // open a link or a folder start no real one.
    t.app().services().open_command = {"/bin/true"};
    auto got = call(t.app(), c.command, c.args);
    // Any answer is accepted except an argument error. The text after << is evaluated only when
    // the check fails, and then there is an error to read.
    EXPECT_FALSE(!got && got.error().message().starts_with("invalid args"))
        << got.error().message();
    for (const char* key : c.required) {
      SCOPED_TRACE(key);
      // A fresh copy for each key, so exactly one is missing and the refusal has to name that one.
      json without = c.args;
      without.erase(key);
      auto missing = call(t.app(), c.command, without);
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().message(), "invalid args `" + std::string(key) + "` for command `" +
                                               c.command + "`: command " + c.command +
                                               " missing required key " + key);
    }
  }
  // A command added to the table without a case here leaves the two counts unequal.
  EXPECT_EQ(covered.size(), command_table().size());
}

// The second member marks a bytes payload. The refusal must say so instead of calling the key
// missing, although the value is null in both situations.
TEST(CommandTable, BytesPayloadFailsAtTheFirstArgument) {
  TempApp t;
  auto got = run_command(t.app(), *find_command("open_external_url"), CommandArgs{json(), true, 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "invalid args `url` for command `open_external_url`: command open_external_url "
            "expected a value for key url but the IPC call used a bytes payload");
}

// The request is read whole before anything runs; a blank platform address
// stops the four address-bound actions before any child, recorded.
TEST(CommandTable, AgentActionReadsItsRequestStrictly) {
  // Complete and readable: the blank address passes the strict reading and is refused later, by
  // the action itself. The first loop below breaks one field of it at a time.
  const json base = {{"agent", "codex"}, {"action", "install"}, {"platformApiUrl", " "}};
  struct Case {
    const char* name;
    const char* key;
    // The value is wrapped in an array so that null can be told from absence: a bare null removes
    // the key, while [null] sets the key to null.
    json value;  // null: the key removed
    const char* reason;
  };
  // removeUserData and providers may be left out, as base shows, but an explicit null is refused
  // for both. The action word is compared with its case, so "Start" is not "start".
  const Case cases[] = {
      {"agent missing", "agent", nullptr, "missing field `agent`"},
      {"address missing", "platformApiUrl", nullptr, "missing field `platformApiUrl`"},
      {"address null", "platformApiUrl", json::array({nullptr}), "invalid type: null"},
      {"action word of another case", "action", json::array({"Start"}), "Start"},
      {"removeUserData null", "removeUserData", json::array({nullptr}), "invalid type: null"},
      {"providers null", "providers", json::array({nullptr}), "invalid type: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempApp t;
    json request = base;
    if (c.value.is_null()) {
      request.erase(c.key);
    } else {
      request[c.key] = c.value[0];
    }
    std::string got = text_of(call(t.app(), "agent_action", {{"request", request}}));
    EXPECT_TRUE(got.starts_with("invalid args `request` for command `agent_action`: ")) << got;
    // Only a part of the cause is compared, since the parser's full wording is not the point here.
    EXPECT_NE(got.find(c.reason), std::string::npos) << got;
  }
  for (const char* action : {"detect", "install", "upgrade", "uninstall"}) {
    SCOPED_TRACE(action);
    TempApp t;
    json request = base;
    request["action"] = action;
    request["forceDetect"] = true;
    EXPECT_EQ(text_of(call(t.app(), "agent_action", {{"request", request}})), "安装服务暂时不可用");
    auto events = testing::diagnostic_events(t);
    // Exactly one event: the action records its own failure, and agent_action adds another just
    // when the worker crashed.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["errorClass"], "agent_action_failed");
    // Stage and operation both carry the action word. The message is the same for the four
    // actions, and detail holds the very text that the page received.
    EXPECT_EQ(events[0]["errorStage"], action);
    EXPECT_EQ(events[0]["operation"], action);
    EXPECT_EQ(events[0]["agentId"], "codex");
    EXPECT_EQ(events[0]["errorMessage"], "Agent 操作失败");
    EXPECT_EQ(events[0]["detail"], "安装服务暂时不可用");
  }
}

// Stop and restart look at the recorded sessions first: a live session of
// the Agent refuses, whatever kind the Agent is; an ended one does not.
TEST(CommandTable, AgentStopRefusesWhileASessionOfTheAgentIsLive) {
  // want tells how far the action came: the session text means the live session stopped it, the
  // service text means it passed that check and was refused at the blank address.
  struct Case {
    const char* status;
    const char* agent;
    const char* want;
  };
  // "starting" and "reconnecting" count as live just as "running" would; the third case has a live
  // session, but its agentId differs from "codex" by its capital letter, and ids are compared
  // exactly.
  const Case cases[] = {
      {"starting", "codex", "会话型 Agent 请在会话页面停止具体会话"},
      {"reconnecting", "codex", "会话型 Agent 请在会话页面停止具体会话"},
      {"running", "Codex", "安装服务暂时不可用"},  // another Agent's session
      {"exited", "codex", "安装服务暂时不可用"},
  };
  for (const auto& c : cases) {
    for (const char* action : {"stop", "restart"}) {
      SCOPED_TRACE(std::string(c.status) + " " + action);
      TempApp t;
      auto store = terminal_sessions::session_store(t.app());
      {
        // The lock is held by state, and the inner block ends its life before the command runs,
        // which has to look at the same store.
        auto state = store->lock();
        ASSERT_TRUE(state);
        (*state)->loaded = true;
        terminal_sessions::SessionRecord record;
        record.sessionId = "s1";
        record.agentId = c.agent;
        record.status = c.status;
        (*state)->records["s1"] = record;
      }
      json request = {{"agent", "codex"}, {"action", action}, {"platformApiUrl", " "}};
      // Both actions must give the same text, so restart cannot get round the refusal that stop
      // gives.
      EXPECT_EQ(text_of(call(t.app(), "agent_action", {{"request", request}})), c.want);
    }
  }
}

// The access token is left out on purpose: it is optional, so the call must get past the reader
// and into the check.
TEST(CommandTable, AgentStatusRunsTheStatusCheck) {
  TempApp t;
  // Blank address, no agent program and so nothing stored: the check's own text.
  EXPECT_EQ(text_of(call(t.app(), "agent_status", {{"platformApiUrl", " "}, {"force", false}})),
            "安装服务暂时不可用");
}

TEST(CommandTable, RoutingRelaysRefuseBeforeAnyDaemonRequest) {
  TempApp t;
  // An unknown word, a known word in another case and a word that this command does not relay all
  // get the same refusal. The null value satisfies the required key, so the refusal concerns the
  // action and not the arguments.
  for (const char* action : {"routing_nothing", "Routing_snapshot", "agent_proxy_ensure"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(text_of(call(t.app(), "routing_command", {{"action", action}, {"value", nullptr}})),
              "不支持的路由操作");
  }
  // Everything but the key. The refusal names `providers`, the argument, and gives the missing
  // field inside it as the cause.
  const json no_key = {{"id", "p"}, {"baseUrl", "http://127.0.0.1:1"}};
  auto got = call(t.app(), "agent_api_proxy_start", {{"agent", "a"}, {"providers", {no_key}}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("invalid args `providers`"))
      << got.error().message();
  EXPECT_NE(got.error().message().find("missing field `apiKey`"), std::string::npos)
      << got.error().message();
}

// A provider may also be given as the array of its field values in order,
// 9 (up to apiKey) to 19 of them. Every command that takes providers reads
// that form; a provider that cannot be read fails as the command's argument
// error, before any work.
TEST(CommandTable, ProvidersTakeTheArrayForm) {
  // The shortest form accepted. Position decides the meaning: the id comes first, the base URL
  // eighth and the key ninth.
  const json nine = {"p", "", "", json::array(), "", "", nullptr, "http://127.0.0.1:1", "k"};
  // Nine values and the ten appended below make 19, the longest form accepted.
  json all = nine;
  for (json v : {json(""), json(false), json(0), json::array(), json::array(), json(false),
                 json(nullptr), json(nullptr), json(nullptr), json(nullptr)}) {
    all.push_back(v);
  }
  // Index 8 is the ninth value, the key. Without it the array is one short, hence "invalid length
  // 8" below.
  json eight = nine;
  eight.erase(8);
  // One value more than the longest form.
  json twenty = all;
  twenty.push_back(nullptr);
  const json no_id = {{"baseUrl", "http://127.0.0.1:1"}, {"apiKey", "k"}};
  // The three helpers put one provider into otherwise complete arguments, so that an argument
  // error can only come from the provider. The array around it is the list of providers; the
  // provider inside may itself be an array.
  auto start = [](json provider) {
    return json{{"agent", "a"}, {"providers", json::array({std::move(provider)})}};
  };
  auto restart = [](json provider) {
    return json{{"sessionId", "s"},
                {"platformApiUrl", "u"},
                {"forceFresh", false},
                {"providers", json::array({std::move(provider)})}};
  };
  // Here the providers sit inside the request record, so a bad one is reported against `request`
  // and not against `providers`.
  auto action = [](json provider) {
    return json{{"request",
                 {{"agent", "codex"},
                  {"action", "start"},
                  {"platformApiUrl", " "},
                  {"providers", json::array({std::move(provider)})}}}};
  };
  struct Case {
    const char* name;
    const char* command;
    json args;
    const char* refusal;  // null: the arguments read
    const char* cause;
  };
  const Case cases[] = {
      {"proxy start, 9 values", "agent_api_proxy_start", start(nine), nullptr, ""},
      {"proxy start, 19 values", "agent_api_proxy_start", start(all), nullptr, ""},
      {"proxy start, 8 values", "agent_api_proxy_start", start(eight),
       "invalid args `providers` for command `agent_api_proxy_start`: ", "invalid length 8"},
      {"proxy start, 20 values", "agent_api_proxy_start", start(twenty),
       "invalid args `providers` for command `agent_api_proxy_start`: ", ""},
      {"session restart, 9 values", "session_restart", restart(nine), nullptr, ""},
      {"session restart, no id", "session_restart", restart(no_id),
       "invalid args `providers` for command `session_restart`: ", "missing field `id`"},
      {"session start, 9 values", "agent_action", action(nine), nullptr, ""},
      {"session start, no id", "agent_action", action(no_id),
       "invalid args `request` for command `agent_action`: ", "missing field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempApp t;
    std::string got = text_of(call(t.app(), c.command, c.args));
    // A provider that was read may still lead to a failure later on, for instance at the closed
    // port, so only an argument error is ruled out.
    if (c.refusal == nullptr) {
      EXPECT_FALSE(got.starts_with("invalid args")) << got;
    } else {
      EXPECT_TRUE(got.starts_with(c.refusal)) << got;
      EXPECT_NE(got.find(c.cause), std::string::npos) << got;
    }
  }
}

// Asking to turn it on is refused just like turning it off, and the settings read afterwards are
// the same both times.
TEST(CommandTable, AutoStartIsNotOffered) {
  TempApp t;
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    EXPECT_EQ(text_of(call(t.app(), "set_auto_start_enabled", {{"enabled", enabled}})),
              "当前系统不支持此项设置");
    EXPECT_EQ(text_of(call(t.app(), "auto_start_settings", json())),
              R"({"supported":false,"enabled":false})");
  }
}

// The order of the calls matters, because they share one app: an event is queued, listed,
// acknowledged and then gone. Diagnostics are switched off after that.
TEST(CommandTable, ShellCommandsAnswerThroughTheTable) {
  TempApp t;
  EXPECT_EQ(text_of(call(t.app(), "diagnostics_settings")), R"({"enabled":true})");
  // An event that is mere text is accepted without complaint. It is not queued either: the pending
  // list below holds just the other event.
  EXPECT_EQ(text_of(call(t.app(), "record_client_diagnostic", {{"event", "just text"}})), "null");
  EXPECT_EQ(text_of(call(t.app(), "queue_client_diagnostic", {{"event", {{"operation", "x"}}}})),
            "null");
  auto pending = call(t.app(), "diagnostics_pending");
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["operation"], "x");
  // Acknowledging one event removes it, so the list is empty afterwards and not just marked as
  // read.
  EXPECT_EQ(text_of(call(t.app(), "diagnostics_ack", {{"count", 1}})), "null");
  EXPECT_EQ(text_of(call(t.app(), "diagnostics_pending")), "[]");
  EXPECT_EQ(text_of(call(t.app(), "set_diagnostics_enabled", {{"enabled", false}})),
            R"({"enabled":false})");
  // Reads the settings anew, to show that the change was stored and not merely answered.
  EXPECT_FALSE(desktop_shell::load_persistent_settings(t.app()).enabled);
  // A well-formed link of another scheme is refused; the command opens web pages alone.
  EXPECT_EQ(text_of(call(t.app(), "open_external_url", {{"url", "mailto:a@b"}})),
            "只能打开有效的 HTTP 或 HTTPS 网页链接");
  EXPECT_EQ(text_of(call(t.app(), "desktop_update_info")),
            R"({"version":"0.2.152","platform":"macos-x64"})");

  auto identity = call(t.app(), "device_identity");
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ((*identity)["mode"], "machine");
  auto info = call(t.app(), "host_system_info");
  ASSERT_TRUE(info) << info.error().message();
  // The processor is written x86_64 here but x64 in desktop_update_info above; the two forms are
  // not interchangeable.
  EXPECT_EQ((*info)["platform"], "macos-x86_64");
}

TEST(CommandTable, UpdateCommandsAnswerThroughTheTable) {
  TempApp t;
  const json channel = {{"__tavrinChannel", 1}};
  // A version of two parts is refused, and that before the unreachable address could cause a
  // failure of its own.
  EXPECT_EQ(text_of(call(t.app(), "desktop_download_update",
                         {{"urls", {"https://127.0.0.1:1/a.pkg"}},
                          {"targetVersion", "1.2"},
                          {"onProgress", channel}})),
            "更新版本格式无效");
  // The installer has to exist before the call, and it lies in the updates folder of the app's
  // data, under the name of an update package.
  const auto installer = t.data() / "updates" / "Tavrin-1.2.3-1-0.pkg";
  tavrin::testing::write_text(installer, "x");
  t.app().services().open_command = {"/bin/true"};
  EXPECT_EQ(text_of(call(t.app(), "desktop_install_update", {{"path", installer.string()}})),
            "null");
  // A successful hand-over also ends the program, with code 0.
  EXPECT_EQ(t.app().exit_code(), 0);
}

// Stands for work that ends abnormally. Put into hand-made entries, it lets the test reach
// run_command's exception path without a real failure.
CommandResult throwing_handler(App&, const CommandArgs&) { throw std::runtime_error("boom"); }

// The three ways fill_failure can go: the cause takes the place of "{}", a text without "{}" is
// answered without the cause, and an entry with no text gets the general one.
TEST(CommandTable, WorkerThatEndsAbnormallyAnswersOnce) {
  TempApp t;
  const Command with_summary{"agent_task_log", CommandMode::kPool, throwing_handler,
                             "任务日志读取异常：{}"};
  EXPECT_EQ(text_of(run_command(t.app(), with_summary, {})), "任务日志读取异常：boom");
  const Command without_detail{"finish_api_config_script", CommandMode::kPool, throwing_handler,
                               "配置文件恢复任务异常"};
  EXPECT_EQ(text_of(run_command(t.app(), without_detail, {})), "配置文件恢复任务异常");
  const Command plain{"x", CommandMode::kThread, throwing_handler, {}};
  EXPECT_EQ(text_of(run_command(t.app(), plain, {})), "命令执行异常：boom");
}

// A window host that records channel messages and nothing else.
class RecordingHost : public desktop_shell::WindowlessHost {
 public:
  // Keeps the message even when it answers false, so a test can see that a message for an old page
  // reached the host. True means that the channel belongs to the page shown now.
  bool send_channel(const desktop_shell::ChannelRef& channel, std::string json_text) override {
    sent.emplace_back(channel, std::move(json_text));
    return channel.page_load == current_page;
  }
  // Each request is kept, later ones too, whereas the app holds on to the first code.
  void request_exit(int code) override { exits.push_back(code); }

  // Matches the page load of the arguments in the test below; raising it plays a reload of the
  // page.
  uint64_t current_page = 4;
  std::vector<std::pair<desktop_shell::ChannelRef, std::string>> sent;
  std::vector<int> exits;
};

TEST(CommandTable, ChannelArgumentBindsToThePageLoad) {
  TempApp t;
  RecordingHost host;
  t.app().set_window_host(&host);
  // The last value is the page load, 4, which the reader has to combine with the channel id 7 to
  // get {4, 7}.
  const CommandArgs args{{{"onEvent", {{"__tavrinChannel", 7}}}}, false, 4};
  ArgReader r("session_stream_start", args);
  auto ref = r.channel("onEvent");
  ASSERT_TRUE(r);
  EXPECT_EQ(ref, (desktop_shell::ChannelRef{4, 7}));

  desktop_shell::Channel channel(&t.app(), ref);
  nlohmann::ordered_json message;
  message["type"] = "data";
  message["data"] = "aGk=";
  EXPECT_TRUE(channel.send(message));
  // The page was loaded anew, so a channel bound to load 4 is stale: send() answers false,
  // although the same message went through a moment ago.
  host.current_page = 5;
  EXPECT_FALSE(channel.send(message));
  // Both messages reached the host; it is the host that refuses the second one, not the channel.
  ASSERT_EQ(host.sent.size(), 2u);
  // type comes before data because the message keeps the order in which its keys were set.
  EXPECT_EQ(host.sent[0].second, R"({"type":"data","data":"aGk="})");

  // The first code wins: after 0 and then 3 the exit code is still 0, while the host is told of
  // both requests.
  t.app().request_exit(0);
  t.app().request_exit(3);
  EXPECT_EQ(t.app().exit_code(), 0);
  EXPECT_EQ(host.exits, (std::vector<int>{0, 3}));
}

// With no host set, a send answers false and a folder choice comes back empty, as if nothing had
// been picked. An exit request still counts, so the code can be read without a window.
TEST(CommandTable, AppWithoutWindow) {
  TempApp t;
  desktop_shell::Channel channel(&t.app(), {1, 1});
  EXPECT_FALSE(channel.send(nlohmann::ordered_json::object()));
  EXPECT_EQ(t.app().pick_folder(std::nullopt), std::nullopt);
  t.app().request_exit(2);
  EXPECT_EQ(t.app().exit_code(), 2);
}

}  // namespace
}  // namespace tavrin::command_table
