/*
 * Tests session starting and the neighbouring session operations in two ways. Plain tests call the
 * small rules directly: names, ids, permission profiles, directories, search paths and list
 * limits. The SessionFakeTest fixture runs whole operations against a fake tavrin-agent that
 * answers from canned rules and records its calls, so a test can check both the returned record
 * and what was sent. A fixture test sets its rules, runs an operation on the shared store_, then
 * reads the calls back through calls_of or sent_spec. Rule order matters: a rule placed earlier
 * takes precedence over a later one that also matches.
 */
#include "desktop/terminal_sessions/session_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/desktop_shell/app_config.h"
#include "desktop/terminal_sessions/session_control.h"
#include "desktop/terminal_sessions/session_listing.h"
#include "desktop/terminal_sessions/session_launch.h"
#include "desktop/terminal_sessions/session_store.h"
#include "testing/desktop/fake_agent_fixture.h"
#include "testing/ended_sessions.h"
#include "testing/files.h"
#include "testing/temp_home.h"

namespace tavrin::terminal_sessions {
namespace {

namespace fs = std::filesystem;
namespace am = agent_management;
using nlohmann::json;
using testing::FakeAgent;

// One table serves both outcomes: want holds the accepted name or the failure text, and the loop
// compares whichever came back.
TEST(SessionName, Rules) {
  // Each of these characters takes three bytes, so the 120-character case is 360 bytes long and
  // fails if the limit is ever counted in bytes.
  std::string chinese;
  for (int i = 0; i < 120; ++i) chinese += "会";
  struct Case {
    const char* name;
    std::optional<std::string> in;
    std::string want;  // the name, or the failure text
  };
  // U+0085 appears twice on purpose: inside a name it is a refused control character, while at the
  // end it is trimmed as white space before the check. The tab is treated the same way. The last
  // two cases sit on either side of the limit.
  const Case cases[] = {
      {"absent", std::nullopt, "Claude Code 会话"},
      {"blank", " \t ", "Claude Code 会话"},
      {"trimmed", "  work  ", "work"},
      {"tab inside", "a\tb", std::string(kNameInvalid)},
      {"next line inside", "a\u0085b", std::string(kNameInvalid)},
      {"control at the ends trimmed", "\tab\u0085", "ab"},
      {"120 chinese", chinese, chinese},
      {"121 chinese", chinese + "会", std::string(kNameTooLong)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = valid_session_name(c.in, "claude-code");
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(SessionId, FormAndCounter) {
  // 1700000000000 is 18bcfe56800 in hex, followed by the sequence as 0001.
  EXPECT_EQ(session_id_at(1'700'000'000'000, 1), "session-18bcfe568000001");
  // Time zero prints as a single 0, as the time part has no padding. Of 0x1abcd only the low 16
  // bits, abcd, remain.
  EXPECT_EQ(session_id_at(0, 0x1abcd), "session-0abcd");
  const std::string a = new_session_id(), b = new_session_id();
  EXPECT_TRUE(a.starts_with("session-"));
  // Both ids may fall into the same millisecond; the sequence has to keep them apart.
  EXPECT_NE(a, b);
}

// The profiles differ in one condition each, so a wrong answer points at the rule that broke.
TEST(NativeSessionId, ChosenOnlyWhereAgentsTakeOne) {
  // Has no config at all, which shows that the three named Agents need none and that lookups in an
  // empty config are harmless.
  am::CatalogAgentProfile plain;
  am::CatalogAgentProfile strategy;
  strategy.config = json::parse(R"({"session":{"nativeSessionIdStrategy":"uuid-v4",
      "startArgs":["--session-id","${TAVRIN_NATIVE_SESSION_ID}"]}})");
  // The placeholder stands in the session arguments, but the runtime array comes first and lacks
  // it, so no id is chosen.
  am::CatalogAgentProfile runtime_first;
  runtime_first.config = json::parse(R"({"runtime":{"startArgs":["x"]},"session":{
      "nativeSessionIdStrategy":"uuid-v4","startArgs":["${TAVRIN_NATIVE_SESSION_ID}"]}})");
  // The strategy alone is not enough: without start arguments there is no place for the id to go.
  am::CatalogAgentProfile no_placeholder;
  no_placeholder.config = json::parse(R"({"session":{"nativeSessionIdStrategy":"uuid-v4"}})");
  struct Case {
    const char* agent;
    const am::CatalogAgentProfile* profile;
    bool chosen;
  };
  const Case cases[] = {
      {"claude-code", &plain, true},
      {"gemini", &plain, true},
      {"grok", &plain, true},
      {"codex", &plain, false},
      {"other", &strategy, true},
      {"other", &runtime_first, false},
      {"other", &no_placeholder, false},
  };
  // Fixes the version digit 4 and the variant digit 8, 9, a or b, the bits random_uuid_v4 sets by
  // hand.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    auto got = native_session_id_for_start_for_agent(c.agent, *c.profile);
    ASSERT_TRUE(got);
    // Must stop the case on a mismatch, because the match below reads the optional's value.
    ASSERT_EQ(got->has_value(), c.chosen);
    if (c.chosen) {
      EXPECT_TRUE(std::regex_match(**got, uuid)) << **got;
    }
  }
}

TEST(PermissionProfile, DefaultOrOffered) {
  am::CatalogAgentProfile p;
  // The offered profile has an empty body; being a key is what counts.
  p.config = json::parse(R"({"runtime":{"permissionProfiles":{"plan":{}}}})");
  am::CatalogAgentProfile none;
  // Trimming applies before the comparison with "default", and that value needs no offer in the
  // config.
  EXPECT_EQ(session_permission_profile("  default ", none).value(), "default");
  EXPECT_EQ(session_permission_profile(std::nullopt, none).value(), "default");
  EXPECT_EQ(session_permission_profile(" plan", p).value(), "plan");
  // A profile that offers other modes and one that offers none give the same failure.
  EXPECT_EQ(session_permission_profile("yolo", p).error().message(), kPermissionUnsupported);
  EXPECT_EQ(session_permission_profile("plan", none).error().message(), kPermissionUnsupported);
}

// Covers the refused, the created, the blocked and the default directory, in that order.
TEST(WorkingDirectory, RequestedAndDefault) {
  testing::TempHome home;
  // The default directory is built from HOME, so the temporary home has to be in place before the
  // calls.
  home.apply();
  const fs::path root = home.root();
  EXPECT_EQ(session_working_directory("projects/x").error().message(), kDirNotAbsolute);

  // The ".." shows that a requested directory comes back canonical rather than as written.
  auto created = session_working_directory((root / "a/../b/new").string());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, fs::canonical(root / "b/new"));

  // A regular file at the path is not a directory and cannot be made into one, so the creation
  // step reports it.
  testing::put_file((root / "file").string(), "x");
  auto file = session_working_directory((root / "file").string());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("无法创建默认工作目录："))
      << file.error().message();

  // Spaces alone count as no request and lead to the default directory.
  auto def = session_working_directory("  ");
  ASSERT_TRUE(def) << def.error().message();
  // Compared with HOME as it stands: the default path is answered as built, without resolving
  // links.
  EXPECT_EQ(def->parent_path(), fs::path(std::getenv("HOME")) / "Tavrin" / "workspace");
  EXPECT_TRUE(fs::is_directory(*def));
  const std::string name = def->filename().string();
  EXPECT_EQ(name.size(), 16u);
  // The same 31 characters as in workspace_directory_name; i, l, o, 0 and 1 must not occur.
  EXPECT_EQ(name.find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789"), std::string::npos);
}

TEST(SessionSpec, SearchPathAndDaemonPaths) {
  // Duplicates are found without regard to case and the first spelling stays: "/usr/local/bin" is
  // dropped in favour of "/USR/LOCAL/BIN", and the second "/a" disappears.
  EXPECT_EQ(session_search_path({"/USR/LOCAL/BIN", "/a"}, {"/usr/local/bin", "/b", "/a"}),
            "/USR/LOCAL/BIN:/a:/b");
  // No directories at all gives no search path, and neither does an entry with a colon, the
  // separator of the joined result.
  EXPECT_FALSE(session_search_path({}, {}));
  EXPECT_FALSE(session_search_path({"/a:b"}, {}));

  testing::TempHome home;
  const fs::path root = home.root();
  // The daemon's program exists but the session host does not, which has to be reported as a
  // missing component.
  testing::put_file((root / "tavrin-agent").string(), "x");
  daemon_client::DaemonResponse info;
  info.executable = (root / "tavrin-agent").string();
  auto missing = daemon_session_paths(info);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "本机会话服务缺少终端组件，请重新安装 Tavrin；daemonExecutable=" + *info.executable +
                "; daemonWorker=None");
  // With no worker named by the daemon, the host is looked for beside its executable.
  testing::put_file((root / "tavrin-session-host").string(), "x");
  auto beside = daemon_session_paths(info);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->second, (root / "tavrin-session-host").string());
  // A relative executable gets a different text from a missing component. The quote in it checks
  // that the value is escaped in the message.
  info.executable = "rel\"x";
  EXPECT_EQ(daemon_session_paths(info).error().message(),
            "本机会话服务运行组件不可用，请重启 Tavrin；daemonExecutable=Some(\"rel\\\"x\"); "
            "daemonWorker=None");

  // A blank cache path and an unusable one are told apart. The second is an existing directory,
  // which does not pass as the cache file.
  am::CatalogAgentProfile p;
  p.cachePath = "   ";
  EXPECT_EQ(runtime_cache_file(p).error().message(), kCacheUnavailable);
  p.cachePath = root.string();
  EXPECT_EQ(runtime_cache_file(p).error().message(),
            "Agent runtime cache does not exist: " + root.string());
}

// Session start and the operations on sessions against the recording fake
// tavrin-agent: the catalog, the runtime profiles and the daemon answer
// from canned rules, and the records show what the desktop sent.
class SessionFakeTest : public am::FakeAgentTest {
 protected:
  // The base class goes first, since the steps below use what it prepared. The session host and
  // the cache file are created because a start looks for both on disk.
  void SetUp() override {
    am::FakeAgentTest::SetUp();
    t_.home().apply();
    testing::put_file((t_.root() / "tavrin-session-host").string(), "host");
    cache_ = (t_.root() / "runtime-cache.json").string();
    testing::put_file(cache_, "{}");
  }

  // The version 1.2.3 given here is what the spec test later expects in agentVersion and in the
  // environment.
  json installed() const {
    return {{"updatedAt", 1},
            {"items", {{{"id", "codex"}, {"status", "installed"}, {"version", "1.2.3"}}}}};
  }

  // Rules for a start of codex; `start_caps` and `start_config` shape the
  // startSession profile.
  std::vector<json> start_rules(const json& start_caps, const json& daemon_session) {
    // Carries no capabilities, so resume support in these tests depends on the startSession
    // profile.
    json detect = {{"runnerKind", "workflow"}, {"config", json::object()}, {"cachePath", cache_}};
    json start = {{"runnerKind", "workflow"},
                  {"capabilities", start_caps},
                  {"config", {{"session", {{"kind", "start"}}}}},
                  {"cachePath", cache_}};
    // Copies the start profile and changes the kind alone, so that the spec sent to the daemon
    // reveals which of the two profiles was used.
    json resume = start;
    resume["config"]["session"]["kind"] = "resume";
    return {FakeAgent::rule({"catalog"}, R"([{"agentId":"codex"}])"),
            FakeAgent::rule({"runtime-profile", "detect"}, detect.dump()),
            FakeAgent::rule({"runtime-profile", "startSession"}, start.dump()),
            FakeAgent::rule({"runtime-profile", "resumeSession"}, resume.dump()),
            FakeAgent::rule({"task", "session_start"},
                            json{{"ok", true}, {"session", daemon_session}}.dump())};
  }

  // The working directory is not made here, so the start has to create it. The catalog is answered
  // by a rule, so nothing needs to listen at the URL.
  am::AgentActionRequest request() const {
    am::AgentActionRequest r;
    r.agent = "codex";
    r.action = am::AgentAction::kStart;
    r.platformApiUrl = "http://127.0.0.1:1";
    r.accountId = "acc";
    r.workingDirectory = (t_.root() / "work").string();
    return r;
  }

  // The `session` of the last session_start request.
  json sent_spec() {
    // Stays JSON null when no start was sent, and later calls overwrite earlier ones.
    json spec;
    for (auto& c : calls_of("task")) {
      const auto& argv = c["argv"];
      if (std::find(argv.begin(), argv.end(), "session_start") != argv.end()) {
        spec = json::parse(c["stdin"].get<std::string>())["session"];
      }
    }
    return spec;
  }

  std::string cache_;
  // Belongs to one test: the framework builds a new fixture object each time, so records do not
  // carry over.
  SessionStore store_;
};

// The answer has a blank name and no status, so the record must fall back to the default name and
// to "running". Its sessionId "x" must not replace the id the desktop chose.
TEST_F(SessionFakeTest, StartSendsTheSpecAndStoresTheRecord) {
  set_rules(
      start_rules(
          json::object(),
          {{"sessionId", "x"}, {"name", " "}, {"pid", 42}, {"nativeSessionState", "pending"}}),
      installed());
  auto got = start_session(t_.app(), store_, request());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->ok && got->done);
  EXPECT_EQ(got->message, "Codex 会话已启动");
  ASSERT_TRUE(got->session);
  const json& session = *got->session;
  EXPECT_EQ(session["sessionName"], "Codex 会话");
  EXPECT_EQ(session["status"], "running");
  EXPECT_EQ(session["processId"], 42);
  EXPECT_EQ(session["nativeSessionState"], "pending");
  // Follows from the empty capabilities passed to start_rules.
  EXPECT_EQ(session["resumeSupported"], false);
  // The request named a directory that a start creates, and the record holds its canonical form.
  EXPECT_EQ(session["workingDirectory"], fs::canonical(t_.root() / "work").string());
  const std::string id = session["sessionId"];
  EXPECT_TRUE(id.starts_with("session-"));

  json spec = sent_spec();
  ASSERT_TRUE(spec.is_object());
  // Pins the number of keys, so a field added to the spec must be accounted for here as well.
  EXPECT_EQ(spec.size(), 20u);
  // Written in ascending key order: the session spec and its environment alike.
  for (auto& c : calls_of("task")) {
    if (c["argv"].dump().find("session_start") == std::string::npos) continue;
    // The ordered type keeps the keys as they were sent. The default json type sorts them on
    // parsing, which would make this check pass whatever the order.
    auto raw = nlohmann::ordered_json::parse(c["stdin"].get<std::string>())["session"];
    for (const auto* object : {&raw, &raw["env"]}) {
      std::vector<std::string> keys;
      for (auto& [k, v] : object->items()) keys.push_back(k);
      EXPECT_TRUE(std::ranges::is_sorted(keys)) << object->dump();
    }
  }
  EXPECT_EQ(spec["program"], fake_->path().string());
  EXPECT_EQ(spec["workerPath"], (t_.root() / "tavrin-session-host").string());
  // The operation is the fifth argument; the resume tests read it as args[4].
  EXPECT_EQ(spec["args"],
            json({"profile", "--agent", "codex", "--operation", "start", "--cache-file", cache_}));
  EXPECT_EQ(spec["agentVersion"], "1.2.3");
  EXPECT_EQ(spec["nameCustomized"], false);
  EXPECT_EQ(spec["resumeMode"], "");
  EXPECT_EQ(spec["nativeSessionProfile"], json({{"kind", "start"}}));
  // Codex takes no desktop-chosen id and none was requested, so both native fields are null.
  EXPECT_TRUE(spec["candidateNativeSessionId"].is_null());
  EXPECT_TRUE(spec["nativeSessionId"].is_null());
  // Positions matter as well as the count: entries 0 to 16 are followed by eight proxy variables
  // at 17 to 24, which adds up to 25.
  EXPECT_EQ(spec["removeEnv"].size(), 25u);
  EXPECT_EQ(spec["removeEnv"][0], "NO_COLOR");
  EXPECT_EQ(spec["removeEnv"][16], "__CFBundleIdentifier");
  EXPECT_EQ(spec["removeEnv"][17], "HTTP_PROXY");
  EXPECT_EQ(spec["removeEnv"][24], "no_proxy");
  const json& env = spec["env"];
  EXPECT_EQ(env["TERM"], "xterm-256color");
  EXPECT_EQ(env["TAVRIN_SESSION_ID"], id);
  EXPECT_EQ(env["TAVRIN_AGENT_VERSION"], "1.2.3");
  // Without a native id the variable is sent empty rather than left out.
  EXPECT_EQ(env["TAVRIN_NATIVE_SESSION_ID"], "");
  EXPECT_EQ(env["TAVRIN_PROFILE_OPERATION"], "start");
  EXPECT_EQ(env["TAVRIN_RUNTIME_MODE"], "pty");
  EXPECT_EQ(env["TAVRIN_FOREGROUND"], "1");
  EXPECT_TRUE(env.contains("PATH"));
  // A lower bound, since entries beyond the ones checked here are permitted.
  EXPECT_GE(env.size(), 10u);

  // start_rules has no answer for session_list, yet the refreshed list holds the session that the
  // start stored.
  auto listed = refresh_sessions(t_.app(), store_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].sessionId, id);
}

TEST_F(SessionFakeTest, ResumeNeedsTheCapabilityAndSendsTheIdAsNative) {
  // Listing resumeSession is what turns the given native id into a resume.
  const json caps = {{"supportedOperations", {"startSession", "resumeSession"}}};
  set_rules(start_rules(caps, {{"status", "running"}}), installed());
  auto r = request();
  r.nativeSessionId = "native-1";
  // The spaces show that a caller's session id is passed on untrimmed, unlike names and permission
  // profiles.
  r.sessionId = " kept ";
  r.sessionName = "mine";
  auto got = start_session(t_.app(), store_, r);
  ASSERT_TRUE(got) << got.error().message();
  json spec = sent_spec();
  EXPECT_EQ(spec["sessionId"], " kept ");
  EXPECT_EQ(spec["args"][4], "resume");
  // A resumed id is sent as the native id itself; the candidate field stays null, as nothing new
  // was chosen.
  EXPECT_EQ(spec["nativeSessionId"], "native-1");
  EXPECT_TRUE(spec["candidateNativeSessionId"].is_null());
  EXPECT_EQ(spec["resumeSupported"], true);
  EXPECT_EQ(spec["resumeMode"], "id");
  EXPECT_EQ(spec["nameCustomized"], true);
  // The kind proves that the resume profile replaced the start profile.
  EXPECT_EQ(spec["nativeSessionProfile"], json({{"kind", "resume"}}));
  EXPECT_EQ((*got->session)["resumeMode"], "id");

  // Without the capability the given id is ignored.
  set_rules(start_rules(json::object(), {{"status", "running"}}), installed());
  // The request still carries native-1; the changed rules alone turn it into a fresh start.
  ASSERT_TRUE(start_session(t_.app(), store_, r));
  spec = sent_spec();
  EXPECT_EQ(spec["args"][4], "start");
  EXPECT_TRUE(spec["nativeSessionId"].is_null());
}

TEST_F(SessionFakeTest, StartFailuresComeBackWithTheirTexts) {
  set_rules(start_rules(json::object(), {}), installed());
  auto r = request();
  // A local check fails here before the daemon is asked, so its text arrives without the prefix
  // used for daemon failures.
  r.workingDirectory = "rel/dir";
  EXPECT_EQ(start_session(t_.app(), store_, r).error().message(), kDirNotAbsolute);

  // The daemon refuses: prefixed, recorded, nothing stored.
  auto rules = start_rules(json::object(), {});
  // Placed at the front to win over the successful session_start rule that start_rules already
  // contains.
  rules.insert(rules.begin(),
               FakeAgent::rule({"task", "session_start"}, R"({"ok":false,"error":"no"})", 1));
  set_rules(rules, installed());
  auto refused = start_session(t_.app(), store_, request());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("启动会话失败：")) << refused.error().message();
  auto state = store_.lock();
  ASSERT_TRUE(state);
  // Covers both failed starts above, as they share the store.
  EXPECT_TRUE((*state)->records.empty());
}

TEST_F(SessionFakeTest, LegacyRecordsPageWithAnUnreachableDaemon) {
  // No tavrin-agent at all: the daemon cannot be reached.
  fs::remove(fake_->path());
  // 45 records with start times falling from 1000 to 956, so the file is already ordered newest
  // first. Their attached flag is true, to show that it is not carried over.
  json legacy = json::array();
  for (int i = 0; i < 45; ++i) {
    legacy.push_back({{"sessionId", "s" + std::to_string(100 + i)},
                      {"sessionName", "n"},
                      {"agentId", "codex"},
                      {"workingDirectory", "/w"},
                      {"permissionProfile", "default"},
                      {"startedAt", std::to_string(1000 - i)},
                      {"status", "running"},
                      {"attached", true}});
  }
  testing::put_file((t_.data() / "sessions.json").string(), legacy.dump());
  auto list = refresh_sessions(t_.app(), store_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 45u);
  // The saved flag said true, but a record loaded from the file counts as detached.
  EXPECT_FALSE((*list)[0].attached);

  std::vector<std::size_t> sizes;
  // Starts at the beginning with pages of 20.
  PageRequest page{0, "", 20, ""};
  nlohmann::ordered_json answer;
  // Follows the cursor and its key exactly as answered. 45 records give pages of 20, 20 and 5, and
  // the final cursor equals the total.
  do {
    answer = session_page(*list, page);
    sizes.push_back(answer["sessions"].size());
    page.cursor = answer["nextCursor"];
    page.cursorKey = answer["nextCursorKey"];
  } while (answer["hasMore"].get<bool>());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(answer["nextCursor"], 45);
}

// The list request's cap keeps pace with the store: whatever number of
// saved sessions a store holds, their list (each record as the daemon
// encodes it, token and all) fits; a store of a few sessions keeps the
// request defaults.
TEST(SessionListLimits, TheAnswerOfAnyStoreFits) {
  testing::TempHome home;
  const auto db = (fs::path(home.root()) / "state.db").string();
  std::size_t payload = 0;
  ASSERT_TRUE(testing::fill_ended_sessions(db, 1000, payload));
  std::uintmax_t answer = 0;
  // Adds one byte per record for the separator between list entries.
  for (int i = 0; i < 1000; ++i) answer += agentsession::encode_session(testing::ended_session(i)).size() + 1;
  const std::uintmax_t store = fs::file_size(db);
  // Scales store and answer by the same factor instead of building huge databases. The extra 64
  // bytes leave room for the text around the list.
  for (std::uintmax_t times : {1, 130, 400}) {
    SCOPED_TRACE(times);
    EXPECT_GE(session_list_limits(store * times).output_cap, answer * times + 64);
  }
  // A store of 1000 ended sessions still counts as small: neither the size cap nor the time limit
  // rises above the defaults.
  const auto small = session_list_limits(store);
  EXPECT_EQ(small.output_cap, daemon_client::kTaskOutputCap);
  EXPECT_EQ(small.seconds, daemon_client::task_action_timeout("session_list"));
  EXPECT_GT(session_list_limits(store * 100).seconds, small.seconds);
}

// A daemon that is up but cannot hand its list over (not within the time
// limit, or more than its child reads) is no empty store: the refresh fails with the cause,
// whatever the store held from earlier refreshes, and lists again once the
// daemon does.
TEST_F(SessionFakeTest, AListTheDaemonCannotHandOverFailsTheRefresh) {
  // One running session, used for the refreshes that succeed before and after the failures.
  const json one = {{"ok", true},
                    {"sessions",
                     {{{"sessionId", "s1"}, {"agentId", "codex"}, {"status", "running"}}}}};
  set_rules({FakeAgent::rule({"task", "session_list"}, one.dump())});
  // Fills the store first, so that a later failure could be hidden by answering with these old
  // records.
  ASSERT_TRUE(refresh_sessions(t_.app(), store_));
  json slow = FakeAgent::rule({"task", "session_list"}, one.dump());
  slow["sleepMs"] = 9000;  // past the limit of a small store, 8 s
  // The cause is a fragment, because the full text starts with kListFailed and may hold more
  // around it.
  const struct {
    const char* name;
    json rule;
    const char* cause;
  } cases[] = {
      {"slower than its time limit", slow, "超过 8 秒仍未读完"},
      {"larger than the child reads",
       FakeAgent::rule({"task", "session_list"}, "", 1,
                       "task daemon request: answer larger than 204800000 bytes\n"),
       "answer larger than 204800000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the working rule, so the failing answer is the only one left for session_list.
    set_rules({c.rule});
    auto list = refresh_sessions(t_.app(), store_);
    ASSERT_FALSE(list) << list->size() << " records";
    EXPECT_TRUE(list.error().message().starts_with(kListFailed)) << list.error().message();
    EXPECT_NE(list.error().message().find(c.cause), std::string::npos) << list.error().message();
  }
  // The same store and daemon must recover without a restart once the answer arrives normally
  // again.
  set_rules({FakeAgent::rule({"task", "session_list"}, one.dump())});
  auto again = refresh_sessions(t_.app(), store_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->size(), 1u);
}

// The list's time limit grows with the daemon's store: a store of a
// long-time user's size (sparse here) gets a list that takes longer than
// the request default.
TEST_F(SessionFakeTest, ASlowListOfABigStoreIsWaitedFor) {
  auto paths = daemon_client::task_daemon_paths(t_.app());
  ASSERT_TRUE(paths);
  fs::create_directories(paths->state_dir);
  {
    // An empty file made in its own scope, so that it is closed before it is resized.
    std::ofstream db(paths->state_dir / "state.db");
  }
  // 160 MiB by size, without writing that much data; the limit is derived from the file's size.
  fs::resize_file(paths->state_dir / "state.db", std::uintmax_t{160} << 20);
  const std::string listed =
      R"({"ok":true,"sessions":[{"sessionId":"s1","agentId":"codex","status":"exited"}]})";
  // The daemon made ready first, so that only the list is slow.
  set_rules({FakeAgent::rule({"task", "session_list"}, listed)});
  ASSERT_TRUE(daemon_client::ensure_task_daemon(t_.app()));
  json slow = FakeAgent::rule({"task", "session_list"}, listed);
  slow["sleepMs"] = 9000;  // past the request default of 8 s
  set_rules({slow});
  auto list = refresh_sessions(t_.app(), store_);
  // The same nine-second delay fails the refresh in the test before this one; the larger store is
  // what makes it succeed here.
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status, "exited");
}

TEST_F(SessionFakeTest, StopRenameAndBindFollowTheDaemon) {
  // The stop rule for s1 precedes the general one, so any other id gets "session not found". The
  // rename answer carries no name, which leaves the new name to the desktop.
  set_rules(
      {FakeAgent::rule({"task", "session_list"},
                       R"({"ok":true,"sessions":[{"sessionId":"s1","agentId":"codex",)"
                       R"("name":"old","status":"running","pid":9,"nativeSessionId":"n0",)"
                       R"("startedAt":"2024-01-01T00:00:00Z"}]})"),
       FakeAgent::rule({"task", "session_stop", "s1"},
                       R"({"ok":true,"session":{"status":"running",)"
                       R"("nativeSessionState":"Confirmed"}})"),
       FakeAgent::rule({"task", "session_stop"}, R"({"ok":false,"error":"session not found"})", 1),
       FakeAgent::rule({"task", "session_rename"},
                       R"({"ok":true,"session":{"status":"exited","pid":11,)"
                       R"("resumabilityState":"resumable"}})"),
       FakeAgent::rule({"task", "session_bind_native_id"},
                       R"({"ok":true,"session":{"sessionId":"s1","agentId":"codex",)"
                       R"("nativeSessionId":"n9","nativeSessionState":"confirmed",)"
                       R"("resumabilityState":"resumable"}})")});
  ASSERT_TRUE(refresh_sessions(t_.app(), store_));

  auto stopped = session_stop_blocking(t_.app(), store_, "s1", "u", std::nullopt);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // The daemon's answer still says running and Confirmed. The record must nevertheless end as
  // stopped, without process id or native id and with its native state unavailable.
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_FALSE(stopped->processId);
  EXPECT_FALSE(stopped->nativeSessionId);
  EXPECT_EQ(stopped->nativeSessionState, "unavailable");
  EXPECT_TRUE(stopped->stoppedAt && !stopped->stoppedAt->empty());

  // The daemon's own reason has to remain readable in the error.
  auto unknown = session_stop_blocking(t_.app(), store_, "s2", "u", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("session not found"), std::string::npos)
      << unknown.error().message();

  // The name is trimmed as at a start and marks the record as customized, while status, process id
  // and resumability come from the daemon's answer.
  auto renamed = session_rename_blocking(t_.app(), store_, "s1", "  fresh name ");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->sessionName, "fresh name");
  EXPECT_TRUE(renamed->nameCustomized);
  EXPECT_EQ(renamed->status, "exited");
  EXPECT_EQ(renamed->processId, 11u);
  EXPECT_EQ(renamed->resumabilityState, "resumable");

  // Refused before the daemon hears of it.
  fake_->clear_calls();
  EXPECT_EQ(session_rename_blocking(t_.app(), store_, "s1", "a\tb").error().message(),
            kNameInvalid);
  for (auto& c : calls_of("task"))
    EXPECT_EQ(c["argv"].dump().find("session_rename"), std::string::npos);

  // Takes no store: the returned record is made from the daemon's answer.
  auto bound = session_bind_native_id_blocking(t_.app(), "s1", "n9");
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->nativeSessionId, "n9");
  EXPECT_EQ(bound->nativeSessionState, "confirmed");
}

TEST_F(SessionFakeTest, RestartRefusesBeforeStoppingWhenItCannotResume) {
  // The daemon itself reports the session as not resumable.
  set_rules({FakeAgent::rule({"task", "session_list"},
                             R"({"ok":true,"sessions":[{"sessionId":"s1","agentId":"codex",)"
                             R"("status":"running","resumabilityState":"not-resumable",)"
                             R"("startedAt":"1"}]})")});
  ASSERT_TRUE(refresh_sessions(t_.app(), store_));
  {
    // Sets the capability by hand, so the refusal comes from the resumability state and not from a
    // missing capability. The scope gives the lock back before the restart needs the store.
    auto state = store_.lock();
    ASSERT_TRUE(state);
    (*state)->records.at("s1").resumeSupported = true;
  }
  fake_->clear_calls();
  // The refusal has to come before the stop, or a running session would be lost with nothing to
  // replace it. The recorded calls are checked for that.
  auto got = session_restart_blocking(t_.app(), store_, "s1", "u", std::nullopt, false, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kNotResumable);
  for (auto& c : calls_of("task"))
    EXPECT_EQ(c["argv"].dump().find("session_stop"), std::string::npos);
  EXPECT_EQ(session_restart_blocking(t_.app(), store_, "nope", "u", std::nullopt, false, {})
                .error()
                .message(),
            kSessionMissing);
}

// Restart is a stop followed by an ordinary start with the old id, name and directory, so the spec
// sent shows what was carried over.
TEST_F(SessionFakeTest, RestartResumesWithTheSameIdAndTheTrimmedNativeId) {
  const json caps = {{"supportedOperations", {"startSession", "resumeSession"}}};
  auto rules = start_rules(caps, {{"status", "running"}, {"nativeSessionId", "n-1"}});
  // The native id is padded with spaces here and expected bare in the spec. The working directory
  // does not exist, so the start has to make it.
  rules.insert(rules.begin(),
               FakeAgent::rule({"task", "session_list"},
                               R"({"ok":true,"sessions":[{"sessionId":"s1","agentId":"codex",)"
                               R"("name":"kept","nameCustomized":true,"status":"running",)"
                               R"("resumeSupported":true,"nativeSessionId":" n-1 ",)"
                               R"("workingDirectory":")" +
                                   (t_.root() / "gone").string() + R"(","startedAt":"1"}]})"));
  rules.insert(rules.begin(), FakeAgent::rule({"task", "session_stop", "s1"},
                                              R"({"ok":true,"session":{"status":"stopped"}})"));
  set_rules(rules, installed());
  auto got = session_restart_blocking(t_.app(), store_, "s1", "http://127.0.0.1:1", std::nullopt,
                                      false, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->sessionId, "s1");
  // The new record replaces the stopped one, and its stop time goes with it.
  EXPECT_FALSE(got->stoppedAt);
  EXPECT_EQ(got->sessionName, "kept");
  json spec = sent_spec();
  EXPECT_EQ(spec["sessionId"], "s1");
  EXPECT_EQ(spec["args"][4], "resume");
  EXPECT_EQ(spec["nativeSessionId"], "n-1");
  EXPECT_EQ(spec["name"], "kept");
  // The deleted working directory was made again.
  EXPECT_TRUE(fs::is_directory(t_.root() / "gone"));
  // The stop came before the start.
  std::vector<std::string> order;
  // Collects only the two calls of interest, leaving out list requests and others in between.
  for (auto& c : calls_of("task")) {
    const std::string argv = c["argv"].dump();
    if (argv.find("session_stop") != std::string::npos) order.push_back("stop");
    if (argv.find("session_start") != std::string::npos) order.push_back("start");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"stop", "start"}));
}

TEST_F(SessionFakeTest, RestartWhoseStartFailsLeavesTheSessionStopped) {
  // The catalog request is the first step of a start, so the failure falls after the stop and
  // before any launch.
  set_rules({FakeAgent::rule({"task", "session_list"},
                             R"({"ok":true,"sessions":[{"sessionId":"s1","agentId":"codex",)"
                             R"("status":"running","pid":5,"startedAt":"1"}]})"),
             FakeAgent::rule({"catalog"}, "", 1, "down")});
  // The true flag, unlike false in the other restarts, lets a session that cannot resume go ahead.
  auto got = session_restart_blocking(t_.app(), store_, "s1", "http://127.0.0.1:1", std::nullopt,
                                      true, {});
  ASSERT_FALSE(got);
  auto state = store_.lock();
  ASSERT_TRUE(state);
  // The record stays in the store and shows the stop, not the state from before the restart.
  const SessionRecord& r = (*state)->records.at("s1");
  EXPECT_EQ(r.status, "stopped");
  EXPECT_FALSE(r.processId);
  EXPECT_TRUE(r.stoppedAt);
}

TEST_F(SessionFakeTest, RenameOfASessionOnlyTheDaemonKnowsAndOpenDirectory) {
  const std::string dir = (t_.root() / "wd").string();
  fs::create_directories(dir);
  // Two sessions known from the daemon's list alone; the store has not been refreshed when the
  // operations begin. One names an existing directory, the other a missing one.
  set_rules(
      {FakeAgent::rule({"task", "session_list"},
                       R"({"ok":true,"sessions":[{"sessionId":"d1","agentId":"codex",)"
                       R"("workingDirectory":")" +
                           dir +
                           R"(","startedAt":"1"},)"
                           R"({"sessionId":"d2","agentId":"codex","workingDirectory":"/no/such",)"
                           R"("startedAt":"1"}]})"),
       FakeAgent::rule({"task", "session_rename"}, R"({"ok":true,"session":{}})")});
  // The daemon accepts this rename, but the store has no record to update, so the caller is told
  // that the session is missing.
  EXPECT_EQ(session_rename_blocking(t_.app(), store_, "d1", "x").error().message(),
            kSessionMissing);
  // A command that exits successfully without opening a window.
  t_.app().services().open_command = {"/bin/true"};
  // Unlike the rename, opening a directory works for a session only the daemon knows. A missing
  // directory and an unknown session give different texts.
  EXPECT_TRUE(session_open_directory_blocking(t_.app(), store_, "d1"));
  EXPECT_EQ(session_open_directory_blocking(t_.app(), store_, "d2").error().message(),
            "工作目录不存在或无法访问");
  EXPECT_EQ(session_open_directory_blocking(t_.app(), store_, "d3").error().message(),
            kSessionMissing);
}

TEST_F(SessionFakeTest, RecoveryIndexSendsTheDirectoryOrNull) {
  set_rules({FakeAgent::rule(
      {"task", "session_recovery_index"},
      R"({"ok":true,"recovery":[{"nativeSessionId":"b"},{"nativeSessionId":"a"}]})")});
  auto all = session_recovery_index_blocking(t_.app(), "codex", std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  // The entries keep the daemon's order, b before a.
  EXPECT_EQ(*all, json::parse(R"([{"nativeSessionId":"b"},{"nativeSessionId":"a"}])"));
  // An empty directory differs from an absent one: it is sent as an empty string, while the absent
  // one is sent as null.
  ASSERT_TRUE(session_recovery_index_blocking(t_.app(), "codex", ""));
  std::vector<json> payloads;
  for (auto& c : calls_of("task")) {
    if (c["argv"].dump().find("session_recovery_index") != std::string::npos) {
      payloads.push_back(json::parse(c["stdin"].get<std::string>()));
    }
  }
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], json::parse(R"({"recoveryAgentId":"codex","recoveryDirectory":null})"));
  EXPECT_EQ(payloads[1]["recoveryDirectory"], "");
}

}  // namespace
}  // namespace tavrin::terminal_sessions
