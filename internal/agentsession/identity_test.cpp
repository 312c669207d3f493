// Native session identity: the capture tail, resolution against a real
// Codex store under a temp HOME, finalisation, the load-time normalisation
// and rehydration, and the observers of real sessions.

#include "internal/agentsession/identity.h"

#include <fstream>

#include "internal/sessionadapter/readers.h"
#include "testing/eventually.h"
#include "testing/native_stores.h"
#include "testing/session_daemon_fixture.h"

namespace tavrin::agentsession {
namespace {

// A daemon's server with its own table, driven directly.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    taskdaemon::Server::Options o;
    o.version = kVersion;
    auto s = taskdaemon::Server::New(home_.root() + "/daemon", o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
    table_ = std::make_shared<Table>();
    work_ = home_.root() + "/work";
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
  }
  Identity identity() { return Identity(Core{server_, table_}); }
  Entry& put(const std::string& id, std::string state, std::string agent = "codex") {
    std::lock_guard lock(server_->mu());
    Entry& e = table_->sessions[id];
    e.edit().sessionId = id;
    e.edit().agentId = std::move(agent);
    e.edit().workingDirectory = work_;
    e.edit().status = "running";
    e.edit().resumeSupported = true;
    e.edit().nativeSessionState = std::move(state);
    e.edit().resumabilityState = "unknown";
    return e;
  }
  Session get(const std::string& id) {
    std::lock_guard lock(server_->mu());
    return table_->sessions.at(id).edit();
  }
  std::string tail(const std::string& id) {
    std::lock_guard lock(server_->mu());
    return table_->sessions.at(id).idTail;
  }

  testing::TempHome home_;
  std::shared_ptr<taskdaemon::Server> server_;
  std::shared_ptr<Table> table_;
  std::string work_;
};

TEST_F(IdentityTest, TheCaptureKeepsTheLast4096BytesAndFindsSplitIds) {
  const std::string id = testing::native_id(1);
  put("s", "pending");
  identity().capture("s", "thread " + id.substr(0, 10));
  EXPECT_EQ(get("s").candidateNativeSessionId, "");
  identity().capture("s", id.substr(10) + " ready");
  EXPECT_EQ(get("s").candidateNativeSessionId, id);
  EXPECT_EQ(get("s").nativeSessionState, "pending");  // the store does not know it

  put("burst", "unavailable");
  std::string big(5000, 'x');
  big.replace(0, id.size(), id);  // beyond the tail once the burst is in
  identity().capture("burst", "ab");
  identity().capture("burst", big);
  EXPECT_EQ(tail("burst"), big.substr(big.size() - 4096));
  // An id at the very front of the burst fell out of the tail, yet the
  // piece was seen whole only as its last 4096 bytes.
  EXPECT_EQ(get("burst").candidateNativeSessionId, "");
  identity().capture("burst", " " + id);
  EXPECT_EQ(get("burst").candidateNativeSessionId, id);  // "unavailable" still captures

  // Confirmed, a Codex session keeps only a short tail, for the line Codex
  // prints as it quits; an id seen is no candidate.
  put("done", "confirmed").edit().nativeSessionId = testing::native_id(9);
  identity().capture("done", std::string(1000, 'y') + id);
  EXPECT_EQ(get("done").candidateNativeSessionId, "");
  EXPECT_EQ(get("done").nativeSessionId, testing::native_id(9));
  EXPECT_LE(tail("done").size(), 256u);
  EXPECT_TRUE(tail("done").ends_with(id));

  // Other Agents find nothing in output.
  put("claude", "pending", "claude-code");
  identity().capture("claude", id);
  EXPECT_EQ(get("claude").candidateNativeSessionId, "");
}

// The thread Codex names as it quits ("codex resume <id>") is the one it
// was in: a confirmed record moves there when the folder's store holds it
// and no other record does; split across reads, the line still counts.
TEST_F(IdentityTest, TheThreadCodexNamesAsItQuitsCorrectsTheBinding) {
  const std::string was = testing::native_id(20), real = testing::native_id(21);
  const std::string theirs = testing::native_id(22), elsewhere = testing::native_id(23);
  for (const auto& id : {was, real, theirs}) testing::put_codex_rollout(home_.home(), id, work_);
  testing::put_codex_rollout(home_.home(), elsewhere, home_.root() + "/other");
  put("s", "confirmed").edit().nativeSessionId = was;
  put("other", "confirmed").edit().nativeSessionId = theirs;

  identity().capture("s", "To continue this session, run codex res");
  identity().capture("s", "ume " + elsewhere + "\r\n");
  EXPECT_EQ(get("s").nativeSessionId, was);  // not a thread of its folder
  identity().capture("s", "To continue this session, run codex resume " + theirs + "\r\n");
  EXPECT_EQ(get("s").nativeSessionId, was);  // another record's
  identity().capture("s", "To continue this session, run codex res");
  identity().capture("s", "ume " + real + "\r\n");
  EXPECT_EQ(get("s").nativeSessionId, real);
  EXPECT_EQ(get("s").nativeSessionState, "confirmed");
  EXPECT_EQ(get("other").nativeSessionId, theirs);
}

TEST_F(IdentityTest, ResolutionConfirmsFromTheStoreOnceAndRefusesAnOwnedId) {
  const std::string a = testing::native_id(2), b = testing::native_id(3);
  testing::put_codex_rollout(home_.home(), a, work_);
  put("s1", "pending").edit().candidateNativeSessionId = a;
  {
    std::lock_guard lock(server_->mu());
    table_->sessions.at("s1").edit().nativeSessionBaseline = {b};
    table_->sessions.at("s1").idTail = "tail";
  }
  put("s2", "pending").edit().candidateNativeSessionId = a;
  put("base", "pending").edit().candidateNativeSessionId = a;
  {
    std::lock_guard lock(server_->mu());
    table_->sessions.at("base").edit().nativeSessionBaseline = {" " + a + " "};
  }
  EXPECT_FALSE(identity().resolve("base"));  // the baseline refuses it
  EXPECT_TRUE(identity().resolve("s1"));
  Session s1 = get("s1");
  EXPECT_EQ(s1.nativeSessionId, a);
  EXPECT_EQ(s1.nativeSessionState, "confirmed");
  EXPECT_EQ(s1.candidateNativeSessionId, a);  // the candidate stays
  EXPECT_TRUE(s1.nativeSessionBaseline.empty());
  EXPECT_EQ(tail("s1"), "");
  EXPECT_TRUE(identity().resolve("s1"));  // already confirmed

  EXPECT_FALSE(identity().resolve("s2"));  // s1 holds it
  EXPECT_EQ(get("s2").nativeSessionState, "pending");
  EXPECT_FALSE(identity().resolve("gone"));
}

// At the end a waiting candidate becomes the native id only when the store
// holds that conversation in the session's folder; anything else (ids from
// a failed start's log, another folder's conversation) leaves the session
// without one.
TEST_F(IdentityTest, FinalisationPromotesOnlyACandidateTheStoreHolds) {
  const std::string held = testing::native_id(20), before = testing::native_id(21),
                    stray = testing::native_id(22), elsewhere = testing::native_id(23);
  testing::put_codex_rollout(home_.home(), held, work_);
  testing::put_codex_rollout(home_.home(), before, work_);
  testing::put_codex_rollout(home_.home(), elsewhere, home_.root() + "/other");
  put("holder", "confirmed").edit().nativeSessionId = held;
  struct Case {
    const char* name;
    std::string candidate;
    std::vector<std::string> baseline;
    bool promoted;
  } cases[] = {
      {"held by the store, though another session has it", " " + held, {}, true},
      {"from before the start", before, {before}, true},
      {"an id of the failed start's log", stray, {before}, false},
      {"a conversation of another folder", elsewhere, {}, false},
      {"no candidate", "", {before}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry& e = put(c.name, "pending");
    {
      std::lock_guard lock(server_->mu());
      e.edit().candidateNativeSessionId = c.candidate;
      e.edit().nativeSessionBaseline = c.baseline;
    }
    identity().finalize(c.name);
    Session s = get(c.name);
    EXPECT_TRUE(s.nativeSessionBaseline.empty());
    if (c.promoted) {
      EXPECT_EQ(s.nativeSessionState, "confirmed");
      EXPECT_EQ(s.nativeSessionId, std::string(base::trim_space(c.candidate)));
      EXPECT_EQ(s.candidateNativeSessionId, "");
      EXPECT_EQ(s.resumabilityState, "unknown");
    } else {
      EXPECT_EQ(s.nativeSessionState, "unavailable");
      EXPECT_EQ(s.nativeSessionId, "");
      EXPECT_EQ(s.candidateNativeSessionId, c.candidate);
    }
  }
  // Once settled, a later end changes nothing.
  identity().finalize("no candidate");
  EXPECT_EQ(get("no candidate").nativeSessionState, "unavailable");
}

TEST_F(IdentityTest, PersistedIdentitiesAreNormalised) {
  const std::string known = testing::native_id(4), unknown = testing::native_id(5);
  testing::put_codex_rollout(home_.home(), known, work_);
  struct Case {
    const char* name;
    std::string status, state, native, candidate;
    bool resume;
    std::string want_state, want_native, want_candidate;
    bool baseline_kept;
  } cases[] = {
      {"pending, ended, with id", "exited", "pending", unknown, "", true, "confirmed", unknown, "",
       false},
      {"pending, ended, no id", "exited", "pending", "", "", true, "unavailable", "", "", false},
      {"pending, running, id to candidate", "running", "pending", " " + unknown, "", true,
       "pending", " " + unknown, unknown, true},
      {"confirmed without id", "stopped", "confirmed", " ", "", true, "unavailable", " ", "",
       false},
      {"old, store knows it", "stopped", "", known, "", true, "confirmed", known, "", true},
      {"old, store does not", "stopped", "", unknown, "", true, "pending", unknown, unknown, true},
      {"old, running, no id", "running", "", "", "", true, "pending", "", "", true},
      {"old, no resume", "running", "", unknown, "", false, "unavailable", unknown, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.agentId = "codex";
    s.workingDirectory = work_;
    s.status = c.status;
    s.nativeSessionState = c.state;
    s.nativeSessionId = c.native;
    s.candidateNativeSessionId = c.candidate;
    s.resumeSupported = c.resume;
    s.resumabilityState = "bogus";
    s.nativeSessionBaseline = {"b"};
    Identity::normalize(s);
    EXPECT_EQ(s.nativeSessionState, c.want_state);
    EXPECT_EQ(s.nativeSessionId, c.want_native);
    EXPECT_EQ(s.candidateNativeSessionId, c.want_candidate);
    EXPECT_EQ(s.resumabilityState, "unknown");
    EXPECT_EQ(s.nativeSessionBaseline.empty(), !c.baseline_kept);
  }
}

TEST_F(IdentityTest, RehydrationConfirmsALoadedCandidateOrGivesUpAfterEightTries) {
  const std::string a = testing::native_id(6), b = testing::native_id(7);
  testing::put_codex_rollout(home_.home(), a, work_);
  Entry& e = put("found", "unavailable");
  e.edit().candidateNativeSessionId = a;
  e.edit().status = "stopped";
  EXPECT_TRUE(Identity::should_rehydrate(e.edit()));
  identity().rehydrate("found");
  EXPECT_EQ(get("found").nativeSessionState, "confirmed");
  EXPECT_EQ(get("found").nativeSessionId, a);

  put("never", "unavailable").edit().candidateNativeSessionId = b;
  const auto began = std::chrono::steady_clock::now();
  identity().rehydrate("never");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3800ms);
  EXPECT_EQ(get("never").nativeSessionState, "unavailable");

  Session s = get("never");
  s.workingDirectory = " ";
  EXPECT_FALSE(Identity::should_rehydrate(s));
}

// Real sessions whose program prints a Codex id.
class LiveIdentityTest : public SessionsTest {
 protected:
  json::Value codex(const std::string& id) {
    json::Value s = spec(id);
    s["agentId"] = "codex";
    s["args"][2] = "codex";
    return s;
  }
  Session wait_for(const std::string& id, const std::function<bool(const Session&)>& done) {
    Session s;
    EXPECT_TRUE(testing::eventually("session " + id + " to reach the state", [&] {
      s = find(id);
      return done(s);
    }));
    return s;
  }
};

TEST_F(LiveIdentityTest, TheOutputGivesTheCandidateAndTheStoreConfirmsIt) {
  const std::string id = testing::native_id(11), old = testing::native_id(12);
  // An id that existed before the start is in the baseline.
  testing::put_codex_rollout(home_.home(), old, root_);
  set_program("printf 'session %s\\n' " + id + "\nexec cat\n");
  Session s = start(codex("c1"));
  EXPECT_EQ(s.nativeSessionState, "pending");
  EXPECT_EQ(s.nativeSessionBaseline, std::vector<std::string>{old});
  EXPECT_FALSE(s.nativeSessionObservationStartedAt.empty());

  // The recovery refresh that the start asked for may promote the candidate
  // once it is there; either way the id is the printed one.
  Session seen = wait_for("c1", [&](const Session& v) {
    return !v.candidateNativeSessionId.empty() || !v.nativeSessionId.empty();
  });
  EXPECT_EQ(
      seen.candidateNativeSessionId.empty() ? seen.nativeSessionId : seen.candidateNativeSessionId,
      id);

  // Codex writes its rollout later; the durable observer finds it.
  testing::put_codex_rollout(home_.home(), id, root_);
  Session done =
      wait_for("c1", [](const Session& v) { return v.nativeSessionState == "confirmed"; });
  EXPECT_EQ(done.nativeSessionId, id);
}

// Claude Code and Gemini CLI start on an id of the daemon's choosing, so
// their sessions are confirmed from the start; their conversation appears
// in the store later (Claude Code's with the first prompt). From then on the
// running session is resumable, without waiting for the refresh at its end,
// also when a restarted daemon adopted it before the conversation was
// stored.
TEST_F(LiveIdentityTest, ARunningSessionBecomesResumableOnceItsConversationIsStored) {
  struct Case {
    const char* agent;
    std::function<void(const std::string& id)> write;
  } cases[] = {
      {"claude-code",
       [&](const std::string& id) {
         testing::put_claude_code_history(home_.home(), sessionadapter::claudeProjectSlug(root_),
                                          id, root_);
       }},
      {"gemini", [&](const std::string& id) { testing::put_gemini_chat(home_.home(), root_, id); }},
  };
  int n = 30;
  for (const bool adopted : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.agent) + (adopted ? ", adopted" : ""));
      const std::string id = testing::native_id(++n);
      const std::string sid = std::string(adopted ? "a-" : "r-") + c.agent;
      json::Value v = spec(sid);
      v["agentId"] = c.agent;
      v["args"][2] = c.agent;
      v["candidateNativeSessionId"] = id;
      Session s = start(v);
      EXPECT_EQ(s.nativeSessionState, "confirmed");
      if (adopted) {
        shut();
        serve(kVersion);
      }
      // The start's refresh, or the load's, finds no conversation yet.
      wait_for(sid, [](const Session& r) { return r.resumabilityState == "not-resumable"; });
      c.write(id);
      s = wait_for(sid, [](const Session& r) { return r.resumabilityState == "resumable"; });
      EXPECT_EQ(s.status, "running");
      EXPECT_EQ(s.nativeSessionId, id);
    }
  }
}

// Codex whose shared server cannot start prints the server's log, ids of
// its internals and all, and exits: the session ends without a native id,
// also after the recovery refresh that its end asks for.
TEST_F(LiveIdentityTest, ACodexThatFailsAtStartEndsWithoutANativeId) {
  const std::string stray = testing::native_id(14), later = testing::native_id(15);
  const std::string output = root_ + "/codex-output";
  std::ofstream(output) << testing::codex_failed_start_output(home_.home(), stray);
  // It ends once the test has seen the output taken in, as the real one
  // ends after its wait for the server.
  const std::string go = root_ + "/go";
  set_program("cat '" + output + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\nexit 1\n");
  start(codex("c2"));
  wait_for("c2", [&](const Session& v) { return v.candidateNativeSessionId == stray; });
  std::ofstream{go};
  Session s = wait_for("c2", [](const Session& v) { return v.status != "running"; });
  EXPECT_EQ(s.candidateNativeSessionId, stray);
  // A conversation that appears now shows once a refresh asked for after
  // the end has run: the next start's, queued behind the end's.
  testing::put_codex_rollout(home_.home(), later, root_);
  start(codex("probe"));
  ASSERT_TRUE(testing::eventually("the refresh after the end", [&] {
    Request q = req("session_recovery_index");
    q.recoveryAgentId = "codex";
    Response r = server_->handle(q);
    return r.ok && r.recovery.size() == 1 && r.recovery[0].find(later) != std::string::npos;
  }));
  s = find("c2");
  EXPECT_EQ(s.nativeSessionId, "");
  EXPECT_EQ(s.nativeSessionState, "unavailable");
  EXPECT_EQ(s.resumabilityState, "not-resumable");
}

// A session that ends in a conversation from before its start (Codex's own
// resume picker) is confirmed at its stop: the store holds it.
TEST_F(LiveIdentityTest, ACandidateFromBeforeTheStartIsConfirmedWhenTheSessionStops) {
  const std::string id = testing::native_id(13);
  testing::put_codex_rollout(home_.home(), id, root_);
  set_program("printf 'codex resume %s\\n' " + id + "\nexec cat\n");
  Session started = start(codex("c3"));
  EXPECT_EQ(started.nativeSessionBaseline, std::vector<std::string>{id});
  wait_for("c3", [](const Session& v) {
    return !v.candidateNativeSessionId.empty() || !v.nativeSessionId.empty();
  });
  Response r = server_->handle(stop_req("c3"));
  ASSERT_TRUE(r.ok) << r.error;
  Session s = *session_from_json(*json::decode_all(*r.session));
  EXPECT_EQ(s.status, "stopped");
  EXPECT_EQ(s.nativeSessionId, id);
  EXPECT_EQ(s.nativeSessionState, "confirmed");
}

}  // namespace
}  // namespace tavrin::agentsession
