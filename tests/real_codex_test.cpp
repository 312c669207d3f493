// Real Codex in the daemon's sessions, where every Codex of a home is a
// client of one shared `codex app-server` that writes every rollout: the
// first Codex started it, and it outlives that Codex. A session binds the
// thread its own Codex created, whoever holds the rollout, and never a
// thread of another Codex, in tavrin or in the user's own terminal; and
// watching the app-server never changes what Codex says upstream.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/real_agents.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using tavrin::testing::FakeModelApi;
using tavrin::testing::RealAgent;
using tavrin::testing::RealAgentHome;
using tavrin::testing::slurp;

constexpr std::string_view kReady = "OpenAI Codex";

std::string text_of(const json::Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

// The threads whose rollout names `dir` as their folder.
std::set<std::string> threads_in(const RealAgentHome& home, const std::string& dir) {
  std::set<std::string> out;
  for (const auto& f : tavrin::testing::real_agent_store_files(RealAgent::kCodex, home.home())) {
    const std::string text = slurp(f);
    auto meta = json::decode(text.substr(0, text.find('\n')));
    if (!meta || !meta->value.is_object() || !meta->value.contains("payload")) continue;
    const json::Value& p = meta->value["payload"];
    if (text_of(p, "cwd") == dir && !text_of(p, "id").empty()) out.insert(text_of(p, "id"));
  }
  return out;
}

// A prompt that Codex answers; each distinct, so that prompt() can see it
// reach the API.
std::string ask(const std::string& who) { return "Question from " + who; }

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
      return text_of(r, "nativeSessionState") == "confirmed" && own.size() == 1 &&
             own.contains(text_of(r, "nativeSessionId"));
    }));
  }

  // A session in the folder of the user's Codex, started a moment after
  // it: the user's thread is never taken; while both are clients of that
  // folder neither thread can be told to be the session's.
  ASSERT_TRUE(home.prompt(outside->terminal, ask("the user")));
  ASSERT_TRUE(tavrin::testing::eventually("the user's rollout", [&] {
    return threads_in(home, mine).size() == 1;
  }));
  const std::string users = *threads_in(home, mine).begin();
  ASSERT_TRUE(home.start_session("three", mine));
  ASSERT_TRUE(home.wait_screen("three", kReady));
  ASSERT_TRUE(home.prompt("three", ask("three")));
  ASSERT_TRUE(home.prompt(outside->terminal, ask("the user again")));
  EXPECT_NE(text_of(home.record("three"), "nativeSessionId"), users);
  ASSERT_TRUE(home.quit(outside->terminal, [&] {
    auto done = outside->host.child.wait_for(std::chrono::milliseconds(0));
    return done && *done;
  }));
  // Quitting tells the session its own thread (Codex prints how to resume it).
  auto three = home.host("three");
  ASSERT_TRUE(three);
  ASSERT_TRUE(home.quit(*three, [&] { return text_of(home.record("three"), "status") == "exited"; }));
  const json::Value ended = home.record("three");
  EXPECT_NE(text_of(ended, "nativeSessionId"), users) << "bound the user's thread";
  EXPECT_TRUE(threads_in(home, mine).contains(text_of(ended, "nativeSessionId")))
      << json::marshal(ended);

  // A session after a stop, in the same folder, once its Codex is gone.
  ASSERT_TRUE(home.stop_session("one"));
  const std::string first = text_of(home.record("one"), "nativeSessionId");
  ASSERT_TRUE(home.start_session("four", b));
  ASSERT_TRUE(home.wait_screen("four", kReady));
  ASSERT_TRUE(home.prompt("four", ask("four")));
  ASSERT_TRUE(home.wait_record("four", "a new thread of its own", [&](const json::Value& r) {
    const auto own = threads_in(home, b);
    return text_of(r, "nativeSessionState") == "confirmed" && own.size() == 2 &&
           own.contains(text_of(r, "nativeSessionId")) && text_of(r, "nativeSessionId") != first;
  }));
}

// The session's Codex is the first of the home, so the app-server runs in
// the session's own tree, and it writes (and logs) the threads of every
// client: the user's Codex in the same folder, started after it, never
// gives the session its thread; the session learns its own when it quits.
TEST(RealCodex, ASessionOwningTheAppServerNeverTakesAnotherClientsThread) {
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
  ASSERT_TRUE(tavrin::testing::eventually("the session's rollout", [&] {
    return threads_in(home, dir).size() == 2;
  }));
  EXPECT_TRUE(tavrin::testing::stays_false_for(std::chrono::seconds(5), "a binding beside the user's Codex", [&] {
    return !text_of(home.record("one"), "nativeSessionId").empty();
  })) << json::marshal(home.record("one"));
  ASSERT_TRUE(home.quit(outside->terminal, [&] {
    auto done = outside->host.child.wait_for(std::chrono::milliseconds(0));
    return done && *done;
  }));
  auto one = home.host("one");
  ASSERT_TRUE(one);
  ASSERT_TRUE(home.quit(*one, [&] { return text_of(home.record("one"), "status") == "exited"; }));
  const json::Value ended = home.record("one");
  EXPECT_NE(text_of(ended, "nativeSessionId"), users) << "bound the user's thread";
  EXPECT_TRUE(threads_in(home, dir).contains(text_of(ended, "nativeSessionId"))) << json::marshal(ended);
}

// Every request Codex sends upstream carries Codex's own name, whether the
// app-server was started by a session's Codex (which the daemon watches
// from the start) or not, and in the user's own Codex as well.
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
    EXPECT_EQ(text_of(meta->value["payload"], "originator"), "codex-tui") << f;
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
    return text_of(r, "nativeSessionState") == "confirmed" && own.size() == 1 &&
           own.contains(text_of(r, "nativeSessionId"));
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
  EXPECT_NE(text_of(home.record("two"), "nativeSessionId"), users);
  auto stopped = home.stop_session("two");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(text_of(*stopped, "nativeSessionState"), "confirmed") << json::marshal(*stopped);
  EXPECT_NE(text_of(*stopped, "nativeSessionId"), users) << "bound the user's thread";
  EXPECT_TRUE(threads_in(home, mine).contains(text_of(*stopped, "nativeSessionId")))
      << json::marshal(*stopped);
}

}  // namespace
