// Sessions in a real daemon with real session hosts: the program inside the
// host is a small shell script that the test daemon trusts in place of its
// own executable (the trusted-path seam); the checks themselves are the
// daemon's own.

#include "internal/agentsession/sessions.h"

#include <fstream>
#include <iterator>

#include "internal/localstore/store.h"
#include "internal/sessionadapter/readers.h"
#include "testing/eventually.h"
#include "testing/native_stores.h"
#include "testing/session_daemon_fixture.h"

namespace tavrin::agentsession {
namespace {

TEST_F(SessionsTest, StartRunsTheHostAndStopEndsIt) {
  Session s = start(spec("s1"));
  EXPECT_EQ(s.status, "running");
  EXPECT_GT(s.pid, 1);
  EXPECT_TRUE(s.endpoint.starts_with("127.0.0.1:")) << s.endpoint;
  EXPECT_EQ(s.token.size(), 32u);
  EXPECT_EQ(s.nativeSessionState, "pending");
  EXPECT_EQ(s.resumabilityState, "unknown");

  const std::string cmdline = process_command_line(s.pid);
  EXPECT_NE(cmdline.find("--session-id s1 --tavrin-version 7.1.3"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--cols 120 --rows 40"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--remove-env []"), std::string::npos) << cmdline;
  // The token reaches the host unseen: not in its command line, and wiped
  // from its environment once read.
  EXPECT_EQ(cmdline.find(s.token), std::string::npos) << cmdline;
  std::ifstream environ_file("/proc/" + std::to_string(s.pid) + "/environ");
  const std::string host_env((std::istreambuf_iterator<char>(environ_file)), {});
  EXPECT_FALSE(host_env.empty());
  EXPECT_EQ(host_env.find(s.token), std::string::npos);
  const std::string mark = canonical_runtime_path(root_ + "/daemon");
  EXPECT_TRUE(session_host_identity_matches(s.pid, "s1", kVersion, mark));
  EXPECT_TRUE(session_host_identity_matches(s.pid, "s1", "", mark));
  EXPECT_FALSE(session_host_identity_matches(s.pid, "s1", "9.9", mark));
  EXPECT_FALSE(session_host_identity_matches(s.pid, "s2", kVersion, mark));
  EXPECT_FALSE(session_host_identity_matches(s.pid, "s1", kVersion, root_ + "/elsewhere"));
  EXPECT_FALSE(session_host_identity_matches(s.pid, "s1", kVersion, ""));

  // A second start of a running id is refused; the first keeps running.
  Response again = server_->handle(start_req(spec("s1")));
  EXPECT_EQ(again.error, "session is already running");

  Response stopped = server_->handle(stop_req("s1"));
  ASSERT_TRUE(stopped.ok) << stopped.error;
  Session after = *session_from_json(*json::decode_all(*stopped.session));
  EXPECT_EQ(after.status, "stopped");
  EXPECT_EQ(after.pid, 0);
  EXPECT_EQ(after.nativeSessionState, "unavailable");
  EXPECT_FALSE(after.stoppedAt.empty());
  EXPECT_FALSE(process_alive(s.pid));

  // Starting a stopped id again replaces the record.
  Session again_started = start(spec("s1"));
  EXPECT_EQ(again_started.status, "running");
  EXPECT_NE(again_started.pid, s.pid);
}

// An Agent that neither quits on its keys nor ends on the terminate signal
// still ends, within one short wait for the quit and one for the signals.
TEST_F(SessionsTest, StopEndsAHostWhoseProgramIgnoresSignals) {
  set_program("trap '' INT TERM HUP\nwhile :; do sleep 1; done\n");
  json::Value stubborn = spec("stubborn");
  stubborn["agentId"] = "codex";
  stubborn["args"][2] = "codex";
  Session s = start(stubborn);
  ASSERT_EQ(s.status, "running");
  const auto began = std::chrono::steady_clock::now();
  Response r = server_->handle(stop_req("stubborn"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(find("stubborn").status, "stopped");
  EXPECT_FALSE(process_alive(s.pid));
}

// A program that takes keys as bytes, as an Agent's full-screen interface
// does, and quits the way Codex does on Ctrl-C: a moment of shutting down,
// then the line that names its conversation, then its exit. With a draft
// typed, its first Ctrl-C only clears the draft.
TEST_F(SessionsTest, AStopLetsTheAgentQuitOnItsOwnKeysFirst) {
  for (const int presses : {1, 2}) {
    SCOPED_TRACE(presses);
    const std::string id = "quits" + std::to_string(presses);
    const std::string native = testing::native_id(0x5a17 + presses);
    // One process reads the keys and says the line: on a loaded machine
    // every further program it started would eat into the stop's wait. The
    // stop comes once the terminal takes keys as bytes, as an Agent's does
    // once it shows its screen: a Ctrl-C before that is the line's
    // interrupt.
    const std::string raw = root_ + "/raw-" + id;
    set_program("stty raw -echo\n: > '" + raw + "'\n"
                "exec perl -e 'my $n = 0; while ($n < " + std::to_string(presses) +
                " && sysread(STDIN, my $c, 1)) { $n++ if $c eq \"\\x03\" }"
                " select(undef, undef, undef, 0.3);"
                " print \"To continue this session, run codex resume " + native + "\\r\\n\"'\n");
    json::Value codex = spec(id);
    codex["agentId"] = "codex";
    codex["args"][2] = "codex";
    start(codex);
    ASSERT_TRUE(testing::eventually("the terminal in raw mode",
                                    [&] { return std::filesystem::exists(raw); }));
    // Its conversation is in Codex's store by then, as a rollout of its folder.
    testing::put_codex_rollout(home_.home(), native, root_);
    Response r = server_->handle(stop_req(id));
    ASSERT_TRUE(r.ok) << r.error;
    const Session after = *session_from_json(*json::decode_all(*r.session));
    EXPECT_EQ(after.status, "stopped");
    EXPECT_EQ(after.nativeSessionId, native);
    EXPECT_EQ(after.nativeSessionState, "confirmed");
  }
}

TEST_F(SessionsTest, TheHostsEndSettlesTheRecord) {
  struct Case {
    const char* id;
    const char* body;
    const char* status;
    const char* exit;  // how a failed one ended
  } cases[] = {{"ok", "exit 0\n", "exited", ""},
               {"bad", "exit 3\n", "failed", "exit status 3"},
               {"killed", "kill -KILL $$\n", "failed", "signal: killed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    set_program(c.body);
    Session s = start(spec(c.id));
    Session now;
    EXPECT_TRUE(testing::eventually("the record to settle", [&] {
      now = find(c.id);
      return now.status != "running";
    }));
    EXPECT_EQ(now.status, c.status);
    EXPECT_EQ(now.exitStatus, c.exit);
    EXPECT_EQ(now.pid, s.pid);
    EXPECT_EQ(now.nativeSessionState, "unavailable");
    EXPECT_FALSE(now.stoppedAt.empty());
  }
}

TEST_F(SessionsTest, StartRefusals) {
  auto with = [&](const char* key, json::Value v) {
    json::Value s = spec("r1");
    s[key] = std::move(v);
    return s;
  };
  fs::create_directories(root_ + "/cache-dir");
  fs::create_directories(root_ + "/bin");
  const std::string other_host = root_ + "/bin/tavrin-session-host";
  fs::copy_file(kHost, other_host);
  auto args = [&](std::string agent, std::string op, std::string cache) {
    return json::Value{"profile", "--agent", agent, "--operation", op, "--cache-file", cache};
  };
  json::Value eight = args("claude", "start", cache_);
  eight.push_back("extra");
  struct Case {
    const char* name;
    json::Value spec;
    std::string error;  // prefix
  } cases[] = {
      {"blank id", with("sessionId", "  "), "invalid session specification"},
      {"no program", with("program", ""), "invalid session specification"},
      {"host elsewhere", with("workerPath", other_host),
       "untrusted session host path: requested=\"" + other_host + "\""},
      {"program elsewhere", with("program", "/bin/sh"),
       "untrusted session program: requested=\"" + canonical_runtime_path("/bin/sh") + "\""},
      {"agent differs by blanks", with("args", args(" claude", "start", cache_)),
       "invalid session profile invocation: args=[\"profile\" \"--agent\" \" claude\""},
      {"eighth argument", with("args", eight), "invalid session profile invocation: args="},
      {"unknown operation", with("args", args("claude", "launch", cache_)),
       "invalid session profile invocation: args="},
      {"cache is a directory", with("args", args("claude", "start", root_ + "/cache-dir")),
       "Agent runtime cache is unavailable: " + root_ + "/cache-dir"},
      {"cache missing", with("args", args("claude", "start", root_ + "/none")),
       "Agent runtime cache is unavailable: "},
      {"resume without id", with("args", args("claude", "resume", cache_)),
       "confirmed native session ID is required for resume"},
      {"wrong kind", with("args", "profile"), "invalid request: json: cannot unmarshal string"},
      {"missing directory", with("workingDirectory", "/nonexistent/dir"),
       "session host process start: chdir /nonexistent/dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_->handle(start_req(c.spec));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
  }
  // None of them left a record or a reservation behind.
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(start(spec("r1")).status, "running");
}

TEST_F(SessionsTest, AHostThatNeverGetsReadyIsReaped) {
  // A host path that is trusted but prints no ready line and ends at once.
  *paths_ = TrustedPaths{program_, "/bin/true"};
  json::Value s = spec("early");
  s["workerPath"] = "/bin/true";
  Response r = server_->handle(start_req(s));
  EXPECT_EQ(r.error, "session host not ready: EOF");
  EXPECT_TRUE(list().empty());
}

TEST_F(SessionsTest, NativeIdentityAtStart) {
  const std::string native = "0a1b2c3d-0000-4000-8000-00000000abcd";
  json::Value resume = spec("resumed");
  resume["args"][4] = "resume";
  resume["nativeSessionId"] = " " + native + " ";
  Session a = start(resume);
  EXPECT_EQ(a.nativeSessionId, native);
  EXPECT_EQ(a.nativeSessionState, "confirmed");
  EXPECT_EQ(a.resumabilityState, "resumable");

  // The same native id is owned now.
  json::Value dup = spec("dup");
  dup["candidateNativeSessionId"] = native;
  EXPECT_EQ(server_->handle(start_req(dup)).error,
            "该原生会话已在会话列表中或正在导入，请从会话列表打开");

  json::Value candidate = spec("cand");
  candidate["candidateNativeSessionId"] = "11111111-2222-3333-4444-555555555555";
  Session b = start(candidate);
  EXPECT_EQ(b.nativeSessionId, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(b.nativeSessionState, "confirmed");
  EXPECT_TRUE(b.candidateNativeSessionId.empty());

  json::Value plain = spec("plain");
  plain["resumeSupported"] = false;
  plain["args"][4] = "resume";
  plain["nativeSessionId"] = "22222222-2222-3333-4444-555555555555";
  Session c = start(plain);
  EXPECT_TRUE(c.nativeSessionId.empty());
  EXPECT_EQ(c.nativeSessionState, "unavailable");
}

// The ids of the conversations that existed before a start tell a new
// one apart, and only while the record looks for it: a Claude Code session
// started with its conversation's id carries none, in its answers or its
// row, however many conversations its folder holds; one that looks for its
// conversation carries them until its end.
TEST_F(SessionsTest, OnlyARecordStillLookingForItsConversationCarriesTheBaseline) {
  constexpr int kHistories = 300;
  for (int i = 0; i < kHistories; ++i) {
    testing::put_claude_history(home_.home(), sessionadapter::claudeProjectSlug(root_),
                                testing::native_id(0xba5e0000 + i), root_, "old");
  }
  auto claude = [&](const std::string& id) {
    json::Value s = spec(id);
    s["agentId"] = "claude-code";
    s["args"][2] = "claude-code";
    return s;
  };
  json::Value bound = claude("bound");
  bound["candidateNativeSessionId"] = testing::native_id(0xb0b0);
  const Session started = start(bound);
  EXPECT_EQ(started.nativeSessionState, "confirmed");
  EXPECT_TRUE(started.nativeSessionBaseline.empty()) << started.nativeSessionBaseline.size();
  EXPECT_TRUE(find("bound").nativeSessionBaseline.empty());
  const Session looking = start(claude("looking"));
  EXPECT_EQ(looking.nativeSessionState, "pending");
  EXPECT_EQ(find("looking").nativeSessionBaseline.size(), static_cast<std::size_t>(kHistories));

  Response listed = server_->handle(req("session_list"));
  ASSERT_TRUE(listed.ok);
  for (const auto& text : listed.sessions) {
    if (text.find("\"bound\"") != std::string::npos) {
      EXPECT_EQ(text.find("nativeSessionBaseline"), std::string::npos) << text;
      EXPECT_LT(text.size(), 2000u);
    }
  }
  auto store = localstore::Store::Open(root_ + "/daemon/state.db");
  ASSERT_TRUE(store) << store.error().message();
  auto rows = (*store)->ListSessions();
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    if (row.SessionID != "bound") continue;
    EXPECT_EQ(row.Payload.find("nativeSessionBaseline"), std::string::npos) << row.Payload;
    EXPECT_LT(row.Payload.size(), 2000u);
  }
  (void)(*store)->Close();

  ASSERT_TRUE(server_->handle(stop_req("looking")).ok);
  EXPECT_TRUE(find("looking").nativeSessionBaseline.empty());
}

TEST_F(SessionsTest, ListPagesRenameAndStopOfEndedSessions) {
  for (const char* id : {"a", "b", "c"}) start(spec(id));
  // Newest first.
  auto all = list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].sessionId, "c");

  Request page = req("session_list_page");
  page.sessionPageSize = 2;
  Response p1 = server_->handle(page);
  ASSERT_EQ(p1.sessions.size(), 2u);
  EXPECT_TRUE(p1.hasMore);
  EXPECT_EQ(p1.nextCursor, 2);
  ASSERT_FALSE(p1.nextCursorKey.empty());
  page.sessionCursorKey = p1.nextCursorKey;
  Response p2 = server_->handle(page);
  ASSERT_EQ(p2.sessions.size(), 1u);
  EXPECT_FALSE(p2.hasMore);
  EXPECT_TRUE(p2.nextCursorKey.empty());
  EXPECT_EQ(session_from_json(*json::decode_all(p2.sessions[0]))->sessionId, "a");

  // A key that does not decode starts over whatever the offset.
  page.sessionCursorKey = "!!";
  page.sessionCursor = 2;
  page.sessionPageSize = 0;
  EXPECT_EQ(server_->handle(page).sessions.size(), 3u);

  Request query = req("session_list_page");
  query.sessionQuery = "RUN";
  EXPECT_EQ(server_->handle(query).sessions.size(), 3u);
  query.sessionQuery = "session b";
  EXPECT_EQ(server_->handle(query).sessions.size(), 1u);

  Request rename = req("session_rename");
  rename.sessionId = "b";
  std::string name;
  for (int i = 0; i < 120; ++i) name += "名";
  rename.sessionName = " " + name + " ";
  Response renamed = server_->handle(rename);
  ASSERT_TRUE(renamed.ok) << renamed.error;
  EXPECT_TRUE(session_from_json(*json::decode_all(*renamed.session))->nameCustomized);
  rename.sessionName = name + "名";
  EXPECT_EQ(server_->handle(rename).error, "session name is too long");
  rename.sessionName = "   ";
  EXPECT_EQ(server_->handle(rename).error, "session name is required");
  rename.sessionId = "nobody";
  rename.sessionName = "x";
  EXPECT_EQ(server_->handle(rename).error, "session not found");

  // A stopped session moves up by its stop time; stopping it again answers
  // it unchanged.
  ASSERT_TRUE(server_->handle(stop_req("a")).ok);
  EXPECT_EQ(list()[0].sessionId, "a");
  Response twice = server_->handle(stop_req("a"));
  ASSERT_TRUE(twice.ok);
  EXPECT_EQ(session_from_json(*json::decode_all(*twice.session))->status, "stopped");
  EXPECT_EQ(server_->handle(stop_req("nobody")).error, "session not found");
}

// A list is written from each record's text as last encoded: whatever
// changes a record, or the lease over it, shows in the next list, and the
// socket's answer is the same list.
TEST_F(SessionsTest, TheListFollowsEachChangeOfARecordAndItsLease) {
  start(spec("a"));
  start(spec("b"));
  EXPECT_EQ(find("a").name, "Session a");
  auto with = [&](const char* action) {
    Request r = req(action);
    r.sessionId = "a";
    r.attachmentId = "win-1";
    r.attachmentKind = "terminal";
    return r;
  };

  Request rename = with("session_rename");
  rename.sessionName = "Renamed";
  ASSERT_TRUE(server_->handle(rename).ok);
  EXPECT_EQ(find("a").name, "Renamed");

  ASSERT_TRUE(server_->handle(with("session_control_acquire")).ok);
  Session held = find("a");
  EXPECT_TRUE(held.attached);
  EXPECT_EQ(held.attachmentKind, "terminal");
  EXPECT_FALSE(find("b").attached);
  ASSERT_TRUE(server_->handle(with("session_control_release")).ok);
  EXPECT_FALSE(find("a").attached);

  ASSERT_TRUE(server_->handle(stop_req("a")).ok);
  auto in_process = list();
  ASSERT_EQ(in_process.size(), 2u);
  EXPECT_EQ(in_process[0].sessionId, "a");
  EXPECT_EQ(in_process[0].status, "stopped");

  auto over_socket = call(req("session_list"));
  ASSERT_TRUE(over_socket) << over_socket.error().message();
  ASSERT_EQ(over_socket->sessions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(*session_from_json(*json::decode_all(over_socket->sessions[i])), in_process[i]);
  }
}

// The list's text is written from the records' texts without reading them
// again; it must be what the general encoder writes, escapes and all.
TEST(SessionListTextTest, IsWhatTheEncoderWrites) {
  Session odd;
  odd.sessionId = "odd";
  odd.agentId = "claude";
  odd.name = "<b>&\xe2\x80\xa8 \x01\t\"\\ 名 \xf0\x9f\x98\x80";
  odd.workingDirectory = "/home/u/a b/<c>";
  odd.nativeSessionProfile = json::decode_all(R"({"z":[1,{"b":"<>&"}],"a":null})").value();
  odd.nativeSessionBaseline = {"x", "y\u2029"};
  odd.status = "exited";
  odd.pid = -1;
  Session plain;
  plain.sessionId = "plain";
  plain.status = "running";
  plain.attached = true;
  plain.attachmentKind = "app";
  const std::vector<std::vector<Session>> lists = {{}, {plain}, {odd, plain, odd}};
  for (const auto& sessions : lists) {
    SCOPED_TRACE(sessions.size());
    Response r = Response::success();
    std::vector<std::string> texts;
    for (const auto& s : sessions) texts.push_back(encode_session(s));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    r.sessions = texts;
    EXPECT_EQ(taskdaemon::encode_session_list(views), taskdaemon::encode_response(r));
  }
}

TEST(HostProcessTest, AForeignProcessIsNeverSignalled) {
  base::SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto child = base::spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  auto r = stop_session_process(nullptr, child->pid(), "s1", "", "/some/state");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to terminate PID " + std::to_string(child->pid()) +
                                     " because it is not verified as session \"s1\"");
  EXPECT_TRUE(process_alive(child->pid()));
  EXPECT_TRUE(stop_session_process(nullptr, 0, "s1", "", "/some/state"));
  (void)child->terminate(1s);
  // A zombie fails every check.
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(1));
}

TEST(SessionNamesTest, SafeFileNames) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {{"  abc-DEF_9  ", "abc-DEF_9"},
               {"a b/c", "a_b_c"},
               {"会话", "__"},
               {"", "session"},
               {"   ", "session"}};
  for (const auto& c : cases) EXPECT_EQ(safe_session_file_name(c.in), c.want) << c.in;
  EXPECT_EQ(safe_session_file_name(std::string(200, 'a')).size(), 120u);
}

}  // namespace
}  // namespace tavrin::agentsession
