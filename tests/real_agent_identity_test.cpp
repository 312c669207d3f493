// Native identity on the real Agents: a Codex that fails at start ends
// without a native id though its output carries an id, a link to nothing in
// Gemini CLI's store hides no conversation, a running Claude Code or Gemini
// CLI session reads resumable once its conversation is in the Agent's
// store, before any stop; and sessions beside each other in one folder
// (two of the daemon's, or one beside the user's own Agent) bind each to
// its own conversation.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/real_agents.h"

namespace {

namespace json = tavrin::base::json;
using tavrin::testing::FakeModelApi;
using tavrin::testing::RealAgent;
using tavrin::testing::RealAgentHome;

std::string text_of(const json::Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

// Codex whose shared server cannot start (a file where its control socket's
// directory belongs) prints the server's paths and log and exits. Its home
// lies in a folder named by an id, as app containers are, so the output
// carries an id that names no conversation.
TEST(RealAgentIdentity, ACodexThatFailsAtStartEndsWithoutANativeId) {
  RealAgentHome home(RealAgent::kCodex);
  const std::string dir = home.folder("project");
  const std::string container = tavrin::testing::random_native_id();
  const std::string codex_home = home.home().home() + "/containers/" + container + "/codex";
  std::filesystem::create_directories(codex_home);
  std::filesystem::copy_file(home.home().home() + "/.codex/config.toml",
                             codex_home + "/config.toml");
  tavrin::testing::put_file(codex_home + "/app-server-control", "");
  ASSERT_TRUE(home.start_daemon());

  json::Value spec = home.spec("broken", dir, "", false);
  spec["env"]["CODEX_HOME"] = codex_home;
  ASSERT_TRUE(home.send_start(spec));
  ASSERT_TRUE(home.wait_record("broken", "the failed start to end", [](const json::Value& r) {
    return text_of(r, "status") != "running";
  }));
  // The end's refresh has run once the next start's has.
  ASSERT_TRUE(home.start_idle_session("probe", dir));
  ASSERT_TRUE(home.wait_record("probe", "the refresh after the end", [](const json::Value& r) {
    return text_of(r, "resumabilityState") == "not-resumable";
  }));
  const json::Value r = home.record("broken");
  EXPECT_EQ(text_of(r, "candidateNativeSessionId"), container) << json::marshal(r);
  EXPECT_EQ(text_of(r, "nativeSessionId"), "") << json::marshal(r);
  EXPECT_EQ(text_of(r, "nativeSessionState"), "unavailable");
  EXPECT_EQ(text_of(r, "resumabilityState"), "not-resumable");
  ASSERT_TRUE(home.stop_session("probe"));
}

// A chat link to nothing in Gemini CLI's store (here in a project of its
// own) hides none of the conversations the real Gemini CLI writes: one
// that the user has in a terminal of their own is offered for recovery.
TEST(RealAgentIdentity, AGeminiChatLinkToNothingHidesNoConversation) {
  RealAgentHome home(RealAgent::kGemini);
  const std::string dir = home.folder("project"), elsewhere = home.folder("elsewhere");
  const std::string old = home.home().home() + "/.gemini/tmp/old-project";
  tavrin::testing::put_file(old + "/.project_root", "/srv/old-project");
  std::filesystem::create_directories(old + "/chats");
  std::filesystem::create_symlink(old + "/gone.jsonl",
                                  old + "/chats/session-2026-01-05T10-00-5b0c1d2e.jsonl");
  ASSERT_TRUE(home.start_daemon());

  auto outside = home.start_outside(elsewhere, {"--approval-mode", "auto_edit"});
  ASSERT_TRUE(outside);
  ASSERT_TRUE(home.wait_screen(outside->terminal, "Type your message"));
  ASSERT_TRUE(home.prompt(outside->terminal, "A question from my own terminal"));
  ASSERT_TRUE(home.wait_screen(outside->terminal, std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.type(outside->terminal, "\x03"));
  ASSERT_TRUE(home.type(outside->terminal, "\x03"));
  auto quit = outside->host.child.wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(quit && *quit) << home.screen(outside->terminal);

  // A session's start makes the daemon read the stores again.
  ASSERT_TRUE(home.start_idle_session("idle", dir));
  ASSERT_TRUE(tavrin::testing::eventually("the recovery index to offer the conversation",
                                          [&] {
                                            for (const auto& c : home.recovery_index())
                                              if (text_of(c, "workingDirectory") == elsewhere &&
                                                  !text_of(c, "nativeSessionId").empty())
                                                return true;
                                            return false;
                                          }))
      << json::marshal(home.recovery_index()) << "\n"
      << home.diagnostics("idle", "");
  ASSERT_TRUE(home.stop_session("idle"));
}

class RealAgentResumable : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentResumable, ARunningSessionIsResumableOnceItsConversationIsStored) {
  const RealAgent agent = GetParam();
  RealAgentHome home(agent);
  const std::string dir = home.folder("project");
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_session("s", dir));
  ASSERT_TRUE(
      home.wait_screen("s", agent == RealAgent::kClaude ? "Claude Code v" : "Type your message"));
  ASSERT_TRUE(home.prompt("s", "Just say something"));
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.wait_record("s", "running and resumable", [](const json::Value& r) {
    return text_of(r, "status") == "running" && text_of(r, "resumabilityState") == "resumable" &&
           text_of(r, "nativeSessionState") == "confirmed";
  }));
  ASSERT_TRUE(home.type("s", "\x03"));
  ASSERT_TRUE(home.type("s", "\x03"));
  ASSERT_TRUE(home.wait_record("s", "status exited", [](const json::Value& r) {
    return text_of(r, "status") == "exited" && text_of(r, "resumabilityState") == "resumable";
  }));
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentResumable,
                         ::testing::Values(RealAgent::kClaude, RealAgent::kGemini),
                         tavrin::testing::real_agent_test_name);

// ---- Sessions beside each other in one folder ----

using tavrin::testing::real_agent_conversations_with;
using tavrin::testing::real_agent_ready_text;

// The gap between two sessions' starts and between their Enters: two users'
// keys a second apart, not a wait for anything.
void a_second_later() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

std::string store_dump(const RealAgentHome& home) {
  return tavrin::testing::real_agent_store_text(home.agent(), home.home());
}

std::string native_of(const RealAgentHome& home, const std::string& id) {
  return text_of(home.record(id), "nativeSessionId");
}

// How many store files hold `text`.
std::size_t files_with(const RealAgentHome& home, std::string_view text) {
  std::size_t n = 0;
  for (const auto& f : tavrin::testing::real_agent_store_files(home.agent(), home.home()))
    n += tavrin::testing::slurp(f).find(text) != std::string::npos;
  return n;
}

// The same words typed into sessions "a" and "b", Enter pressed in "a" and
// a second later in "b", until `files` store files hold them (an Enter
// while an Agent still starts is lost; a bare Enter then sends the line).
void same_words_in_both(const RealAgentHome& home, const std::string& words, std::size_t files) {
  ASSERT_TRUE(home.type("a", words));
  ASSERT_TRUE(home.type("b", words));
  ASSERT_TRUE(home.wait_screen("a", words.substr(0, 20)));
  ASSERT_TRUE(home.wait_screen("b", words.substr(0, 20)));
  // Both loaded first: Codex's shared server, still starting, stores the
  // words of both at one moment, which tells neither apart.
  for (const char* id : {"a", "b"}) {
    const auto t = home.host(id);
    ASSERT_TRUE(t) << "session " << id << " has no host";
    home.wait_loaded(*t);
  }
  for (int attempt = 0; attempt < 6; ++attempt) {
    ASSERT_TRUE(home.type("a", "\r"));
    a_second_later();
    ASSERT_TRUE(home.type("b", "\r"));
    if (tavrin::testing::eventually("the Agents to store the words",
                                    [&] { return files_with(home, words) >= files; },
                                    std::chrono::seconds(10)))
      return;
  }
  FAIL() << "the words are not stored in " << files << " files\n" << store_dump(home);
}

// Gemini CLI, as it starts, deletes the folder's chats that hold no prompt
// yet: the other session's, begun a second before. That chat's first
// prompt then goes into a file without the chat's head, which Gemini CLI
// can no longer resume or list. The test is of how the sessions bind, not
// of that cleanup, so it is turned off.
void keep_other_chats(const RealAgentHome& home) {
  const std::string path = home.home().home() + "/.gemini/settings.json";
  auto settings = json::decode_all(tavrin::testing::slurp(path));
  ASSERT_TRUE(settings && settings->is_object()) << path;
  (*settings)["general"]["sessionRetention"] = {{"enabled", false}};
  tavrin::testing::put_file(path, json::marshal(*settings));
}

// Two sessions of one folder started a second apart, the same first prompt
// in each: both bind, each to its own conversation. Then one starts a new
// conversation and the same words go into both again: it follows, and the
// other, settled in its own conversation, stays. A host killed then leaves
// its record in its conversation, which is not offered for recovery as a
// stranger's.
class RealAgentTwoSessions : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentTwoSessions, TheSameWordsInTwoSessionsOfOneFolderBindEachToItsOwn) {
  const RealAgent agent = GetParam();
  RealAgentHome home(agent);
  const std::string dir = home.folder("project");
  if (agent == RealAgent::kGemini) {
    ASSERT_NO_FATAL_FAILURE(keep_other_chats(home));
  }
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_session("a", dir));
  a_second_later();
  ASSERT_TRUE(home.start_session("b", dir));
  ASSERT_TRUE(home.wait_screen("a", real_agent_ready_text(agent)));
  ASSERT_TRUE(home.wait_screen("b", real_agent_ready_text(agent)));

  same_words_in_both(home, "One prompt for both zqlime", 2);
  // Whether a store file that holds `words` is conversation `id`'s: it
  // names the id, or (Gemini CLI, whose file a second start in the folder
  // may cut to its messages) its name ends with the id's first part.
  auto holds = [&](const std::string& id, const std::string& words) {
    if (id.empty()) return false;
    for (const auto& f : tavrin::testing::real_agent_store_files(agent, home.home())) {
      if (tavrin::testing::slurp(f).find(words) == std::string::npos) continue;
      if (tavrin::testing::real_agent_conversation_of(agent, f) == id ||
          (agent == RealAgent::kGemini &&
           std::filesystem::path(f).stem().string().ends_with(id.substr(0, 8))))
        return true;
    }
    return false;
  };
  auto bound_apart = [&](const std::string& words) {
    return [&, words](const json::Value&) {
      const json::Value a = home.record("a"), b = home.record("b");
      const std::string na = text_of(a, "nativeSessionId"), nb = text_of(b, "nativeSessionId");
      return na != nb && holds(na, words) && holds(nb, words) &&
             text_of(a, "nativeSessionState") == "confirmed" &&
             text_of(b, "nativeSessionState") == "confirmed" &&
             text_of(a, "resumabilityState") == "resumable" &&
             text_of(b, "resumabilityState") == "resumable";
    };
  };
  ASSERT_TRUE(home.wait_record("a", "both bound, each to its own", bound_apart("zqlime")))
      << json::marshal(home.record("b")) << "\n"
      << store_dump(home);
  const std::string first_a = native_of(home, "a"), first_b = native_of(home, "b");

  ASSERT_TRUE(home.new_conversation("a"));
  same_words_in_both(home, "The same words again zqpear", 2);
  ASSERT_TRUE(home.wait_record("a", "a in its new conversation, b still in its own",
                               [&](const json::Value& r) {
                                 return bound_apart("zqpear")(r) &&
                                        text_of(r, "nativeSessionId") != first_a &&
                                        native_of(home, "b") == first_b;
                               }))
      << json::marshal(home.record("b")) << "\n"
      << store_dump(home);
  const std::string second_a = native_of(home, "a");

  // The host of "b" is killed: its record stays in its conversation.
  const json::Value b = home.record("b");
  ASSERT_TRUE(b.contains("pid") && b["pid"].is_number());
  ASSERT_EQ(::kill(static_cast<pid_t>(b["pid"].get<std::int64_t>()), SIGKILL), 0);
  ASSERT_TRUE(home.wait_record("b", "ended in its own conversation", [&](const json::Value& r) {
    return text_of(r, "status") != "running" && text_of(r, "status") != "starting" &&
           text_of(r, "nativeSessionId") == first_b &&
           text_of(r, "nativeSessionState") == "confirmed" &&
           text_of(r, "resumabilityState") == "resumable";
  })) << tavrin::testing::slurp(home.daemon_log());
  ASSERT_TRUE(home.stop_session("a"));
  ASSERT_TRUE(home.wait_record("a", "stopped in its new conversation", [&](const json::Value& r) {
    return text_of(r, "status") == "stopped" && text_of(r, "nativeSessionId") == second_a;
  }));
  // The one "a" left is offered (Gemini CLI's cut file names no
  // conversation); those the records hold are not.
  ASSERT_TRUE(tavrin::testing::eventually("the recovery index to offer a's first conversation", [&] {
    bool left = agent == RealAgent::kGemini;
    for (const auto& c : home.recovery_index()) {
      const std::string id = text_of(c, "nativeSessionId");
      if (id == first_b || id == second_a) return false;
      left = left || id == first_a;
    }
    return left;
  })) << json::marshal(home.recovery_index()) << "\n"
      << store_dump(home);
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentTwoSessions,
                         ::testing::Values(RealAgent::kClaude, RealAgent::kCodex, RealAgent::kGemini),
                         tavrin::testing::real_agent_test_name);

// A slash command in a session while the user's own Agent, in a terminal
// of their own in the same folder, takes a prompt at that moment: the
// session's record stays in its conversation, while running and after
// Stop.
class RealAgentSlashBesideOwnAgent : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentSlashBesideOwnAgent, TheSessionStaysInItsConversation) {
  const RealAgent agent = GetParam();
  RealAgentHome home(agent);
  const std::string dir = home.folder("project");
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_ready("s", dir));
  ASSERT_TRUE(home.prompt("s", "The session's own topic zqkiwi"));
  ASSERT_TRUE(home.wait_record("s", "bound", [&](const json::Value& r) {
    const auto held = real_agent_conversations_with(agent, home.home(), "zqkiwi");
    return held.size() == 1 && held.contains(text_of(r, "nativeSessionId")) &&
           text_of(r, "resumabilityState") == "resumable";
  }));
  const std::string own = native_of(home, "s");
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));

  std::vector<std::string> args;
  if (agent == RealAgent::kGemini) args = {"--approval-mode", "auto_edit"};
  auto outside = home.start_outside(dir, args);
  ASSERT_TRUE(outside);
  ASSERT_TRUE(home.wait_screen(outside->terminal, real_agent_ready_text(agent)));
  const std::string theirs = "A prompt in my own terminal zqquince";
  ASSERT_TRUE(home.type(outside->terminal, theirs));
  ASSERT_TRUE(home.wait_screen(outside->terminal, "my own terminal"));
  const std::string command = agent == RealAgent::kCodex ? "/status" : "/help";
  ASSERT_TRUE(home.type("s", command));
  ASSERT_TRUE(home.wait_screen("s", command));
  // The Enters at the same moment.
  ASSERT_TRUE(home.type("s", "\r"));
  ASSERT_TRUE(home.submit(outside->terminal, "zqquince"));
  ASSERT_TRUE(tavrin::testing::eventually("the user's own Agent to store its prompt", [&] {
    const auto held = real_agent_conversations_with(agent, home.home(), "zqquince");
    return held.size() == 1 && !held.contains(own);
  }));
  // A move, were there one, would come a moment after the store's write.
  EXPECT_FALSE(tavrin::testing::eventually("the record to move", [&] {
    return native_of(home, "s") != own;
  }, std::chrono::seconds(5))) << tavrin::testing::slurp(home.daemon_log());
  ASSERT_TRUE(home.type("s", "\x1b"));
  ASSERT_TRUE(home.stop_session("s"));
  ASSERT_TRUE(home.wait_record("s", "stopped in its own conversation", [&](const json::Value& r) {
    return text_of(r, "status") == "stopped" && text_of(r, "nativeSessionId") == own;
  })) << tavrin::testing::slurp(home.daemon_log());
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentSlashBesideOwnAgent,
                         ::testing::Values(RealAgent::kClaude, RealAgent::kCodex, RealAgent::kGemini),
                         tavrin::testing::real_agent_test_name);

}  // namespace
