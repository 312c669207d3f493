// One page of the sessions page with 1,000, 5,000 and 20,000 ended
// sessions in the daemon's state.db, through the desktop's own command and
// a daemon it started itself. For each size, split into its parts:
//   first page         the first `session_list_page` once the daemon answers
//   page command       `session_list_page` (first page, 20, no query), whole
//   list request       the daemon's `session_list` through the task child,
//                      answer read and decoded (what every page pays)
//   merge              merge of that list into the records and the sort
//   page cut           filter, cursor and the page of 20 from the merged list
//   next page          `session_list_page` after a cursor key
//   search             `session_list_page` with a query matching 1 in 97
//   daemon page        the daemon's own `session_list_page` over its socket,
//                      the floor of a page that is not the whole list
//   whole list         `session_list` through the desktop, its answer
//                      written out as the page receives it
//   full read          the stop-all read as the page does it: that whole
//                      list, read back and taken by session id
// Prints medians, the ratio page command / daemon page, and the ratio full
// read / whole list (the goal: within 2x).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "desktop/command_table/command_table.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/terminal_sessions/session_listing.h"
#include "desktop/terminal_sessions/session_store.h"
#include "internal/taskdaemon/client.h"
#include "testing/desktop/live_daemon_app.h"
#include "testing/ended_sessions.h"

namespace {

namespace ct = tavrin::command_table;
namespace dc = tavrin::daemon_client;
namespace ts = tavrin::terminal_sessions;
using tavrin::bench::Clock;
using tavrin::bench::median;
using tavrin::bench::ms_since;

constexpr int kRounds = 5;

template <typename F>
double timed(F&& f) {
  std::vector<double> v;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    f();
    v.push_back(ms_since(start));
  }
  return median(v);
}

// The page answer of session_list_page, or a null value after a failure
// (reported on stderr).
nlohmann::ordered_json page(tavrin::desktop_shell::App& app, std::uint64_t cursor,
                            const std::string& key, int size, const std::string& query) {
  nlohmann::ordered_json args = {
      {"cursor", cursor}, {"cursorKey", key}, {"pageSize", size}, {"query", query}};
  auto out = ct::run_command(app, *ct::find_command("session_list_page"),
                             ct::command_args(args.dump(), 0));
  if (!out) {
    std::fprintf(stderr, "session_list_page: %s\n", out.error().message().c_str());
    return nullptr;
  }
  return *out;
}

}  // namespace

int main() {
  std::printf("%-8s %10s %10s %10s %9s %9s %10s %9s %11s %7s %11s %10s %6s\n", "records",
              "first page", "page cmd", "list req", "merge", "cut", "next page", "search",
              "daemon page", "ratio", "whole list", "full read", "ratio");
  bool all_ok = true;
  for (int count : {1000, 5000, 20000}) {
    tavrin::testing::LiveDaemonApp live;
    auto& app = live.app();
    auto paths = dc::task_daemon_paths(app);
    std::size_t bytes = 0;
    std::filesystem::create_directories(paths->state_dir);
    if (!tavrin::testing::fill_ended_sessions((paths->state_dir / "state.db").string(), count,
                                              bytes))
      return 1;
    auto endpoint = dc::ensure_task_daemon(app);
    if (!endpoint) {
      std::fprintf(stderr, "daemon: %s\n", endpoint.error().message().c_str());
      return 1;
    }
    // The first page after the daemon's start: every record is new to the
    // desktop, and the daemon encodes each for the first time.
    const auto first_start = Clock::now();
    auto first = page(app, 0, "", 20, "");
    const double first_ms = ms_since(first_start);
    if (first.is_null() || first["sessions"].size() != 20) return 1;

    const double command = timed([&] { all_ok &= !page(app, 0, "", 20, "").is_null(); });
    std::vector<nlohmann::json> list;
    const double request = timed([&] {
      auto answer = dc::task_daemon_call_raw(app, *endpoint, "session_list", std::nullopt,
                                             std::nullopt);
      if (!answer) all_ok = false;
      if (answer) list = std::move(answer->sessions);
    });
    auto store = ts::session_store(app);
    std::vector<ts::SessionRecord> merged;
    const double merge = timed([&] {
      auto state = store->lock();
      merged = ts::merge_session_list(**state, list);
    });
    const double cut = timed([&] { (void)ts::session_page(merged, {0, "", 20, ""}); });
    const std::string key = first["nextCursorKey"].get<std::string>();
    const double next = timed([&] { all_ok &= !page(app, 20, key, 20, "").is_null(); });
    const double search =
        timed([&] { all_ok &= !page(app, 0, "", 20, "project 42 ").is_null(); });
    const double floor = timed([&] {
      tavrin::taskdaemon::Request r;
      r.action = "session_list_page";
      r.sessionPageSize = 20;
      if (!tavrin::taskdaemon::Call(tavrin::base::Context::background(), *endpoint, r))
        all_ok = false;
    });
    const auto& list_command = *ct::find_command("session_list");
    const auto no_args = ct::command_args("{}", 0);
    std::size_t answer_bytes = 0;
    const double whole = timed([&] {
      auto out = ct::run_command(app, list_command, no_args);
      if (!out) {
        all_ok = false;
        return;
      }
      answer_bytes = out->dump().size();
    });
    std::size_t read_all = 0;
    const double full = timed([&] {
      auto out = ct::run_command(app, list_command, no_args);
      if (!out) {
        all_ok = false;
        return;
      }
      auto answer = nlohmann::json::parse(out->dump());
      std::map<std::string, const nlohmann::json*> by_id;
      for (const auto& s : answer) {
        auto id = s.find("sessionId");
        if (id != s.end() && id->is_string()) by_id.emplace(id->get<std::string>(), &s);
      }
      read_all = by_id.size();
    });
    if (read_all != static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "full read: %zu of %d sessions\n", read_all, count);
      all_ok = false;
    }
    std::printf("%-8d %7.1f ms %7.1f ms %7.1f ms %6.1f ms %6.2f ms %7.1f ms %6.1f ms %8.2f ms %6.1fx"
                " %8.0f ms %7.0f ms %5.2fx (%.1f MiB answer)\n",
                count, first_ms, command, request, merge, cut, next, search, floor,
                floor > 0 ? command / floor : 0.0, whole, full, whole > 0 ? full / whole : 0.0,
                answer_bytes / 1048576.0);
  }
  std::printf(
      "every page command pays the whole list request and the merge; the daemon page is the "
      "floor of a page of 20; the full read (stop-all) is one whole list, goal within 2x of "
      "it\n");
  return all_ok ? 0 : 1;
}
