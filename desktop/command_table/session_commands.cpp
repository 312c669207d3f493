/*
 * Serves the interface's session commands by handing the work to terminal_sessions and turning the
 * resulting records into JSON. The commands on stored sessions read their arguments first, then
 * run the blocking call through run_worker, which borrows the command's locals and the session
 * store. List, rename, open, stop and restart pass the outcome to flatten_command_result with the
 * words for a diagnostic, while paging, the recovery index and binding return the error directly.
 * The two directory commands use no worker and answer a path as text.
 */
#include "desktop/command_table/session_commands.h"

#include <filesystem>
#include <system_error>

#include "desktop/daemon_client/router_client.h"
#include "desktop/desktop_shell/command_result.h"
#include "desktop/terminal_sessions/session_control.h"
#include "desktop/terminal_sessions/session_listing.h"
#include "desktop/terminal_sessions/session_start.h"
#include "desktop/terminal_sessions/session_store.h"
#include "internal/base/strict_json.h"
#include "internal/base/text.h"

namespace tavrin::command_table {

namespace dc = daemon_client;
namespace ts = terminal_sessions;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Starts from an explicit array, so no sessions gives [] and not null. The order of the records is
// kept.
ordered_json record_list(const std::vector<ts::SessionRecord>& records) {
  ordered_json list = ordered_json::array();
  for (const auto& r : records) list.push_back(ts::record_to_json(r));
  return list;
}

// The words a failing command on one session records.
desktop_shell::CommandWords session_words(const std::string& session_id, std::string operation,
                                          std::string stage, std::string message) {
  return {"", session_id, std::move(operation), std::move(stage), std::move(message)};
}

}  // namespace

// Lists what refresh_sessions returns, so the answer follows a refresh and is not a plain read of
// the store.
CommandResult session_list(App& app, const CommandArgs&) {
  auto store = ts::session_store(app);
  auto outcome = desktop_shell::run_worker<std::vector<ts::SessionRecord>>(
      "会话查询任务异常：{}", [&] { return ts::refresh_sessions(app, *store); });
  auto records = desktop_shell::flatten_command_result(
      app, {"", std::nullopt, "session-list", "list", "读取会话列表失败"}, std::move(outcome));
  if (!records) return std::unexpected(records.error());
  return record_list(*records);
}

// Each page is cut from a freshly refreshed list, so sessions may change between two pages. The
// cursor and its key travel together in the request to session_page.
CommandResult session_list_page(App& app, const CommandArgs& a) {
  ArgReader r("session_list_page", a);
  ts::PageRequest request;
  request.cursor = r.usize("cursor");
  request.cursorKey = r.text("cursorKey");
  request.pageSize = r.usize("pageSize");
  request.query = r.text("query");
  if (!r) return r.failure();
  auto store = ts::session_store(app);
  // The return type is spelled out because the lambda returns an unexpected error on one path and
  // a page on the other, which could not be deduced as one type.
  auto outcome = desktop_shell::run_worker<ordered_json>(
      "会话分页查询任务异常：{}", [&]() -> base::Result<ordered_json> {
        auto records = ts::refresh_sessions(app, *store);
        if (!records) return std::unexpected(records.error());
        return ts::session_page(*records, request);
      });
  // The result is a member of outcome, so without the move it would be copied. A refresh error
  // passes through with its own text.
  return std::move(outcome.result);
}

// An absent workingDirectory stays an empty optional and is passed on as such, so the callee can
// tell it from an empty string.
CommandResult session_recovery_index(App& app, const CommandArgs& a) {
  ArgReader r("session_recovery_index", a);
  std::string agent = r.text("agentId");
  std::optional<std::string> dir = r.optional_text("workingDirectory");
  if (!r) return r.failure();
  auto outcome = desktop_shell::run_worker<json>("会话恢复索引查询任务异常：{}", [&] {
    return ts::session_recovery_index_blocking(app, agent, dir);
  });
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return base::strict::to_ordered(*outcome.result);
}

// Ties a session to the agent's native session id and answers the updated record. Unlike its
// neighbours it opens no store here, since the blocking call takes the app alone.
CommandResult session_bind_native_id(App& app, const CommandArgs& a) {
  ArgReader r("session_bind_native_id", a);
  std::string session_id = r.text("sessionId");
  std::string native = r.text("nativeSessionId");
  if (!r) return r.failure();
  auto outcome = desktop_shell::run_worker<ts::SessionRecord>(
      "session binding task failed: {}",
      [&] { return ts::session_bind_native_id_blocking(app, session_id, native); });
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return ts::record_to_json(*outcome.result);
}

// The answer is the record that the rename returned, so the interface can show the stored name and
// need not rely on the one it sent.
CommandResult session_rename(App& app, const CommandArgs& a) {
  ArgReader r("session_rename", a);
  std::string session_id = r.text("sessionId");
  std::string name = r.text("sessionName");
  if (!r) return r.failure();
  auto store = ts::session_store(app);
  auto outcome = desktop_shell::run_worker<ts::SessionRecord>("会话重命名任务异常：{}", [&] {
    return ts::session_rename_blocking(app, *store, session_id, name);
  });
  auto record = desktop_shell::flatten_command_result(
      app, session_words(session_id, "session-rename", "rename", "会话重命名失败"),
      std::move(outcome));
  if (!record) return std::unexpected(record.error());
  return ts::record_to_json(*record);
}

CommandResult session_open_directory(App& app, const CommandArgs& a) {
  ArgReader r("session_open_directory", a);
  std::string session_id = r.text("sessionId");
  if (!r) return r.failure();
  auto store = ts::session_store(app);
  // The session id goes in and the directory is found by the callee, so the interface does not
  // choose the path that is opened.
  auto outcome = desktop_shell::run_worker<void>("打开工作目录任务异常：{}", [&] {
    return ts::session_open_directory_blocking(app, *store, session_id);
  });
  auto done = desktop_shell::flatten_command_result(
      app,
      session_words(session_id, "session-open-directory", "open-directory", "打开会话工作目录失败"),
      std::move(outcome));
  if (!done) return std::unexpected(done.error());
  return ordered_json(nullptr);
}

CommandResult session_stop(App& app, const CommandArgs& a) {
  ArgReader r("session_stop", a);
  std::string session_id = r.text("sessionId");
  std::string url = r.text("platformApiUrl");
  // The token may be absent, and then the stop is still attempted and the empty optional is passed
  // along.
  std::optional<std::string> token = r.optional_text("accessToken");
  if (!r) return r.failure();
  auto store = ts::session_store(app);
  auto outcome = desktop_shell::run_worker<ts::SessionRecord>("停止会话任务异常：{}", [&] {
    return ts::session_stop_blocking(app, *store, session_id, url, token);
  });
  auto record = desktop_shell::flatten_command_result(
      app, session_words(session_id, "session-stop", "stop", "停止会话失败"), std::move(outcome));
  if (!record) return std::unexpected(record.error());
  return ts::record_to_json(*record);
}

// Takes the same platform arguments as a stop, plus forceFresh and the providers. All of them are
// read before the check, so a bad provider list stops the command while the session is still
// untouched.
CommandResult session_restart(App& app, const CommandArgs& a) {
  ArgReader r("session_restart", a);
  std::string session_id = r.text("sessionId");
  std::string url = r.text("platformApiUrl");
  std::optional<std::string> token = r.optional_text("accessToken");
  bool fresh = r.boolean("forceFresh");
  // This form of record_list names LocalApiProvider as the record type but gives back JSON values,
  // which is what the restart call takes.
  std::vector<json> providers = r.record_list<dc::LocalApiProvider>("providers");
  if (!r) return r.failure();
  auto store = ts::session_store(app);
  auto outcome = desktop_shell::run_worker<ts::SessionRecord>("重启会话任务异常：{}", [&] {
    return ts::session_restart_blocking(app, *store, session_id, url, token, fresh, providers);
  });
  auto record = desktop_shell::flatten_command_result(
      app, session_words(session_id, "session-restart", "restart", "重启会话失败"),
      std::move(outcome));
  if (!record) return std::unexpected(record.error());
  return ts::record_to_json(*record);
}

// Opens the folder chooser and answers the chosen path, or null when nothing was chosen.
CommandResult pick_working_directory(App& app, const CommandArgs& a) {
  ArgReader r("pick_working_directory", a);
  std::optional<std::string> initial = r.optional_text("initialDirectory");
  if (!r) return r.failure();
  std::optional<fs::path> start;
  // The initial directory is a hint and cannot fail the command. Blank text, a relative path such
  // as "docs" or a path that is not a directory leaves start empty. The error_code overload keeps
  // an unreadable path from throwing.
  if (initial && !base::is_blank(*initial)) {
    std::error_code ec;
    fs::path p(*initial);
    if (p.is_absolute() && fs::is_directory(p, ec)) start = p;
  }
  auto chosen = app.pick_folder(start);
  // Closing the chooser without a choice is an answer, not an error.
  if (!chosen) return ordered_json(nullptr);
  std::error_code ec;
  // Resolves links and dot segments so that one folder has one spelling. If that fails, the path
  // is answered as it was chosen.
  fs::path canonical = fs::canonical(*chosen, ec);
  // A path may hold bytes that are not UTF-8, and dumping such a string as JSON would throw, so
  // these bytes are replaced first.
  return base::to_valid_utf8_lossy((ec ? *chosen : canonical).native());
}

// Passing no directory asks session_working_directory for its default, and its error is returned
// unchanged.
CommandResult default_working_directory(App&, const CommandArgs&) {
  auto dir = ts::session_working_directory(std::nullopt);
  if (!dir) return std::unexpected(dir.error());
  return base::to_valid_utf8_lossy(dir->native());
}

}  // namespace tavrin::command_table
