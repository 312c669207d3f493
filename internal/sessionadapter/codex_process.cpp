/*
 * Works out which Codex thread a set of processes is running from the log databases in the Codex
 * homes. The pids become match patterns, the query collects thread ids logged since the
 * observation began, and confirm_rollout checks each id against the folder and the baseline. Only
 * a single confirmed thread is returned; none or several give an empty string.
 */
#include <chrono>
#include <set>

#include "internal/base/time.h"
#include "internal/localstore/sqlite_internal.h"
#include "internal/platform/proc.h"
#include "internal/sessionadapter/codex_internal.h"
#include "internal/sessionadapter/store_internal.h"

namespace tavrin::sessionadapter {

using namespace internal;
using localstore::internal::Stmt;

namespace {

// A `codex app-server`: it logs the threads of every client of the home,
// so its rows name no thread of the session's own.
bool app_server(std::int64_t pid) {
  auto argv = platform::process_cmdline(static_cast<pid_t>(pid));
  return argv && argv->size() >= 2 && (*argv)[1] == "app-server";
}

}  // namespace

std::string CodexProcessCandidate(std::string_view working_directory,
                                  const std::vector<std::int64_t>& pids,
                                  std::string_view observation_started_at,
                                  const std::vector<std::string>& baseline) {
  auto started = base::parse_rfc3339(observation_started_at);
  if (!started || pids.empty()) return "";
  std::string conditions;
  std::vector<std::string> patterns;
  for (auto pid : pids) {
    if (pid <= 1 || app_server(pid)) continue;
    if (!conditions.empty()) conditions += " OR ";
    conditions += "process_uuid LIKE ?";
    // The colon after the number keeps pids apart: "pid:12:%" does not match a row of process 123.
    patterns.push_back("pid:" + std::to_string(pid) + ":%");
  }
  if (patterns.empty()) return "";
  const auto homes = codex_homes();
  if (homes.empty()) return "";
  // Only the number of placeholders varies with the pids; the values themselves are bound below.
  const std::string sql =
      "SELECT DISTINCT thread_id FROM logs WHERE ts >= ? AND thread_id IS NOT NULL AND (" +
      conditions + ") LIMIT 32";
  // Cut to whole seconds, so a start at 10.7 s becomes 10 and rows from earlier in that second
  // also count.
  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(started->time_since_epoch()).count();
  std::vector<std::string> databases;
  for (const auto& home : homes) {
    auto found = numbered_databases(home, "logs_");
    databases.insert(databases.end(), found.begin(), found.end());
  }
  for (const auto& path : databases) {
    if (!regular_file(path)) continue;
    auto db = ReadOnlyDb::open(path);
    if (!db) continue;
    db->set_time_limit(std::chrono::seconds(3));
    auto stmt = Stmt::prepare(db->get(), sql);
    if (!stmt) continue;
    stmt->bind_int(1, since);
    // Parameter 1 is the start time, so pattern i goes to parameter i + 2, in the order the
    // conditions were added.
    for (std::size_t i = 0; i < patterns.size(); ++i)
      stmt->bind_text(static_cast<int>(i) + 2, patterns[i]);
    std::set<std::string> confirmed;
    auto rows = stmt->each_row([&] {
      if (stmt->is_null(0)) return;
      auto id = confirm_rollout(homes, working_directory, stmt->text(0), baseline);
      if (!id.empty()) confirmed.insert(std::move(id));
    });
    // The newest readable database decides; older ones are not asked.
    if (!rows || confirmed.size() != 1) return "";
    return *confirmed.begin();
  }
  return "";
}

}  // namespace tavrin::sessionadapter
