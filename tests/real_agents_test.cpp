// The real Agents in the daemon's sessions: each Agent from npm runs in a
// session host as the daemon starts it, in this test's network namespace
// and HOME, against the fake model API. What a user relies on is checked on
// the real program: the record binds the Agent's own conversation with its
// title, a stop and a resume by native id reopen the same conversation (its
// store file grows, no second one appears), the recovery index lists it
// with its folder, tavrin never writes the Agent's store, and Ctrl-C twice
// ends the session "exited".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/real_agents.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using tavrin::testing::FakeModelApi;
using tavrin::testing::hash_files;
using tavrin::testing::RealAgent;
using tavrin::testing::RealAgentHome;
using tavrin::testing::real_agent_store_files;
using tavrin::testing::slurp;

constexpr auto ready_text = tavrin::testing::real_agent_ready_text;
constexpr auto text_of = tavrin::testing::record_text;

// What the Agent is given when the user starts it by hand.
std::vector<std::string> outside_args(RealAgent a) {
  if (a == RealAgent::kGemini) return {"--approval-mode", "auto_edit"};
  return {};
}

// Every store file of the Agent in HOME with its text, for a failure.
std::string stored_text(RealAgent a, const tavrin::testing::TempHome& home) {
  std::string out;
  for (const auto& f : real_agent_store_files(a, home)) out += "== " + f + "\n" + slurp(f) + "\n";
  return out;
}

class RealAgentSession : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentSession, BindsStopsResumesAndQuits) {
  const RealAgent agent = GetParam();
  RealAgentHome home(agent);
  const std::string dir = home.folder("project");
  ASSERT_TRUE(home.start_daemon());

  ASSERT_TRUE(home.start_ready("first", dir));
  const std::string note = dir + "/note.txt";
  ASSERT_TRUE(home.prompt("first", "Please " + std::string(FakeModelApi::kWriteFileMarker) + note +
                                       " and tell me"));
  ASSERT_TRUE(tavrin::testing::eventually("the Agent to write " + note, [&] {
    return slurp(note) == FakeModelApi::kWrittenText;
  })) << home.diagnostics("first", home.screen("first"));
  ASSERT_TRUE(home.wait_screen("first", std::string(FakeModelApi::kAnswerText)));

  // The record binds the Agent's own conversation, and the conversation is
  // in the store.
  ASSERT_TRUE(home.wait_record("first", "a confirmed native id", [](const json::Value& r) {
    return !text_of(r, "nativeSessionId").empty() && text_of(r, "nativeSessionState") == "confirmed";
  }));
  const std::string native = text_of(home.record("first"), "nativeSessionId");
  std::string store;
  for (const auto& f : real_agent_store_files(agent, home.home()))
    if (slurp(f).find(native) != std::string::npos || f.find(native) != std::string::npos) store = f;
  ASSERT_FALSE(store.empty()) << "no store file names " << native;

  // Stopped, the session keeps its conversation and takes the title the
  // Agent stored for it: Claude Code the model's title, Codex a title of its
  // own. Gemini CLI stores none, so its session keeps the default name.
  ASSERT_TRUE(home.stop_session("first"));
  auto titled = [&](const std::string& name) {
    switch (agent) {
      case RealAgent::kClaude:
        return name == FakeModelApi::kTitleText;
      case RealAgent::kCodex:
        return !name.empty() && name != "Session first";
      case RealAgent::kGemini:
        return name == "Session first";
    }
    return false;
  };
  ASSERT_TRUE(home.wait_record("first", "status stopped with the stored title",
                               [&](const json::Value& r) {
                                 return text_of(r, "status") == "stopped" &&
                                        text_of(r, "nativeSessionId") == native &&
                                        titled(text_of(r, "name"));
                               }))
      << stored_text(agent, home.home());

  // A conversation of the user's own, in the Agent run outside tavrin, is
  // what the recovery index offers; the session's own is not offered again.
  const std::string elsewhere = home.folder("elsewhere");
  auto outside = home.start_outside(elsewhere, outside_args(agent));
  ASSERT_TRUE(outside);
  ASSERT_TRUE(home.wait_screen(outside->terminal, ready_text(agent)));
  ASSERT_TRUE(home.prompt(outside->terminal, "A question from my own terminal"));
  ASSERT_TRUE(home.wait_screen(outside->terminal, std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.quit(outside->terminal, [&] {
    auto done = outside->host.child.wait_for(std::chrono::milliseconds(0));
    return done && *done;
  }));

  // With every Agent gone, what the daemon does when sessions start and
  // stop (it reads the stores again) leaves each store file as it was.
  const auto stores = real_agent_store_files(agent, home.home());
  const auto before = hash_files(stores);
  ASSERT_TRUE(home.start_idle_session("idle", dir));
  std::string own;
  ASSERT_TRUE(tavrin::testing::eventually("the recovery index to offer the outside conversation", [&] {
    for (const auto& c : home.recovery_index()) {
      if (text_of(c, "workingDirectory") == elsewhere) own = text_of(c, "nativeSessionId");
    }
    return !own.empty();
  })) << json::marshal(home.recovery_index()) << "\n" << home.diagnostics("idle", "");
  for (const auto& c : home.recovery_index()) EXPECT_NE(text_of(c, "nativeSessionId"), native);
  bool in_store = false;
  for (const auto& f : stores)
    in_store = in_store || f.find(own) != std::string::npos || slurp(f).find(own) != std::string::npos;
  EXPECT_TRUE(in_store) << own << " names no conversation in the store";
  ASSERT_TRUE(home.stop_session("idle"));
  (void)home.call({{"action", "session_list"}});
  (void)home.record("first");
  EXPECT_EQ(hash_files(real_agent_store_files(agent, home.home())), before);

  // A file of this conversation: it names the id, or (Gemini, going on in a
  // file of its own) ends in the id's first eight digits.
  auto same_conversation = [&](const std::string& f) {
    return slurp(f).find(native) != std::string::npos ||
           f.ends_with("-" + native.substr(0, 8) + ".jsonl");
  };

  // A resume by native id reopens that conversation: its file grows.
  const auto size_before = fs::file_size(store);
  ASSERT_TRUE(home.resume_ready("first", dir, native));
  ASSERT_TRUE(home.prompt("first", "One more question"));
  ASSERT_TRUE(tavrin::testing::eventually("the conversation's store to grow", [&] {
    std::error_code ec;
    if (fs::file_size(store, ec) > size_before) return true;
    // Gemini may go on in a new file of the same conversation.
    if (agent != RealAgent::kGemini) return false;
    for (const auto& f : real_agent_store_files(agent, home.home()))
      if (f != store && same_conversation(f) && slurp(f).find("One more question") != std::string::npos)
        return true;
    return false;
  })) << home.diagnostics("first", home.screen("first"));
  // The resumed turn went into this conversation, not a second one (Gemini
  // may carry a resumed chat on in a file of its own, and leaves a file of
  // its own start beside it).
  for (const auto& f : real_agent_store_files(agent, home.home())) {
    if (std::find(stores.begin(), stores.end(), f) != stores.end()) continue;
    EXPECT_TRUE(slurp(f).find("One more question") == std::string::npos || same_conversation(f))
        << "the resumed turn went into another conversation: " << f;
  }
  ASSERT_TRUE(home.wait_record("first", "the resumed native id", [&](const json::Value& r) {
    return text_of(r, "nativeSessionId") == native;
  }));

  // Ctrl-C twice quits the Agent; the session ends "exited".
  ASSERT_TRUE(home.wait_screen("first", std::string(FakeModelApi::kAnswerText)));
  auto host = home.host("first");
  ASSERT_TRUE(host);
  ASSERT_TRUE(home.quit(*host, [&] { return text_of(home.record("first"), "status") == "exited"; }));
}

// The Agent's store files whose text holds `text`.
std::vector<std::string> files_holding(RealAgent a, const tavrin::testing::TempHome& home,
                                       const std::string& text) {
  std::vector<std::string> out;
  for (const auto& f : real_agent_store_files(a, home))
    if (slurp(f).find(text) != std::string::npos) out.push_back(f);
  return out;
}

// Stop as the desktop's Stop does it, with the user's own Agent working in
// the same folder, started before the session or after it (for Codex: the
// one that owns the shared server comes first), and the session's Agent
// in a turn or with a prompt typed and not sent. The Agent is let quit the
// way it quits for the user, so a conversation the daemon could not yet
// tell apart is named at the end by the Agent itself (Codex prints it); the
// stopped record then holds the session's own conversation, never the
// user's, and a resume by that id goes on in it. Gemini CLI runs only with the user's first: one that
// starts deletes the chat of another in the same folder that has had no
// turn yet, whoever started it.
enum class Doing { kTurn, kDraft };  // kTurn: its model has not answered
struct StopCase {
  RealAgent agent;
  bool users_first;
  Doing doing;
};

class RealAgentStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(RealAgentStop, AStoppedSessionResumesItsOwnConversation) {
  const auto [agent, users_first, doing] = GetParam();
  RealAgentHome home(agent);
  const std::string dir = home.folder("project");
  ASSERT_TRUE(home.start_daemon());

  // The user's Agent has its turn before the session's, so that the
  // session's conversation is not yet told apart when it is stopped.
  const std::string mine = "A question from the session", users = "A question from my own terminal";
  std::optional<RealAgentHome::Outside> outside;
  auto users_turn = [&] {
    outside = home.start_outside(dir, outside_args(agent));
    return outside && home.wait_screen(outside->terminal, ready_text(agent)) &&
           home.prompt(outside->terminal, users) &&
           home.wait_screen(outside->terminal, std::string(FakeModelApi::kAnswerText));
  };
  if (users_first) {
    ASSERT_TRUE(users_turn());
  }
  ASSERT_TRUE(home.start_ready("s", dir));
  if (!users_first) {
    ASSERT_TRUE(users_turn());
  }
  ASSERT_TRUE(home.prompt("s", mine));
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(tavrin::testing::eventually("both conversations in the store", [&] {
    return files_holding(agent, home.home(), mine).size() == 1 &&
           files_holding(agent, home.home(), users).size() == 1;
  })) << stored_text(agent, home.home());
  const std::string store = files_holding(agent, home.home(), mine)[0];
  if (doing == Doing::kTurn) {
    home.api().hang();
    ASSERT_TRUE(home.prompt("s", "A question left unanswered"));
  } else if (doing == Doing::kDraft) {
    ASSERT_TRUE(home.type("s", "A question not sent"));
    ASSERT_TRUE(home.wait_screen("s", "A question not sent"));
  }

  auto stopped = home.stop_session("s");
  ASSERT_TRUE(stopped);
  home.api().serve_agents();
  const std::string native = text_of(*stopped, "nativeSessionId");
  EXPECT_EQ(text_of(*stopped, "status"), "stopped");
  EXPECT_EQ(text_of(*stopped, "nativeSessionState"), "confirmed") << json::marshal(*stopped);
  ASSERT_FALSE(native.empty()) << json::marshal(*stopped) << "\n" << home.diagnostics("s", "");
  // The session's own conversation: its file is named by the id or holds it.
  ASSERT_TRUE(store.find(native) != std::string::npos ||
              store.ends_with("-" + native.substr(0, 8) + ".jsonl") ||
              slurp(store).find(native) != std::string::npos)
      << native << " is not the conversation in " << store;

  ASSERT_TRUE(home.resume_ready("s", dir, native));
  ASSERT_TRUE(home.prompt("s", "One more question"));
  ASSERT_TRUE(tavrin::testing::eventually("the session's conversation to go on", [&] {
    if (slurp(store).find("One more question") != std::string::npos) return true;
    // Gemini may go on in a new file of the same conversation.
    for (const auto& f : files_holding(agent, home.home(), "One more question"))
      if (agent == RealAgent::kGemini && f.ends_with("-" + native.substr(0, 8) + ".jsonl"))
        return true;
    return false;
  })) << home.diagnostics("s", home.screen("s")) << stored_text(agent, home.home());
  const auto users_files = files_holding(agent, home.home(), users);
  EXPECT_EQ(users_files.size(), 1u) << stored_text(agent, home.home());
  for (const auto& f : users_files)
    EXPECT_EQ(slurp(f).find("One more question"), std::string::npos)
        << "the resumed turn went into the user's conversation: " << f;
}

INSTANTIATE_TEST_SUITE_P(
    Agents, RealAgentStop,
    ::testing::Values(StopCase{RealAgent::kClaude, true, Doing::kTurn},
                      StopCase{RealAgent::kGemini, true, Doing::kTurn},
                      StopCase{RealAgent::kCodex, true, Doing::kDraft},
                      StopCase{RealAgent::kCodex, false, Doing::kTurn}),
    [](const auto& info) {
      std::string name = tavrin::testing::real_agent_id(info.param.agent);
      return name.substr(0, name.find('-')) + (info.param.users_first ? "UsersFirst" : "SessionFirst") +
             (info.param.doing == Doing::kTurn ? "InATurn" : "WithADraft");
    });

// The Agent's requests through the daemon's shared router on
// 127.0.0.1:60011: the first provider answers 500, the router fails over
// to the second, and what reaches the upstream is the Agent's own request,
// its own headers with the provider's key.
class RealAgentRouter : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentRouter, RequestsReachTheUpstreamWithTheAgentsHeadersAndFailOver) {
  const RealAgent agent = GetParam();
  const std::string id = tavrin::testing::real_agent_id(agent);
  auto failing = FakeModelApi::start();
  ASSERT_TRUE(failing);
  (*failing)->fail_with(500);
  RealAgentHome home(agent, "http://127.0.0.1:60011/agents/" + id);
  const std::string dir = home.folder("project");
  ASSERT_TRUE(home.start_daemon());

  struct Wire {
    const char* protocol;
    const char* base;
    const char* agent_header;
    const char* agent_value;
    const char* key_header;
    std::string key_value;
  };
  const Wire wire = agent == RealAgent::kClaude
                        ? Wire{"anthropic-messages", "", "User-Agent", "claude-cli/", "x-api-key", "sk-second"}
                    : agent == RealAgent::kCodex
                        ? Wire{"openai-responses", "/v1", "originator", "codex-tui", "Authorization",
                               "Bearer sk-second"}
                        : Wire{"gemini-generate-content", "", "User-Agent", "GeminiCLI", "x-goog-api-key",
                               "sk-second"};
  auto provider = [&](const char* name, const FakeModelApi& api, int priority) {
    return json::Value{{"id", name},   {"name", name},
                       {"protocol", wire.protocol}, {"baseUrl", api.url(wire.base)},
                       {"apiKey", std::string("sk-") + name}, {"enabled", true},
                       {"priority", priority}, {"models", {"fake-upstream-model"}},
                       {"mappings",
                        {{{"kind", "model"}, {"matchType", "glob"}, {"id", "all"}, {"source", "*"},
                          {"target", "fake-upstream-model"}, {"priority", 0}}}}};
  };
  const json::Value config = {
      {"providers", {provider("first", **failing, 0), provider("second", home.api(), 1)}}};
  auto ensured = home.call({{"action", "agent_proxy_ensure"}, {"agentId", id}, {"proxy", config}});
  ASSERT_TRUE(ensured && (*ensured)["ok"] == true) << (ensured ? json::marshal(*ensured) : "no answer");

  ASSERT_TRUE(home.start_ready("routed", dir));
  ASSERT_TRUE(home.prompt("routed", "A question through the router"));
  ASSERT_TRUE(home.wait_screen("routed", std::string(FakeModelApi::kAnswerText)));

  EXPECT_GT((*failing)->request_count(), 0u) << "the failing provider was never tried";
  int turns = 0;
  for (const auto& r : home.api().requests()) {
    if (r.body.find("A question through the router") == std::string::npos) continue;
    ++turns;
    EXPECT_TRUE(r.header(wire.agent_header).value_or("").starts_with(wire.agent_value))
        << wire.agent_header << ": " << r.header(wire.agent_header).value_or("");
    // The provider's key (Gemini's goes as the `key` query parameter).
    EXPECT_TRUE(r.header(wire.key_header).value_or("") == wire.key_value ||
                (agent == RealAgent::kGemini && r.query.find("key=sk-second") != std::string::npos))
        << wire.key_header << ": " << r.header(wire.key_header).value_or("") << " query: " << r.query;
  }
  EXPECT_GT(turns, 0) << "no request of the prompt reached the upstream";
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentRouter,
                         ::testing::Values(RealAgent::kClaude, RealAgent::kCodex, RealAgent::kGemini),
                         [](const auto& info) {
                           std::string name = tavrin::testing::real_agent_id(info.param);
                           return name.substr(0, name.find('-'));
                         });

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentSession,
                         ::testing::Values(RealAgent::kClaude, RealAgent::kCodex, RealAgent::kGemini),
                         [](const auto& info) {
                           std::string name = tavrin::testing::real_agent_id(info.param);
                           return name.substr(0, name.find('-'));
                         });

}  // namespace
