// A session follows the conversation its real Agent is in now: after the
// Agent's own new-conversation command (Claude Code and Gemini CLI
// "/clear", Codex "/new") and a prompt, the record names the new
// conversation, a resume by that id reopens it, and the one left behind is
// offered for recovery; whatever keys typed the prompt; and into an older
// conversation the Agent reopens from its own picker. A folder reached
// through a link binds as well: Codex and Gemini CLI record its resolved
// path.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/real_agents.h"

namespace {

namespace json = tavrin::base::json;
using tavrin::testing::FakeModelApi;
using tavrin::testing::RealAgent;
using tavrin::testing::RealAgentHome;
using tavrin::testing::real_agent_conversations_with;
using tavrin::testing::record_text;

// The one conversation that holds `text`; "" while there is none or more.
std::string conversation_with(const RealAgentHome& home, std::string_view text) {
  const auto found = real_agent_conversations_with(home.agent(), home.home(), text);
  return found.size() == 1 ? *found.begin() : "";
}

std::string stored_text(const RealAgentHome& home) {
  return tavrin::testing::real_agent_store_text(home.agent(), home.home());
}

// Bound to the conversation that holds `prompt`, and resumable.
auto bound_to(const RealAgentHome& home, const std::string& prompt) {
  return [&home, prompt](const json::Value& r) {
    const std::string native = conversation_with(home, prompt);
    return !native.empty() && record_text(r, "nativeSessionId") == native &&
           record_text(r, "nativeSessionState") == "confirmed" &&
           record_text(r, "resumabilityState") == "resumable";
  };
}

class RealAgentNewConversation : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentNewConversation, TheRecordFollowsTheAgentIntoItsNewConversation) {
  const RealAgent agent = GetParam();
  RealAgentHome home(agent);
  const std::string dir = home.folder("project");
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_ready("s", dir));

  const std::string first_prompt = "Tell me about the first topic";
  ASSERT_TRUE(home.prompt("s", first_prompt));
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.wait_record("s", "bound to the first conversation", bound_to(home, first_prompt)));
  const std::string first = record_text(home.record("s"), "nativeSessionId");

  ASSERT_TRUE(home.new_conversation("s"));
  const std::string second_prompt = "Now on to a second topic";
  ASSERT_TRUE(home.prompt("s", second_prompt));
  ASSERT_TRUE(home.wait_record("s", "bound to the second conversation while running",
                               [&](const json::Value& r) {
                                 return record_text(r, "status") == "running" &&
                                        bound_to(home, second_prompt)(r);
                               }))
      << stored_text(home);
  const std::string second = record_text(home.record("s"), "nativeSessionId");
  ASSERT_NE(second, first);

  // Stopped, the record keeps the new conversation (Codex names each after
  // its first prompt, so the title follows too), and the old one is the
  // user's to recover.
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.stop_session("s"));
  ASSERT_TRUE(home.wait_record("s", "stopped in the second conversation", [&](const json::Value& r) {
    return record_text(r, "status") == "stopped" && record_text(r, "nativeSessionId") == second &&
           record_text(r, "resumabilityState") == "resumable" &&
           (agent != RealAgent::kCodex || record_text(r, "name") == second_prompt);
  }));
  ASSERT_TRUE(tavrin::testing::eventually("the recovery index to offer the first conversation", [&] {
    bool old = false;
    for (const auto& c : home.recovery_index()) {
      if (record_text(c, "nativeSessionId") == second) return false;
      old = old || record_text(c, "nativeSessionId") == first;
    }
    return old;
  })) << json::marshal(home.recovery_index());

  // A resume reopens the new conversation.
  ASSERT_TRUE(home.resume_ready("s", dir, second));
  const std::string third_prompt = "One more about the second topic";
  ASSERT_TRUE(home.prompt("s", third_prompt));
  ASSERT_TRUE(tavrin::testing::eventually("the resumed turn in the second conversation", [&] {
    return conversation_with(home, third_prompt) == second;
  })) << home.diagnostics("s", home.screen("s")) << stored_text(home);
  EXPECT_EQ(real_agent_conversations_with(agent, home.home(), first_prompt),
            std::set<std::string>{first});
  ASSERT_TRUE(home.wait_record("s", "still the second conversation", [&](const json::Value& r) {
    return record_text(r, "nativeSessionId") == second;
  }));
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentNewConversation,
                         ::testing::Values(RealAgent::kClaude, RealAgent::kCodex, RealAgent::kGemini),
                         tavrin::testing::real_agent_test_name);

class RealAgentLinkedFolder : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentLinkedFolder, ASessionInAFolderReachedThroughALinkBindsWhileRunning) {
  const RealAgent agent = GetParam();
  RealAgentHome home(agent);
  const std::string linked = home.linked_folder("workspace", home.folder("project"));
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_ready("s", linked));
  const std::string prompt = "A question in a linked folder";
  ASSERT_TRUE(home.prompt("s", prompt));
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.wait_record("s", "bound and resumable while running", [&](const json::Value& r) {
    return record_text(r, "status") == "running" && bound_to(home, prompt)(r);
  }));
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentLinkedFolder,
                         ::testing::Values(RealAgent::kCodex, RealAgent::kGemini),
                         tavrin::testing::real_agent_test_name);

// ---- The keys a user types a prompt with, on each Agent ----
//
// Each row shares one daemon and one Agent: before each case the Agent
// starts a new conversation with its own command, then the case types a
// prompt its way, and the record follows into the conversation that holds
// the case's marker while the session runs. The row's end stops the session
// (the record keeps the last conversation), resumes it by that id, and the
// resumed turn lands in that conversation's file.

using Terminal = RealAgentHome::Terminal;

// Types `bytes` until the screen shows `shown` (keys typed while a TUI
// redraws after a command may be lost: the line is emptied with Ctrl-U and
// typed again).
::testing::AssertionResult type_then_see(const RealAgentHome& home, const std::string& id,
                                         std::string_view bytes, std::string_view shown) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!home.type(id, (attempt > 0 ? "\x15" : "") + std::string(bytes)))
      return ::testing::AssertionFailure() << "cannot type";
    if (tavrin::testing::eventually("\"" + std::string(shown) + "\" on the screen", [&] {
          return home.screen(id).find(shown) != std::string::npos;
        }, std::chrono::seconds(10)))
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << shown << "\" never showed\n"
                                       << home.diagnostics(id, home.screen(id));
}

// Waits until the screen satisfies `pred`.
template <class Pred>
::testing::AssertionResult see(const RealAgentHome& home, const std::string& id,
                               std::string_view what, Pred&& pred) {
  std::string last;
  auto r = tavrin::testing::eventually(std::string(what), [&] {
    last = home.screen(id);
    return pred(last);
  }, std::chrono::seconds(30));
  if (!r) r << "\n" << home.diagnostics(id, last);
  return r;
}

struct KeyCase {
  const char* name;
  // Types a prompt holding `marker` its way and presses Enter until it
  // reaches the API; the stored message holds the marker.
  using Type = std::function<::testing::AssertionResult(
      const RealAgentHome&, const std::string& id, const std::string& marker)>;
  Type type;
  // Whether the case starts a new conversation first (the first case of a
  // row goes into the session's first one).
  bool fresh = true;
};

// Esc, then the prompt. (Should the Agent take Esc with the first letter as
// Alt and a key, only that letter is lost: the marker is at the end.)
::testing::AssertionResult after_esc(const RealAgentHome& home, const std::string& id,
                                     const std::string& marker) {
  if (!home.type(id, "\x1b")) return ::testing::AssertionFailure() << "cannot type";
  if (auto r = type_then_see(home, id, "after an escape " + marker, marker); !r) return r;
  return home.submit(id, marker);
}

// "@READ" and Tab once the Agent offers the file: the Agent completes its
// name in the prompt (Codex drops the "@").
::testing::AssertionResult tab_mention(const RealAgentHome& home, const std::string& id,
                                       const std::string& marker) {
  if (auto r = type_then_see(home, id, "look at @READ", "@READ"); !r) return r;
  if (auto r = see(home, id, "the file offered", [](const std::string& screen) {
        return screen.find("README-keys.md") != std::string::npos;
      });
      !r)
    return r;
  if (!home.type(id, "\t")) return ::testing::AssertionFailure() << "cannot type";
  if (auto r = see(home, id, "the mention completed", [](const std::string& screen) {
        return screen.find("@READ ") == std::string::npos && screen.find("@READ\n") == std::string::npos &&
               screen.find("README-keys.md") != std::string::npos;
      });
      !r)
    return r;
  if (auto r = type_then_see(home, id, " now " + marker, marker); !r) return r;
  if (auto r = see(home, id, "the completed name in the prompt", [&](const std::string& screen) {
        return screen.find("README-keys.md now " + marker) != std::string::npos ||
               screen.find("README-keys.md  now " + marker) != std::string::npos;
      });
      !r)
    return r;
  return home.submit(id, marker);
}

// Up recalls the prompt before (the previous case's, whose marker the
// screen then shows again), and words are added to it.
KeyCase::Type recalled(std::string previous_marker) {
  return [previous_marker](const RealAgentHome& home, const std::string& id,
                           const std::string& marker) -> ::testing::AssertionResult {
    bool shown = false;
    for (int i = 0; i < 4 && !shown; ++i) {
      if (!home.type(id, "\x1b[A")) return ::testing::AssertionFailure() << "cannot type";
      shown = tavrin::testing::eventually("the recalled prompt", [&] {
        return home.screen(id).find(previous_marker) != std::string::npos;
      }, std::chrono::seconds(4));
    }
    if (!shown)
      return ::testing::AssertionFailure() << "Up recalled nothing\n"
                                           << home.diagnostics(id, home.screen(id));
    if (auto r = type_then_see(home, id, " and " + marker, marker); !r) return r;
    return home.submit(id, marker);
  };
}

// A prompt of two lines: the first, the keys `between`, the second with the
// marker. "\" and Enter make a second line in Claude Code and Gemini CLI
// (Codex sends the first line alone); so does Alt+Enter.
KeyCase::Type two_lines(std::string first, std::string between) {
  return [first, between](const RealAgentHome& home, const std::string& id,
                          const std::string& marker) -> ::testing::AssertionResult {
    if (auto r = type_then_see(home, id, first, first.substr(0, 12)); !r) return r;
    if (!home.type(id, between)) return ::testing::AssertionFailure() << "cannot type";
    if (auto r = type_then_see(home, id, "and a second line " + marker, marker); !r) return r;
    return home.submit(id, marker);
  };
}

// Two lines pasted in one bracketed paste (an Agent may show a long paste
// as a placeholder).
::testing::AssertionResult pasted(const RealAgentHome& home, const std::string& id,
                                  const std::string& marker) {
  if (!home.type(id, "\x1b[200~pasted words " + marker + "\nand their second line\x1b[201~"))
    return ::testing::AssertionFailure() << "cannot type";
  if (auto r = see(home, id, "the paste", [&](const std::string& screen) {
        return screen.find(marker) != std::string::npos ||
               screen.find("Pasted text") != std::string::npos;
      });
      !r)
    return r;
  return home.submit(id, marker);
}

// Stopped, the record keeps `native`; resumed by that id, the next turn
// (holding `words`) lands in that conversation's file.
void stops_and_resumes_in(RealAgentHome& home, const std::string& dir, const std::string& native,
                          const std::string& words) {
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.stop_session("s"));
  ASSERT_TRUE(home.wait_record("s", "stopped in its conversation", [&](const json::Value& r) {
    return record_text(r, "status") == "stopped" && record_text(r, "nativeSessionId") == native &&
           record_text(r, "resumabilityState") == "resumable";
  }));
  ASSERT_TRUE(home.resume_ready("s", dir, native));
  ASSERT_TRUE(home.prompt("s", words));
  ASSERT_TRUE(tavrin::testing::eventually("the resumed turn in its conversation", [&] {
    return conversation_with(home, words) == native;
  })) << home.diagnostics("s", home.screen("s")) << stored_text(home);
}

void run_key_row(RealAgent agent, const std::vector<std::pair<std::string, KeyCase>>& row) {
  RealAgentHome home(agent);
  const std::string dir = home.folder("project");
  tavrin::testing::put_file(dir + "/README-keys.md", "# notes\n");
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_ready("s", dir));

  std::string last;  // the conversation of the last case that followed
  for (const auto& [marker, c] : row) {
    SCOPED_TRACE(c.name);
    if (c.fresh) {
      ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
      ASSERT_TRUE(home.new_conversation("s"));
    }
    ASSERT_TRUE(c.type(home, "s", marker));
    const bool followed = home.wait_record(
        "s", std::string("bound to the conversation of ") + c.name + " while running",
        [&](const json::Value& r) {
          return record_text(r, "status") == "running" && bound_to(home, marker)(r);
        },
        std::chrono::seconds(40));
    EXPECT_TRUE(followed) << "case: " << c.name << "\n"
                          << json::marshal(home.record("s")) << "\n"
                          << tavrin::testing::slurp(home.daemon_log()) << stored_text(home);
    if (followed) last = conversation_with(home, marker);
  }
  ASSERT_FALSE(last.empty());
  stops_and_resumes_in(home, dir, last, "Resumed after the keys");
}

class RealAgentKeys : public ::testing::TestWithParam<RealAgent> {};

// Esc before the first prompt and after a new conversation's command, a
// mention completed with Tab, a prompt recalled with Up.
TEST_P(RealAgentKeys, EditingKeysFollowedIntoEachConversation) {
  run_key_row(GetParam(), {{"zqkiwi-first", {"Esc, then the first prompt", after_esc, false}},
                           {"zqkiwi-esc", {"a new conversation, Esc, a prompt", after_esc}},
                           {"zqkiwi-tab", {"a Tab-completed mention", tab_mention}},
                           {"zqkiwi-up", {"a prompt recalled with Up", recalled("zqkiwi-tab")}}});
}

// A prompt of two lines by "\" and Enter, by Alt+Enter, and pasted.
TEST_P(RealAgentKeys, PromptsOfTwoLinesFollowedIntoEachConversation) {
  run_key_row(GetParam(), {{"zqplum-first", {"a first prompt", [](const RealAgentHome& home,
                                                                const std::string& id,
                                                                const std::string& marker) {
                             return home.prompt(id, "A first prompt " + marker);
                           }, false}},
                           {"zqplum-bs", {"\\ and Enter between two lines",
                                          two_lines("a first line\\", "\r")}},
                           {"zqplum-alt", {"Alt+Enter between two lines",
                                           two_lines("one line", "\x1b\r")}},
                           {"zqplum-paste", {"a bracketed paste of two lines", pasted}}});
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentKeys,
                         ::testing::Values(RealAgent::kClaude, RealAgent::kCodex, RealAgent::kGemini),
                         tavrin::testing::real_agent_test_name);

// ---- /resume inside the running Agent ----
//
// The Agent reopens, from its own picker, an older conversation that no
// record holds (the one the record left when the Agent started a new one);
// the record follows while running and after Stop, and a resume grows the
// file it names. Codex's is moved into a folder of a day long past, as a
// thread begun weeks ago lies, and Codex's own database told so.

// Moves the rollout of `conversation` into sessions/2026/10/02 and tells
// Codex's state database, as a rollout of that day would lie.
void move_rollout_to_an_old_day(const RealAgentHome& home, const std::string& conversation) {
  namespace fs = std::filesystem;
  std::string from;
  for (const auto& f : tavrin::testing::real_agent_store_files(RealAgent::kCodex, home.home()))
    if (f.find(conversation) != std::string::npos) from = f;
  ASSERT_FALSE(from.empty()) << stored_text(home);
  const std::string day = home.home().home() + "/.codex/sessions/2026/10/02";
  fs::create_directories(day);
  const std::string to = day + "/" + fs::path(from).filename().string();
  fs::rename(from, to);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home.home().home() + "/.codex/state_5.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE threads SET rollout_path = ?1 WHERE id = ?2", -1, &st,
                               nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(st, 1, to.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, conversation.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

class RealAgentResumePicker : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentResumePicker, TheRecordFollowsAnOlderConversationReopenedInsideTheAgent) {
  const RealAgent agent = GetParam();
  RealAgentHome home(agent);
  const std::string dir = home.folder("project");
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_ready("s", dir));
  ASSERT_TRUE(home.prompt("s", "An older topic zqfig"));
  ASSERT_TRUE(home.wait_record("s", "bound to the older conversation", bound_to(home, "zqfig")));
  const std::string older = record_text(home.record("s"), "nativeSessionId");
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.new_conversation("s"));
  ASSERT_TRUE(home.prompt("s", "A newer topic zqdate"));
  ASSERT_TRUE(home.wait_record("s", "bound to the newer conversation", bound_to(home, "zqdate")));
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  if (agent == RealAgent::kCodex) move_rollout_to_an_old_day(home, older);

  // The picker: Claude Code lists the other conversations only; Codex and
  // Gemini CLI list the current one first.
  ASSERT_TRUE(type_then_see(home, "s", "/resume", "/resume"));
  const std::string listed = agent == RealAgent::kClaude ? "Resume session" : "An older topic zqfig";
  ASSERT_TRUE(type_then_see(home, "s", "\r", listed));
  // The older one chosen: its row carries the picker's mark.
  auto chosen = [&](const std::string& screen) {
    if (agent == RealAgent::kClaude) return screen.find("❯ ") != std::string::npos;
    for (std::size_t from = 0; from < screen.size();) {
      std::size_t end = screen.find('\n', from);
      if (end == std::string::npos) end = screen.size();
      const std::string_view row = std::string_view(screen).substr(from, end - from);
      if (row.find("older topic zqfig") != std::string_view::npos &&
          (row.find("›") != std::string_view::npos || row.find("❯") != std::string_view::npos))
        return true;
      from = end + 1;
    }
    return false;
  };
  if (agent != RealAgent::kClaude) {
    ASSERT_TRUE(home.type("s", "\x1b[B"));
  }
  ASSERT_TRUE(see(home, "s", "the older conversation chosen", chosen));
  ASSERT_TRUE(home.type("s", "\r"));
  ASSERT_TRUE(see(home, "s", "the older conversation reopened", [](const std::string& screen) {
    return screen.find("An older topic zqfig") != std::string::npos &&
           screen.find("Resume session") == std::string::npos &&
           screen.find("Resume a previous session") == std::string::npos &&
           screen.find("Chat Sessions") == std::string::npos;
  }));
  ASSERT_TRUE(home.prompt("s", "Back to the older topic zqfig2"));
  ASSERT_TRUE(tavrin::testing::eventually("the Agent to write into the older conversation", [&] {
    return conversation_with(home, "zqfig2") == older;
  })) << stored_text(home);
  ASSERT_TRUE(home.wait_record("s", "bound to the reopened conversation while running",
                               [&](const json::Value& r) {
                                 return record_text(r, "status") == "running" &&
                                        record_text(r, "nativeSessionId") == older;
                               }));
  stops_and_resumes_in(home, dir, older, "Resumed in the older topic zqfig3");
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentResumePicker,
                         ::testing::Values(RealAgent::kClaude, RealAgent::kCodex, RealAgent::kGemini),
                         tavrin::testing::real_agent_test_name);

}  // namespace
