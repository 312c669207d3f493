// The recovery index over real stores under a temp HOME: the refresh with
// its guard and session updates, the stored form and its load, the offered
// candidates, binding, and the loop through a serving daemon.

#include "internal/agentsession/recovery.h"

#include <sys/stat.h>
#include <utime.h>

#include "internal/sessionadapter/readers.h"
#include "testing/eventually.h"
#include "testing/native_stores.h"
#include "testing/session_daemon_fixture.h"

namespace tavrin::agentsession {
namespace {

// Calls Recovery directly on the test's own thread, with no loop behind it, so each refresh has
// finished when its call returns. The table belongs to the fixture while the stored index belongs
// to the server; putting an empty Table in table_ therefore acts as a daemon restart that keeps
// the store.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    taskdaemon::Server::Options o;
    o.version = kVersion;
    // refresh stamps entries with the server clock's time, so a clock that the tests move
    // themselves makes lastScannedAt predictable.
    o.clock = &clock_;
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
  // Built anew for each call from the current server_ and table_, so a call made after table_ is
  // replaced works on the new table. What lasts between calls is in the table and the store.
  Recovery recovery() { return Recovery(Core{server_, table_}); }
  std::string claude(const std::string& id, const std::string& cwd, const std::string& title,
                     std::time_t mtime) {
    const std::string path = testing::put_claude_history(
        home_.home(), sessionadapter::claudeProjectSlug(cwd), id, cwd, title);
    // Set after the file is written, since writing would move the time again. Whole seconds keep
    // modifiedAt free of a fraction: 1'700'000'000 is indexed as 2023-11-14T22:13:20Z.
    utimbuf t{mtime, mtime};
    ::utime(path.c_str(), &t);
    return path;
  }
  // Adds a record that settle_sessions_locked will work on (resume supported) and that bind
  // accepts (neither running nor stopping). The returned reference is used after the lock is
  // released, which relies on no other thread touching this table.
  Session& put(const std::string& id, const std::string& agent) {
    std::lock_guard lock(server_->mu());
    Session& s = table_->sessions[id].edit();
    s.sessionId = id;
    s.agentId = agent;
    s.workingDirectory = work_;
    s.status = "stopped";
    s.resumeSupported = true;
    s.nativeSessionState = "pending";
    return s;
  }
  Session get(const std::string& id) {
    std::lock_guard lock(server_->mu());
    return table_->sessions.at(id).edit();
  }
  // A copy, so that what a test read before a refresh can still be compared after it.
  std::map<std::string, RecoveryCandidate> index() {
    std::lock_guard lock(server_->mu());
    return table_->recoveryIndex;
  }
  // Goes through the JSON texts that callers of offered receive, so fields cleared or omitted
  // there come back as defaults. A failed call is recorded and gives an empty list instead of
  // reading a result that is not there.
  std::vector<RecoveryCandidate> offered(const std::string& agent, const std::string& dir = "") {
    auto got = recovery().offered(agent, dir);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<RecoveryCandidate> out;
    for (const auto& t : got ? *got : std::vector<std::string>{}) {
      out.push_back(*recovery_from_json(*json::decode_all(t)));
    }
    return out;
  }

  // state.db's modification time and size: a write changes them.
  std::pair<std::int64_t, std::int64_t> db_mark() {
    struct stat st {};
    EXPECT_EQ(::stat((home_.root() + "/daemon/state.db").c_str(), &st), 0);
    // Seconds are scaled to nanoseconds before the nanosecond part is added, so that two writes
    // within the same second can still be told apart.
    return {st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_size};
  }
  std::string stored() {
    auto text = server_->store()->Get(kRecoveryIndexKey);
    EXPECT_TRUE(text && *text);
    return text && *text ? **text : "";
  }

  // Declared first and so destroyed last: the directory outlives the server and table members that
  // work under it.
  testing::TempHome home_;
  // Later than every file time the tests set with utime, so a scan time cannot be mistaken for a
  // modification time.
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(1'800'000'000))};
  std::shared_ptr<taskdaemon::Server> server_;
  std::shared_ptr<Table> table_;
  std::string work_;
};

TEST_F(RecoveryTest, ARefreshIndexesTheStoreAndSettlesTheAgentsSessions) {
  const std::string a = testing::native_id(1), b = testing::native_id(2), c = testing::native_id(3);
  claude(a, work_, "Alpha", 1'700'000'000);
  // The trailing slash goes when the directory key is made, so this conversation and the first
  // share one key and each counts two matches, although their workingDirectory texts differ.
  claude(b, work_ + "/", "Beta", 1'700'000'100);
  claude(c, home_.root() + "/else", "", 1'700'000'200);
  // Both the ownership set and the settling step trim ids. The padded candidate therefore marks
  // the entry managed and is then stored, without its spaces, as the native id.
  put("owner", "claude-code").candidateNativeSessionId = " " + a + " ";
  put("codex-one", "codex").nativeSessionId = b;  // another Agent owns nothing here
  Session& named = put("named", "claude-code");
  named.nativeSessionId = c;
  named.name = "mine";
  // A customised name makes apply_indexed_title_locked return before it looks at the index, so
  // "mine" must survive the refresh.
  named.nameCustomized = true;
  put("nothing", "claude-code");
  // An id seen in output that the store does not hold stays a candidate.
  put("stray", "claude-code").candidateNativeSessionId = testing::native_id(9);

  // The agent id is trimmed before any key is built; otherwise the entries would land under keys
  // with spaces and the lookups below would fail.
  ASSERT_TRUE(recovery().refresh(" claude-code "));
  auto idx = index();
  ASSERT_EQ(idx.size(), 3u);
  const RecoveryCandidate& ea = idx.at("claude-code/" + a);
  EXPECT_EQ(ea.name, "Alpha");
  EXPECT_EQ(ea.source, "Claude Code");
  // A candidate id counts as ownership too: the owned set is collected before the scan, while the
  // id is still a candidate, and the entry is managed after this one refresh.
  EXPECT_TRUE(ea.managed);
  EXPECT_TRUE(ea.resumable);
  EXPECT_EQ(ea.directoryMatchCount, 2);
  EXPECT_EQ(ea.modifiedAt, "2023-11-14T22:13:20Z");
  EXPECT_FALSE(ea.lastScannedAt.empty());
  EXPECT_FALSE(ea.sourceFingerprint.empty());
  EXPECT_EQ(idx.at("claude-code/" + b).directoryMatchCount, 2);
  EXPECT_FALSE(idx.at("claude-code/" + b).managed);
  EXPECT_EQ(idx.at("claude-code/" + c).directoryMatchCount, 1);

  Session owner = get("owner");
  EXPECT_EQ(owner.nativeSessionId, a);
  // Promotion moves the id: the candidate is cleared in the same step that fills nativeSessionId
  // and confirms it.
  EXPECT_EQ(owner.candidateNativeSessionId, "");
  EXPECT_EQ(owner.nativeSessionState, "confirmed");
  EXPECT_EQ(owner.resumabilityState, "resumable");
  EXPECT_EQ(owner.name, "Alpha");
  EXPECT_EQ(get("named").name, "mine");
  EXPECT_EQ(get("nothing").resumabilityState, "not-resumable");
  Session stray = get("stray");
  // Promotion needs an index entry for the candidate, and there is none. The record keeps its
  // candidate and pending state, but with no native id it is still settled as not resumable.
  EXPECT_EQ(stray.nativeSessionId, "");
  EXPECT_EQ(stray.candidateNativeSessionId, testing::native_id(9));
  EXPECT_EQ(stray.nativeSessionState, "pending");
  EXPECT_EQ(stray.resumabilityState, "not-resumable");
  // Still the empty default, because a refresh settles the sessions of its own Agent and passes
  // over the others.
  EXPECT_EQ(get("codex-one").resumabilityState, "");

  // The stored form holds the whole index; a new daemon's load gets it back.
  auto stored = server_->store()->GetValue(kRecoveryIndexKey);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size(), 3u);
  // An empty table over the same server has nothing but the stored text to fill it.
  auto again = std::make_shared<Table>();
  ASSERT_TRUE(Recovery(Core{server_, again}).load());
  EXPECT_EQ(again->recoveryIndex.size(), 3u);

  // Asking for an Agent without resume changes nothing; a blank one fails.
  EXPECT_TRUE(recovery().refresh("claude"));
  EXPECT_EQ(recovery().refresh(" ").error().message(), "Agent is required");
}

// A running session found resumable in the store stays so when a refresh
// misses its conversation (a scan from before it was written, a Gemini chat
// read in mid-write); the store's own verdict and an ended session's
// refresh still decide.
TEST_F(RecoveryTest, ARefreshThatMissesARunningSessionsConversationLeavesItResumable) {
  const std::string held = testing::native_id(40), turnless = testing::native_id(41);
  testing::put_gemini_chat(home_.home(), work_, held, 1);
  // A chat whose every message was rewound: stored, but nothing to resume.
  const std::string path = testing::put_gemini_chat(home_.home(), work_, turnless, 0, "x");
  // Replaces the chat's content but leaves the file in place. The entry must still be indexed,
  // with resumable false: were it missing, the running session would count as missed and keep its
  // old state.
  testing::put_file(path, "{\"sessionId\":\"" + turnless + "\"}\n");
  // `before` is the resumability put in the record and `after` what the refresh must leave. An old
  // "resumable" survives a missing entry when the session is running and confirmed. So the first
  // case keeps it, "unknown" and "exited" fall to Gemini's default of not resumable, and in the
  // last two the index entry decides.
  struct Case {
    const char* name;
    std::string status, native, before, after;
  } cases[] = {
      {"running, found, missed by the scan", "running", testing::native_id(42), "resumable",
       "resumable"},
      {"running, not yet found", "running", testing::native_id(43), "unknown", "not-resumable"},
      {"ended, missed", "exited", testing::native_id(44), "resumable", "not-resumable"},
      {"running, stored without turns", "running", turnless, "resumable", "not-resumable"},
      {"running, stored", "running", held, "not-resumable", "resumable"},
  };
  for (const auto& c : cases) {
    Session& s = put(c.name, "gemini");
    s.status = c.status;
    s.nativeSessionId = c.native;
    // put leaves "pending", under which the first case would not count as missed while running and
    // would lose its resumability.
    s.nativeSessionState = "confirmed";
    s.resumabilityState = c.before;
  }
  ASSERT_TRUE(recovery().refresh("gemini"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(c.name).resumabilityState, c.after);
  }
}

TEST_F(RecoveryTest, ASourceStillPresentButNotReadKeepsTheOldEntries) {
  const std::string a = testing::native_id(4), b = testing::native_id(5);
  const std::string pa = testing::put_codex_rollout(home_.home(), a, work_);
  testing::put_codex_rollout(home_.home(), b, work_);
  ASSERT_TRUE(recovery().refresh("codex"));
  ASSERT_EQ(index().size(), 2u);

  // The file is still there but no longer yields its id. check_unread_sources finds the id missing
  // from the scan, sees that stat succeeds on the path, and returns the error.
  testing::put_file(pa, "{half a line\n");
  auto r = recovery().refresh("codex");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "native session source is still present but its indexed record could not be read: " + pa);
  // The error returns before update_index_locked is reached, so neither the entries nor the stored
  // text are touched.
  EXPECT_EQ(index().size(), 2u);

  // With the file gone, stat reports ENOENT and the entry may be dropped. The failed refresh had
  // already taken the kept scan out of the table, so this one compares against the index entries
  // instead.
  fs::remove(pa);
  ASSERT_TRUE(recovery().refresh("codex"));
  auto idx = index();
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_TRUE(idx.contains("codex/" + b));
}

TEST_F(RecoveryTest, ARefreshThatFindsNothingNewWritesNothing) {
  const std::string a = testing::native_id(15), b = testing::native_id(16);
  claude(a, work_, "Alpha", 1'700'000'000);
  const std::string pb = claude(b, work_, "Beta", 1'700'000'000);
  ASSERT_TRUE(recovery().refresh("claude-code"));
  const std::string first = stored();
  const std::string first_scan = index().at("claude-code/" + a).lastScannedAt;
  // Unchanged: the index keeps the time of the scan that made each entry,
  // and the stored index is not written again, by this daemon nor by the
  // next one, which starts from the stored index.
  clock_.advance(std::chrono::minutes(5));
  const auto untouched = db_mark();
  // The candidates equal those kept from the last scan, so no entries are rebuilt and just the
  // managed flags are checked.
  ASSERT_TRUE(recovery().refresh("claude-code"));
  EXPECT_EQ(db_mark(), untouched);
  EXPECT_EQ(stored(), first);
  EXPECT_EQ(index().at("claude-code/" + a).lastScannedAt, first_scan);
  // Drops the kept scan along with the index, which forces the other path: entries are rebuilt
  // from the files, compared with the loaded ones in all but scan time, and take over the old scan
  // time when equal.
  table_ = std::make_shared<Table>();
  ASSERT_TRUE(recovery().load());
  clock_.advance(std::chrono::minutes(5));
  ASSERT_TRUE(recovery().refresh("claude-code"));
  EXPECT_EQ(db_mark(), untouched);
  EXPECT_EQ(stored(), first);

  // One conversation changes: it alone gets the new scan time.
  testing::put_file(pb,
                    "{\"summary\":\"Beta two\"}\n{\"type\":\"user\",\"cwd\":\"" + work_ + "\"}\n");
  clock_.advance(std::chrono::minutes(5));
  // One of two entries differs, so all of the Agent's entries are replaced and the whole index is
  // stored. The unchanged one was given its old scan time before the replacement.
  ASSERT_TRUE(recovery().refresh("claude-code"));
  EXPECT_NE(stored(), first);
  auto idx = index();
  EXPECT_EQ(idx.at("claude-code/" + a).lastScannedAt, first_scan);
  EXPECT_EQ(idx.at("claude-code/" + b).name, "Beta two");
  EXPECT_EQ(idx.at("claude-code/" + b).lastScannedAt, base::format_rfc3339_utc(clock_.now()));
  // A session that comes to hold an entry changes it as well.
  put("holder", "claude-code").nativeSessionId = a;
  const std::string before = stored();
  // The files are as before, so this goes through the same-scan path: the newly owned id is looked
  // up, its flag flipped and its scan time renewed.
  ASSERT_TRUE(recovery().refresh("claude-code"));
  EXPECT_TRUE(index().at("claude-code/" + a).managed);
  const std::string held = stored();
  EXPECT_NE(held, before);
  // And one that lets go of it.
  {
    std::lock_guard lock(server_->mu());
    // The id is now in no session, so the owned set cannot lead to the entry. It is found through
    // the list of managed ids that the previous refresh left in recoveryManaged.
    table_->sessions.erase("holder");
  }
  ASSERT_TRUE(recovery().refresh("claude-code"));
  EXPECT_FALSE(index().at("claude-code/" + a).managed);
  EXPECT_NE(stored(), held);
}

TEST_F(RecoveryTest, AConversationCopiedIntoAnotherProjectKeepsTheIndexGoing) {
  const std::string a = testing::native_id(11), b = testing::native_id(12);
  const std::string first = claude(a, work_, "Alpha", 1'700'000'000);
  ASSERT_TRUE(recovery().refresh("claude-code"));
  // The same history under a project directory that sorts before the
  // first, once newer and once older than it: the newest copy is indexed.
  const std::string slug = sessionadapter::claudeProjectSlug(work_);
  const std::string copy = home_.home() + "/.claude/projects/-" + slug + "/" + a + ".jsonl";
  fs::create_directories(fs::path(copy).parent_path());
  // The first copy is 500 seconds newer than the original and must replace it as the source; the
  // second is far older, so the source must move back.
  for (std::time_t copy_mtime : {1'700'000'500L, 1'600'000'000L}) {
    SCOPED_TRACE(copy_mtime);
    // The second pass finds the copy already there, and copy_file would fail without the overwrite
    // option.
    fs::copy_file(first, copy, fs::copy_options::overwrite_existing);
    utimbuf t{copy_mtime, copy_mtime};
    ::utime(copy.c_str(), &t);
    // The entry's source changes while the old file is still present. The unread-source check goes
    // by id, not by path, so finding the id in the other file is enough to avoid the error.
    ASSERT_TRUE(recovery().refresh("claude-code"));
    auto idx = index();
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_EQ(idx.at("claude-code/" + a).sourcePath, copy_mtime > 1'700'000'000 ? copy : first);
  }
  // And a conversation that comes later is indexed too.
  claude(b, work_, "Beta", 1'700'000'900);
  ASSERT_TRUE(recovery().refresh("claude-code"));
  EXPECT_EQ(index().size(), 2u);
}

TEST_F(RecoveryTest, AfterARestartAConversationWithoutTurnsIsStillNotOffered) {
  const std::string a = testing::native_id(13);
  const std::string path = claude(a, work_, "Alpha", 1'700'000'000);
  // The file keeps a cwd, without which keep_indexable would skip it, but has no user or assistant
  // turn. It is therefore indexed and marked not resumable, rather than absent.
  testing::put_file(path, "{\"summary\":\"Only a title\",\"cwd\":\"" + work_ + "\"}\n");
  utimbuf t{1'700'000'000, 1'700'000'000};
  ::utime(path.c_str(), &t);
  ASSERT_TRUE(recovery().refresh("claude-code"));
  EXPECT_FALSE(index().at("claude-code/" + a).resumable);
  EXPECT_TRUE(offered("claude-code").empty());
  // A new daemon loads the stored index, then refreshes with the file
  // unchanged: both say what the scan said.
  table_ = std::make_shared<Table>();
  ASSERT_TRUE(recovery().load());
  EXPECT_FALSE(index().at("claude-code/" + a).resumable);
  EXPECT_TRUE(offered("claude-code").empty());
  // The loaded entry is handed to the scan with its resumability marked as known. If that mark
  // were lost, make_indexed would settle this Agent's candidate as resumable and it would be
  // offered.
  ASSERT_TRUE(recovery().refresh("claude-code"));
  EXPECT_FALSE(index().at("claude-code/" + a).resumable);
  EXPECT_TRUE(offered("claude-code").empty());
}

TEST_F(RecoveryTest, OfferedCandidatesAndBinding) {
  const std::string a = testing::native_id(6), b = testing::native_id(7), c = testing::native_id(8),
                    d = testing::native_id(9);
  {
    std::lock_guard lock(server_->mu());
    // Puts entries straight into the index, so that times, directories and flags can be chosen
    // freely without files or a scan.
    auto add = [&](const std::string& id, std::string dir, std::string modified, bool resumable) {
      RecoveryCandidate rc;
      rc.agentId = "claude-code";
      rc.nativeSessionId = id;
      rc.name = "T-" + id.substr(0, 8);
      rc.workingDirectory = std::move(dir);
      rc.modifiedAt = std::move(modified);
      rc.resumable = resumable;
      // Set on purpose: offered ignores the indexed flag and works out ownership from the sessions
      // and pending starts, so these entries must still be listed.
      rc.managed = true;
      rc.sourcePath = "/x/" + id + ".jsonl";
      rc.sourceFingerprint = "metadata-v3:1:2";
      table_->recoveryIndex["claude-code/" + id] = rc;
    };
    add(a, work_, "2024-01-01T00:00:00Z", true);
    add(b, work_ + "/./", "2024-01-01T00:00:00.5Z", true);
    add(c, work_, "", true);
    // Right directory and the newest time there, but not resumable: it must be missing from the
    // listing and is refused by bind further down.
    add(d, work_, "2025-01-01T00:00:00Z", false);
    add(testing::native_id(10), home_.root() + "/else", "2026-01-01T00:00:00Z", true);
  }
  auto got = offered("claude-code", work_);
  // Three of the five entries: one is not resumable and one lies in another directory.
  ASSERT_EQ(got.size(), 3u);
  // Whole seconds sort before fractions as text; an empty time comes last.
  EXPECT_EQ(got[0].nativeSessionId, a);
  // Times are compared as text, newest first. After the equal "00:00:00" the characters "Z" and
  // "." decide, and "Z" is the greater, so the entry half a second later comes second.
  EXPECT_EQ(got[1].nativeSessionId, b);
  EXPECT_EQ(got[2].nativeSessionId, c);
  EXPECT_FALSE(got[0].managed);
  EXPECT_EQ(got[0].sourcePath, "");
  EXPECT_EQ(recovery_to_json(got[0]).count("sourceFingerprint"), 0u);
  // A blank directory matches every entry, which adds the one under "else"; the entry that is not
  // resumable stays out.
  EXPECT_EQ(offered("claude-code").size(), 4u);
  EXPECT_TRUE(offered("codex").empty());
  EXPECT_TRUE(offered("unknown-agent").empty());
  EXPECT_EQ(recovery().offered(" ", "").error().message(), "Agent is required");

  // Binding.
  Session& stopped = put("s", "claude-code");
  stopped.name = "old";
  stopped.nativeSessionBaseline = {"x"};
  put("run", "claude-code").status = "running";
  put("plain", "claude-code").resumeSupported = false;
  // Holding the id as a mere candidate is enough for native_session_owned_locked, so binding it to
  // another session must fail.
  put("holder", "claude-code").candidateNativeSessionId = b;
  put("pending", "claude-code");
  {
    std::lock_guard lock(server_->mu());
    SessionSpec spec;
    spec.sessionId = "pending";
    spec.agentId = "claude-code";
    table_->starts["pending"] = spec;
  }
  // The holder's candidate takes one conversation off the list. The pending start names no native
  // id and so owns nothing, which leaves two on offer.
  EXPECT_FALSE(offered("claude-code", work_).empty());
  // The rows follow the order of the checks in bind, and each passes the checks before the one it
  // fails. The two "not indexed" rows differ in cause: the first entry is not resumable, the
  // second belongs to another directory. The pending row passes the index check and stops at its
  // start.
  struct Case {
    std::string session, native, error;
  } cases[] = {
      {"s", " ", "session and native session ID are required"},
      {"nobody", a, "session not found"},
      {"plain", a, "Agent session resume is not supported"},
      {"run", a, "cannot change the native identity of an active session"},
      {"s", d, "native session is not indexed for this Agent and directory"},
      {"s", testing::native_id(10), "native session is not indexed for this Agent and directory"},
      {"pending", a, "session is already starting"},
      {"s", b, "该原生会话已在会话列表中或正在导入，请从会话列表打开"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.session + " " + k.native);
    auto r = recovery().bind(k.session, k.native);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.error);
  }
  // Both ids are trimmed before the lookups, so the padded forms find the record and the entry.
  auto bound = recovery().bind(" s ", " " + a + " ");
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->nativeSessionId, a);
  EXPECT_EQ(bound->nativeSessionState, "confirmed");
  EXPECT_EQ(bound->resumabilityState, "resumable");
  // The name "old" was not marked as customised, so binding replaces it with the indexed title.
  EXPECT_EQ(bound->name, "T-" + a.substr(0, 8));
  EXPECT_TRUE(bound->nativeSessionBaseline.empty());
  // Now owned: no longer offered.
  for (const auto& o : offered("claude-code")) EXPECT_NE(o.nativeSessionId, a);
}

TEST_F(RecoveryTest, TheLoadKeepsWellFormedEntries) {
  json::Value list = json::Value::array();
  auto entry = [](std::string agent, std::string id, std::string source, bool resumable) {
    RecoveryCandidate c;
    c.agentId = std::move(agent);
    c.nativeSessionId = std::move(id);
    c.source = std::move(source);
    c.resumable = resumable;
    return recovery_to_json(c);
  };
  list.push_back(entry("gemini", "g1", "Gemini CLI", false));
  list.push_back(entry("grok", "k1", "Grok", false));
  // A blank agent id makes load pass over this one entry; it does not count as a decoding error,
  // which would drop the whole list.
  list.push_back(entry(" ", "x", "Grok", true));
  ASSERT_TRUE(server_->store()->PutValue(kRecoveryIndexKey, list));
  ASSERT_TRUE(recovery().load());
  auto idx = index();
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_FALSE(idx.at("gemini/g1").resumable);
  EXPECT_FALSE(idx.at("grok/k1").resumable);  // as its scan found it
}

TEST_F(RecoveryTest, AMalformedStoredIndexIsDroppedNotFatal) {
  RecoveryCandidate good;
  good.agentId = "claude-code";
  good.nativeSessionId = testing::native_id(14);
  const std::string entry = json::marshal(recovery_to_json(good));
  // One text is not a list, one has a string where a boolean belongs, and one holds a number as an
  // entry. The last two begin with a good entry to show that nothing is kept in part: entries
  // reach the index after the whole list has decoded.
  const std::string cases[] = {
      "{\"agentId\":1}",
      "[" + entry + ",{\"agentId\":\"codex\",\"nativeSessionId\":\"x\",\"resumable\":\"yes\"}]",
      "[" + entry + ",7]",
  };
  for (const auto& stored : cases) {
    SCOPED_TRACE(stored);
    table_ = std::make_shared<Table>();
    ASSERT_TRUE(server_->store()->Put(kRecoveryIndexKey, stored));
    auto r = recovery().load();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(index().empty());
    auto left = server_->store()->Get(kRecoveryIndexKey);
    ASSERT_TRUE(left);
    // The text is deleted as well as ignored, so the next start does not meet it again.
    EXPECT_FALSE(*left);
  }
}

// The actions of a serving daemon, its loop refreshing on a session start.
class LiveRecoveryTest : public SessionsTest {
 protected:
  Response index(const std::string& agent, const std::string& dir) {
    Request r = req("session_recovery_index");
    r.recoveryAgentId = agent;
    r.recoveryDirectory = dir;
    return server_->handle(r);
  }
};

TEST_F(LiveRecoveryTest, AStoppedSessionIsBoundToAnIndexedConversation) {
  const std::string a = testing::native_id(40);
  testing::put_claude_history(home_.home(), sessionadapter::claudeProjectSlug(root_), a, root_,
                              "Earlier work");
  json::Value s = spec("s1");
  s["agentId"] = "claude-code";
  s["args"][2] = "claude-code";
  Session started = start(s);
  // The conversation was there before the session started, so it is recorded in the baseline. That
  // does not make it owned, and it can still be offered.
  EXPECT_EQ(started.nativeSessionBaseline, std::vector<std::string>{a});

  Response got;
  // The index is filled by the daemon's background loop, so early answers may be empty. The lambda
  // leaves the last answer in `got` for the checks that follow.
  EXPECT_TRUE(testing::eventually("an indexed conversation", [&] {
    got = index("claude-code", root_ + "/");
    return !got.recovery.empty();
  }));
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_EQ(got.recovery.size(), 1u);
  RecoveryCandidate c = *recovery_from_json(*json::decode_all(got.recovery[0]));
  EXPECT_EQ(c.nativeSessionId, a);
  EXPECT_EQ(c.name, "Earlier work");
  // Checked in the raw text because decoding gives false for a missing member as well; this shows
  // that "managed" is written even when false.
  EXPECT_NE(got.recovery[0].find("\"managed\":false"), std::string::npos);

  Request bind = req("session_bind_native_id");
  bind.sessionId = "s1";
  bind.nativeSessionId = a;
  EXPECT_EQ(server_->handle(bind).error, "cannot change the native identity of an active session");
  // Binding is refused while the session is running or stopping, so the same request can succeed
  // once it has stopped.
  ASSERT_TRUE(server_->handle(stop_req("s1")).ok);
  Response bound = server_->handle(bind);
  ASSERT_TRUE(bound.ok) << bound.error;
  Session b = *session_from_json(*json::decode_all(*bound.session));
  EXPECT_EQ(b.nativeSessionId, a);
  EXPECT_EQ(b.resumabilityState, "resumable");
  EXPECT_EQ(b.name, "Earlier work");

  // Asked with a blank directory, so an empty answer comes from the conversation now being owned
  // and not from a directory that fails to match.
  Response after = index("claude-code", "");
  ASSERT_TRUE(after.ok);
  EXPECT_TRUE(after.recovery.empty());
  EXPECT_EQ(taskdaemon::encode_response(after), "{\"ok\":true}");
  EXPECT_EQ(index(" ", "").error, "Agent is required");
}

TEST_F(LiveRecoveryTest, ADaemonStartsOverAMalformedStoredIndex) {
  start(spec("kept"));
  ASSERT_TRUE(server_->handle(stop_req("kept")).ok);
  // A string where a boolean belongs makes the decoding fail, so the next start has to drop the
  // stored index and carry on.
  ASSERT_TRUE(server_->store()->Put(kRecoveryIndexKey, R"([{"agentId":"codex","managed":"no"}])"));
  shut();
  serve(kVersion);
  // A fatal assertion inside serve returns from serve alone, so the test must stop here itself
  // before it uses a server that may not be running.
  if (HasFatalFailure()) return;
  EXPECT_EQ(find("kept").status, "stopped");
  Response got = index("claude-code", "");
  EXPECT_TRUE(got.ok) << got.error;
}

TEST(RecoveryIndexTextTest, IsWhatMarshallingTheEntriesGives) {
  std::map<std::string, RecoveryCandidate> index;
  EXPECT_EQ(recovery_index_text(index), "[]");
  RecoveryCandidate full;
  full.agentId = "claude-code";
  full.nativeSessionId = testing::native_id(50);
  // Mixes plain text with characters that JSON writers may escape or replace: quotes, angle
  // brackets, an ampersand, a control character and a byte that is not valid UTF-8. The direct
  // writer must treat each as marshalling does.
  full.name = "<b>\"quoted\" & \xe2\x80\xa8 \x01 \xff";
  full.workingDirectory = "/w/ä/x";
  full.modifiedAt = "2026-01-02T03:04:05.5Z";
  full.lastScannedAt = "2026-01-02T03:04:06Z";
  full.source = "Claude Code";
  full.managed = true;
  full.resumable = true;
  full.directoryMatchCount = 12;
  full.sourcePath = "/h/.claude/projects/p/x.jsonl";
  full.sourceFingerprint = "metadata-v3:1:2";
  // Leaves the optional texts empty, so both forms must omit the same members while still writing
  // the empty times, the false flags and the zero count. As a second entry it also brings in the
  // separating comma.
  RecoveryCandidate bare;
  bare.agentId = "grok";
  bare.nativeSessionId = testing::native_id(51);
  index["a"] = full;
  index["b"] = bare;
  json::Value list = json::Value::array();
  for (const auto& [key, c] : index) list.push_back(recovery_to_json(c));
  EXPECT_EQ(recovery_index_text(index), json::marshal(list));
}

TEST(RecoveryDirectoryTest, KeysAreCleanedAndAbsolute) {
  EXPECT_TRUE(same_recovery_directory("/w/app", " /w/app/ "));
  // Dots are resolved on the text of the path, so none of these directories has to exist.
  EXPECT_TRUE(same_recovery_directory("/w/./app", "/w/x/../app"));
  // A blank directory has an empty key and matches nothing, not even another blank one. Without
  // this rule, records with no directory would all match one another.
  EXPECT_FALSE(same_recovery_directory("", ""));
  EXPECT_FALSE(same_recovery_directory("/w/App", "/w/app"));
  EXPECT_EQ(recovery_directory_key("rel"), fs::current_path().string() + "/rel");
}

}  // namespace
}  // namespace tavrin::agentsession
