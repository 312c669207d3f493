// Real Codex in the daemon's sessions, where every Codex of a home is a
// client of one shared `codex app-server` that writes every rollout: the
// first Codex started it, and it outlives that Codex. A session binds the
// thread its own Codex created (the one that holds the session's prompts),
// whoever holds the rollout and whatever else works in its folder, and
// never a thread of another Codex, in tavrin or in the user's own
// terminal; the end of the session whose Codex started the server leaves
// it to the other Codex; and nothing the daemon does changes what Codex
// says upstream.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/processes.h"
#include "testing/real_agents.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using tavrin::testing::FakeModelApi;
using tavrin::testing::RealAgent;
using tavrin::testing::RealAgentHome;
using tavrin::testing::record_text;
using tavrin::testing::slurp;

constexpr std::string_view kReady = "OpenAI Codex";

// The threads whose rollout names `dir` as their folder.
std::set<std::string> threads_in(const RealAgentHome& home, const std::string& dir) {
  std::set<std::string> out;
  for (const auto& f : tavrin::testing::real_agent_store_files(RealAgent::kCodex, home.home())) {
    const std::string text = slurp(f);
    auto meta = json::decode(text.substr(0, text.find('\n')));
    if (!meta || !meta->value.is_object() || !meta->value.contains("payload")) continue;
    const json::Value& p = meta->value["payload"];
    if (record_text(p, "cwd") == dir && !record_text(p, "id").empty()) out.insert(record_text(p, "id"));
  }
  return out;
}

// A prompt that Codex answers; each distinct, so that prompt() can see it
// reach the API.
std::string ask(const std::string& who) { return "Question from " + who; }

// The session's record names the one conversation that holds `prompt`,
// confirmed, while the session runs.
auto bound_to(const RealAgentHome& home, const std::string& prompt) {
  return [&home, prompt](const json::Value& r) {
    const auto own = tavrin::testing::real_agent_conversations_with(RealAgent::kCodex, home.home(), prompt);
    return record_text(r, "status") == "running" && record_text(r, "nativeSessionState") == "confirmed" &&
           own.size() == 1 && own.contains(record_text(r, "nativeSessionId"));
  };
}

TEST(RealCodex, SessionsBindOnlyTheThreadTheirOwnCodexCreated) {
  RealAgentHome home(RealAgent::kCodex);
  const std::string mine = home.folder("shared"), b = home.folder("b"), c = home.folder("c");
  ASSERT_TRUE(home.start_daemon());

  // The user's own Codex comes first: it starts the app-server, which is
  // then nobody's in tavrin.
  auto outside = home.start_outside(mine);
  ASSERT_TRUE(outside);
  ASSERT_TRUE(home.wait_screen(outside->terminal, kReady));

  // Two sessions at once, in folders of their own.
  ASSERT_TRUE(home.start_session("one", b));
  ASSERT_TRUE(home.start_session("two", c));
  ASSERT_TRUE(home.wait_screen("one", kReady));
  ASSERT_TRUE(home.wait_screen("two", kReady));
  ASSERT_TRUE(home.prompt("one", ask("one")));
  ASSERT_TRUE(home.prompt("two", ask("two")));
  for (const auto& [id, dir] : {std::pair{"one", b}, std::pair{"two", c}}) {
    ASSERT_TRUE(home.wait_record(id, "its own thread confirmed", [&, dir = dir](const json::Value& r) {
      const auto own = threads_in(home, dir);
      return record_text(r, "nativeSessionState") == "confirmed" && own.size() == 1 &&
             own.contains(record_text(r, "nativeSessionId"));
    }));
  }

  // A session in the folder of the user's Codex, started a moment after
  // it: it binds its own thread while both work there, never the user's.
  ASSERT_TRUE(home.prompt(outside->terminal, ask("the user")));
  ASSERT_TRUE(tavrin::testing::eventually("the user's rollout", [&] {
    return threads_in(home, mine).size() == 1;
  }));
  const std::string users = *threads_in(home, mine).begin();
  ASSERT_TRUE(home.start_session("three", mine));
  ASSERT_TRUE(home.wait_screen("three", kReady));
  ASSERT_TRUE(home.prompt("three", ask("three")));
  ASSERT_TRUE(home.prompt(outside->terminal, ask("the user again")));
  ASSERT_TRUE(home.wait_record("three", "its own thread beside the user's", bound_to(home, ask("three"))));
  ASSERT_TRUE(home.quit(outside->terminal, [&] {
    auto done = outside->host.child.wait_for(std::chrono::milliseconds(0));
    return done && *done;
  }));
  auto three = home.host("three");
  ASSERT_TRUE(three);
  ASSERT_TRUE(home.quit(*three, [&] { return record_text(home.record("three"), "status") == "exited"; }));
  const json::Value ended = home.record("three");
  EXPECT_NE(record_text(ended, "nativeSessionId"), users) << "bound the user's thread";
  EXPECT_EQ(tavrin::testing::real_agent_conversations_with(RealAgent::kCodex, home.home(), ask("three")),
            std::set<std::string>{record_text(ended, "nativeSessionId")})
      << json::marshal(ended);

  // A session after a stop, in the same folder, once its Codex is gone.
  ASSERT_TRUE(home.stop_session("one"));
  const std::string first = record_text(home.record("one"), "nativeSessionId");
  ASSERT_TRUE(home.start_session("four", b));
  ASSERT_TRUE(home.wait_screen("four", kReady));
  ASSERT_TRUE(home.prompt("four", ask("four")));
  ASSERT_TRUE(home.wait_record("four", "a new thread of its own", [&](const json::Value& r) {
    const auto own = threads_in(home, b);
    return record_text(r, "nativeSessionState") == "confirmed" && own.size() == 2 &&
           own.contains(record_text(r, "nativeSessionId")) && record_text(r, "nativeSessionId") != first;
  }));
}

// Parallel work in one repository: two sessions and the user's own Codex
// in one folder, while the app-server belongs to a Codex of the user's in
// another folder. The same words typed into both while the daemon is down
// bind each to its own thread once it is back (the hosts kept each Enter
// and its time); each keeps its thread while it runs and when stopped, and
// the user's thread is the one offered for recovery.
// Then the app-server's Codex quits, and a session started at once in its
// folder (the server still works there) binds its own thread too.
TEST(RealCodex, TwoSessionsAndTheUsersCodexInOneFolderEachBindTheirOwnThread) {
  RealAgentHome home(RealAgent::kCodex);
  const std::string a = home.folder("a"), c = home.folder("c");
  ASSERT_TRUE(home.start_daemon());
  auto owner = home.start_outside(a);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(home.wait_screen(owner->terminal, kReady));
  ASSERT_TRUE(home.start_session("s1", c));
  ASSERT_TRUE(home.start_session("s2", c));
  auto user = home.start_outside(c);
  ASSERT_TRUE(user);
  ASSERT_TRUE(home.wait_screen("s1", kReady));
  ASSERT_TRUE(home.wait_screen("s2", kReady));
  ASSERT_TRUE(home.wait_screen(user->terminal, kReady));

  // The same words typed into both sessions while the daemon is down, so
  // that it finds both threads at once, each holding the latest prompt of
  // both: each binds the one its own Codex wrote them into.
  auto t1 = home.host("s1"), t2 = home.host("s2");
  ASSERT_TRUE(t1 && t2);
  ASSERT_TRUE(home.kill_daemon());
  const std::string same = "The same question from both";
  ASSERT_TRUE(home.prompt(*t1, same));
  ASSERT_TRUE(RealAgentHome::type(*t2, same));
  ASSERT_TRUE(home.wait_screen(*t2, same.substr(0, 24)));
  home.wait_loaded(*t2);
  const bool both = home.enter_until(*t2, "both threads to hold the same words", [&] {
    return tavrin::testing::real_agent_conversations_with(RealAgent::kCodex, home.home(), same)
               .size() == 2;
  });
  ASSERT_TRUE(both) << home.diagnostics("s2", RealAgentHome::screen(*t2));
  const auto shared = tavrin::testing::real_agent_conversations_with(RealAgent::kCodex, home.home(), same);
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(tavrin::testing::eventually("both bound, each to one of the two", [&] {
    const std::string n1 = record_text(home.record("s1"), "nativeSessionId");
    const std::string n2 = record_text(home.record("s2"), "nativeSessionId");
    return n1 != n2 && shared.contains(n1) && shared.contains(n2);
  })) << slurp(home.daemon_log());
  const std::string bound1 = record_text(home.record("s1"), "nativeSessionId");
  const std::string bound2 = record_text(home.record("s2"), "nativeSessionId");

  ASSERT_TRUE(home.prompt("s1", ask("s1")));
  ASSERT_TRUE(home.prompt("s2", ask("s2")));
  ASSERT_TRUE(home.prompt(user->terminal, ask("the user in c")));
  ASSERT_TRUE(home.prompt("s1", ask("s1 again")));
  ASSERT_TRUE(home.prompt("s2", ask("s2 again")));
  for (const char* id : {"s1", "s2"}) {
    ASSERT_TRUE(home.wait_record(id, "its own thread while running", bound_to(home, ask(id))));
    ASSERT_TRUE(home.wait_record(id, "resumable while running", [](const json::Value& r) {
      return record_text(r, "resumabilityState") == "resumable";
    }));
  }
  const std::string one = record_text(home.record("s1"), "nativeSessionId");
  const std::string two = record_text(home.record("s2"), "nativeSessionId");
  ASSERT_NE(one, two);
  // The first binding was each one's own: no later prompt moved it.
  EXPECT_EQ(one, bound1);
  EXPECT_EQ(two, bound2);
  const auto users =
      tavrin::testing::real_agent_conversations_with(RealAgent::kCodex, home.home(), ask("the user in c"));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_FALSE(users.contains(one) || users.contains(two));

  for (const auto& [id, native] : {std::pair{"s1", one}, std::pair{"s2", two}}) {
    ASSERT_TRUE(home.stop_session(id));
    const json::Value r = home.record(id);
    EXPECT_EQ(record_text(r, "nativeSessionId"), native) << json::marshal(r);
    EXPECT_EQ(record_text(r, "nativeSessionState"), "confirmed") << json::marshal(r);
    EXPECT_EQ(record_text(r, "resumabilityState"), "resumable") << json::marshal(r);
  }
  ASSERT_TRUE(tavrin::testing::eventually("the user's thread offered, the sessions' not", [&] {
    bool offered = false;
    for (const auto& e : home.recovery_index()) {
      const std::string id = record_text(e, "nativeSessionId");
      if (id == one || id == two) return false;
      offered = offered || users.contains(id);
    }
    return offered;
  })) << json::marshal(home.recovery_index());

  // The server outlives its Codex and keeps that Codex's folder.
  ASSERT_TRUE(home.quit(owner->terminal, [&] {
    auto done = owner->host.child.wait_for(std::chrono::milliseconds(0));
    return done && *done;
  }));
  ASSERT_TRUE(home.start_session("s3", a));
  ASSERT_TRUE(home.wait_screen("s3", kReady));
  ASSERT_TRUE(home.prompt("s3", ask("s3")));
  ASSERT_TRUE(home.wait_record("s3", "its own thread in the server's folder", bound_to(home, ask("s3"))));
}

// The session's Codex is the first of the home, so the app-server runs in
// the session's own tree, and it writes (and logs) the threads of every
// client: the user's Codex in the same folder, started after it and
// prompted first, never gives the session its thread; the session binds
// its own while both run.
TEST(RealCodex, ASessionOwningTheAppServerBindsItsOwnThreadBesideTheUsersCodex) {
  RealAgentHome home(RealAgent::kCodex);
  const std::string dir = home.folder("project");
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_session("one", dir));
  ASSERT_TRUE(home.wait_screen("one", kReady));
  auto outside = home.start_outside(dir);
  ASSERT_TRUE(outside);
  ASSERT_TRUE(home.wait_screen(outside->terminal, kReady));
  ASSERT_TRUE(home.prompt(outside->terminal, ask("the user")));
  ASSERT_TRUE(tavrin::testing::eventually("the user's rollout", [&] {
    return threads_in(home, dir).size() == 1;
  }));
  const std::string users = *threads_in(home, dir).begin();
  ASSERT_TRUE(home.prompt("one", ask("one")));
  ASSERT_TRUE(home.wait_record("one", "its own thread beside the user's", bound_to(home, ask("one"))));
  EXPECT_NE(record_text(home.record("one"), "nativeSessionId"), users);
  ASSERT_TRUE(home.quit(outside->terminal, [&] {
    auto done = outside->host.child.wait_for(std::chrono::milliseconds(0));
    return done && *done;
  }));
  auto one = home.host("one");
  ASSERT_TRUE(one);
  ASSERT_TRUE(home.quit(*one, [&] { return record_text(home.record("one"), "status") == "exited"; }));
  const json::Value ended = home.record("one");
  EXPECT_NE(record_text(ended, "nativeSessionId"), users) << "bound the user's thread";
  EXPECT_TRUE(threads_in(home, dir).contains(record_text(ended, "nativeSessionId"))) << json::marshal(ended);
}

// The processes of Codex's shared app-server of `home` (`codex app-server
// --listen`), each with the session mark it carries ("" for none). A child
// the server has forked shows the same command line until it execs; it is
// not another server.
std::vector<std::pair<pid_t, std::string>> app_servers(const RealAgentHome& home) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::map<pid_t, pid_t> parent_of;
  const std::string in_home = "HOME=" + home.home().home();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string argv = slurp(e.path().string() + "/cmdline");
    std::replace(argv.begin(), argv.end(), '\0', ' ');
    if (argv.find("app-server --listen") == std::string::npos) continue;
    std::string env = slurp(e.path().string() + "/environ");
    std::string mark;
    bool ours = false;
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = std::min(env.find('\0', at), env.size());
      const std::string_view entry(env.data() + at, end - at);
      if (entry.starts_with("TAVRIN_SESSION_OWNER=")) mark = entry.substr(21);
      ours = ours || entry == in_home;
      at = end + 1;
    }
    if (!ours) continue;
    out.emplace_back(std::stoi(name), mark);
    parent_of[out.back().first] = static_cast<pid_t>(tavrin::testing::process_parent(out.back().first));
  }
  std::erase_if(out, [&](const auto& server) {
    const auto p = parent_of.find(server.first);
    return p != parent_of.end() && parent_of.contains(p->second);
  });
  return out;
}

// How the session whose Codex started the app-server ends.
struct End {
  const char* name;
  ::testing::AssertionResult (*end)(RealAgentHome& home);
};
void PrintTo(const End& e, std::ostream* os) { *os << e.name; }

std::int64_t host_of(const RealAgentHome& home) {
  const json::Value r = home.record("first");
  return r.is_object() ? r.value("pid", std::int64_t{0}) : 0;
}

::testing::AssertionResult kill_host(std::int64_t host) {
  if (host <= 1 || ::kill(static_cast<pid_t>(host), SIGKILL) != 0)
    return ::testing::AssertionFailure() << "no host to kill";
  return tavrin::testing::eventually("the host to go",
                                     [&] { return !tavrin::testing::process_running(host); });
}

const End kEnds[] = {
    {"Stopped",
     [](RealAgentHome& home) {
       if (!home.stop_session("first")) return ::testing::AssertionFailure() << "no stop";
       return ::testing::AssertionSuccess();
     }},
    {"ItsCodexQuits",
     [](RealAgentHome& home) {
       auto first = home.host("first");
       if (!first) return ::testing::AssertionFailure() << "no host";
       return home.quit(*first, [&] { return record_text(home.record("first"), "status") == "exited"; });
     }},
    {"ItsHostIsKilled",
     [](RealAgentHome& home) {
       if (auto r = kill_host(host_of(home)); !r) return r;
       return home.wait_record("first", "the end",
                               [](const json::Value& r) { return record_text(r, "status") != "running"; });
     }},
    {"StoppedAfterTheDaemonRestarted",
     [](RealAgentHome& home) {
       if (auto r = home.kill_daemon(); !r) return r;
       if (auto r = home.start_daemon(); !r) return r;
       if (record_text(home.record("first"), "status") != "running")
         return ::testing::AssertionFailure() << "not adopted: " << json::marshal(home.record("first"));
       if (!home.stop_session("first")) return ::testing::AssertionFailure() << "no stop";
       return ::testing::AssertionSuccess();
     }},
    {"ItsHostDiesWhileNoDaemonRuns",
     [](RealAgentHome& home) {
       const std::int64_t host = host_of(home);
       if (auto r = home.kill_daemon(); !r) return r;
       if (auto r = kill_host(host); !r) return r;
       return home.start_daemon();
     }},
};

class RealCodexEnd : public ::testing::TestWithParam<End> {};

// The first Codex of the home runs in a session, so the shared app-server
// it starts carries that session's mark. That session's end, however it
// comes, leaves the server to the other Codex: a second session's and the
// user's own, in a terminal outside tavrin, each still get their answer.
TEST_P(RealCodexEnd, TheEndOfTheSessionThatStartedTheAppServerLeavesItToTheOtherCodex) {
  RealAgentHome home(RealAgent::kCodex);
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_session("first", home.folder("first")));
  ASSERT_TRUE(home.wait_screen("first", kReady));
  ASSERT_TRUE(tavrin::testing::eventually("the app-server", [&] { return !app_servers(home).empty(); }));
  const auto servers = app_servers(home);
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_NE(servers[0].second, "") << "the app-server carries no session's mark";
  ASSERT_TRUE(home.start_session("second", home.folder("second")));
  auto outside = home.start_outside(home.folder("outside"));
  ASSERT_TRUE(outside);
  ASSERT_TRUE(home.wait_screen("second", kReady));
  ASSERT_TRUE(home.wait_screen(outside->terminal, kReady));

  ASSERT_TRUE(GetParam().end(home));
  EXPECT_NE(record_text(home.record("first"), "status"), "running");
  EXPECT_EQ(app_servers(home), servers) << "the shared app-server ended with the session";
  ASSERT_TRUE(home.prompt("second", ask("the second session")));
  ASSERT_TRUE(home.prompt(outside->terminal, ask("the user's terminal")));
  EXPECT_TRUE(home.wait_screen("second", FakeModelApi::kAnswerText));
  EXPECT_TRUE(home.wait_screen(outside->terminal, FakeModelApi::kAnswerText));
  EXPECT_EQ(app_servers(home), servers) << "the shared app-server ended after the session";
}

INSTANTIATE_TEST_SUITE_P(Ways, RealCodexEnd, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<End>& info) { return info.param.name; });

// Every request Codex sends upstream carries Codex's own name, whether the
// app-server was started by a session's Codex or not, and in the user's own
// Codex as well: a client of the app-server that greets it can rename
// every Codex, so the daemon never connects to it.
TEST(RealCodex, WatchingTheAppServerLeavesCodexItsOwnName) {
  RealAgentHome home(RealAgent::kCodex);
  const std::string dir = home.folder("project"), other = home.folder("other");
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_session("one", dir));
  ASSERT_TRUE(home.wait_screen("one", kReady));
  ASSERT_TRUE(home.prompt("one", ask("one")));
  ASSERT_TRUE(home.wait_screen("one", std::string(FakeModelApi::kAnswerText)));
  auto outside = home.start_outside(other);
  ASSERT_TRUE(outside);
  ASSERT_TRUE(home.wait_screen(outside->terminal, kReady));
  ASSERT_TRUE(home.prompt(outside->terminal, ask("the user")));
  ASSERT_TRUE(home.wait_screen(outside->terminal, std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.start_session("two", other));
  ASSERT_TRUE(home.wait_screen("two", kReady));
  ASSERT_TRUE(home.prompt("two", ask("two")));
  ASSERT_TRUE(home.wait_screen("two", std::string(FakeModelApi::kAnswerText)));

  int turns = 0;
  for (const auto& r : home.api().requests()) {
    if (!r.path.ends_with("/responses")) continue;
    ++turns;
    EXPECT_EQ(r.header("originator").value_or(""), "codex-tui") << r.body.substr(0, 200);
    EXPECT_TRUE(r.header("User-Agent").value_or("").starts_with("codex-tui/"))
        << r.header("User-Agent").value_or("");
  }
  EXPECT_GE(turns, 3);
  // The rollouts record the same originator.
  for (const auto& f : tavrin::testing::real_agent_store_files(RealAgent::kCodex, home.home())) {
    const std::string text = slurp(f);
    auto meta = json::decode(text.substr(0, text.find('\n')));
    ASSERT_TRUE(meta && meta->value.contains("payload")) << f;
    EXPECT_EQ(record_text(meta->value["payload"], "originator"), "codex-tui") << f;
  }
}

// The other order: a session's Codex is the first of the home, so the
// app-server runs in that session's tree and serves the user's Codex and
// the other sessions. That session binds its own thread; a session in the
// folder of the user's Codex never takes the user's thread, and its Stop
// leaves it its own.
TEST(RealCodex, WithASessionsCodexServingTheOthersEachSessionBindsOnlyItsOwnThread) {
  RealAgentHome home(RealAgent::kCodex);
  const std::string mine = home.folder("shared"), b = home.folder("b");
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_session("one", b));
  ASSERT_TRUE(home.wait_screen("one", kReady));
  auto outside = home.start_outside(mine);
  ASSERT_TRUE(outside);
  ASSERT_TRUE(home.wait_screen(outside->terminal, kReady));
  ASSERT_TRUE(home.prompt("one", ask("one")));
  ASSERT_TRUE(home.wait_record("one", "its own thread confirmed", [&](const json::Value& r) {
    const auto own = threads_in(home, b);
    return record_text(r, "nativeSessionState") == "confirmed" && own.size() == 1 &&
           own.contains(record_text(r, "nativeSessionId"));
  }));

  ASSERT_TRUE(home.prompt(outside->terminal, ask("the user")));
  ASSERT_TRUE(tavrin::testing::eventually("the user's rollout", [&] {
    return threads_in(home, mine).size() == 1;
  }));
  const std::string users = *threads_in(home, mine).begin();
  ASSERT_TRUE(home.start_session("two", mine));
  ASSERT_TRUE(home.wait_screen("two", kReady));
  ASSERT_TRUE(home.prompt("two", ask("two")));
  ASSERT_TRUE(home.prompt(outside->terminal, ask("the user again")));
  EXPECT_NE(record_text(home.record("two"), "nativeSessionId"), users);
  auto stopped = home.stop_session("two");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(record_text(*stopped, "nativeSessionState"), "confirmed") << json::marshal(*stopped);
  EXPECT_NE(record_text(*stopped, "nativeSessionId"), users) << "bound the user's thread";
  EXPECT_TRUE(threads_in(home, mine).contains(record_text(*stopped, "nativeSessionId")))
      << json::marshal(*stopped);
}

}  // namespace
