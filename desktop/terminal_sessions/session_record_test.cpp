/*
 * Pins down how session records are written, read, built, merged and sorted, and how the session
 * store behaves around them. Most tests start from the record helper or from inline daemon JSON,
 * pass it through one function and check the resulting fields. The timestamp and legacy-file tests
 * run tables of named cases, with SCOPED_TRACE showing which row failed. The two store tests cover
 * what a lock does when an exception leaves it, and how a daemon list is merged into held state.
 */
#include "desktop/terminal_sessions/session_record.h"

#include <gtest/gtest.h>

#include "desktop/terminal_sessions/session_store.h"
#include "internal/base/strict_json.h"

namespace tavrin::terminal_sessions {
namespace {

using nlohmann::json;

// Fills the fields that strict reading requires and leaves the others at their defaults, so tests
// can see which values a function changed. Without a third argument the session has no stop time.
SessionRecord record(std::string id, std::string started, std::optional<std::string> stopped = {}) {
  SessionRecord r;
  r.sessionId = std::move(id);
  r.sessionName = "n";
  r.agentId = "codex";
  r.workingDirectory = "/w";
  r.permissionProfile = "default";
  r.startedAt = std::move(started);
  r.stoppedAt = std::move(stopped);
  r.status = "running";
  return r;
}

// Compares the complete text, so adding, renaming or moving a key in strict_fields breaks this
// test. The sorted form is checked only by its first three keys, enough to show that the declared
// order is gone.
TEST(SessionRecord, WritesEveryKeyInTableOrderWithNulls) {
  const std::string got = base::strict::write(record_to_json(record("s", "1")));
  EXPECT_EQ(got,
            R"({"sessionId":"s","sessionName":"n","nameCustomized":false,"accountId":null,)"
            R"("deviceId":null,"agentId":"codex","workingDirectory":"/w","permissionProfile":)"
            R"("default","processId":null,"startedAt":"1","lastOpenedAt":null,"stoppedAt":null,)"
            R"("status":"running","logPath":null,"nativeSessionId":null,"nativeSessionState":)"
            R"("unavailable","resumabilityState":"unknown","resumeSupported":false,)"
            R"("resumeMode":null,"attached":false,"attachmentKind":null,"exitStatus":null,)"
            R"("routingWarning":null})");
  const std::string sorted = base::strict::write(record_to_sorted_json(record("s", "1")));
  EXPECT_TRUE(sorted.starts_with(R"({"accountId":null,"agentId":"codex","attached":false,)"))
      << sorted;
}

TEST(SessionRecord, LegacyFileIsReadAllOrNothing) {
  // A valid element with one unknown key; the broken variants below are placed after it to show
  // that one bad element discards the good one too.
  const std::string full =
      R"({"sessionId":"a","sessionName":"A","agentId":"codex","workingDirectory":"/w",)"
      R"("permissionProfile":"default","startedAt":"1","status":"running","extra":1})";
  const std::string no_status =
      R"({"sessionId":"b","sessionName":"B","agentId":"codex","workingDirectory":"/w",)"
      R"("permissionProfile":"default","startedAt":"1"})";
  // The process id is an unsigned 32-bit field, so -1 fails the read instead of wrapping to a
  // large number.
  const std::string bad_pid =
      R"({"sessionId":"c","sessionName":"C","agentId":"codex","workingDirectory":"/w",)"
      R"("permissionProfile":"default","startedAt":"1","status":"x","processId":-1})";
  // Since names must match exactly, session_id is just an unknown key, and the record fails for
  // lack of its required sessionId.
  const std::string snake =
      R"({"session_id":"d","sessionName":"D","agentId":"codex","workingDirectory":"/w",)"
      R"("permissionProfile":"default","startedAt":"1","status":"x"})";
  struct Case {
    const char* name;
    std::string text;
    // The number of records expected, or nullopt when the text must be refused as a whole.
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"extra keys ignored", "[" + full + "," + full + "]", 2},
      {"second lacks status", "[" + full + "," + no_status + "]", std::nullopt},
      {"negative pid", "[" + full + "," + bad_pid + "]", std::nullopt},
      {"snake-case key", "[" + snake + "]", std::nullopt},
      {"not an array", full, std::nullopt},
      {"not json", "[", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_legacy_records(c.text);
    ASSERT_EQ(got.has_value(), c.count.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.count);
    }
  }
  // Optional keys missing from the file leave the member initializers in place, so the two states
  // hold their default words rather than empty text.
  auto one = read_legacy_records("[" + full + "]");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].nativeSessionState, "unavailable");
  EXPECT_EQ((*one)[0].resumabilityState, "unknown");
}

TEST(SessionRecord, FromDaemonSession) {
  // Gives nearly every member a value that is empty, blank, out of range or outside the whitelist,
  // to show which ones are kept and which fall back. The empty id and stop time stay, the blank
  // name gives way to the agent id, and the log path is not taken over.
  auto r = session_record_from_daemon({{"sessionId", ""},
                                       {"agentId", "codex"},
                                       {"name", "  "},
                                       {"pid", -3},
                                       {"nativeSessionState", "Confirmed"},
                                       {"resumabilityState", "maybe"},
                                       {"stoppedAt", ""},
                                       {"logPath", "/l"},
                                       {"lastOpenedAt", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sessionId, "");
  EXPECT_EQ(r->sessionName, "codex");
  EXPECT_FALSE(r->processId);
  EXPECT_EQ(r->nativeSessionState, "unavailable");
  EXPECT_EQ(r->resumabilityState, "unknown");
  EXPECT_EQ(r->stoppedAt, "");
  EXPECT_FALSE(r->lastOpenedAt);
  EXPECT_FALSE(r->logPath);
  EXPECT_EQ(r->status, "unknown");
  EXPECT_EQ(r->permissionProfile, "default");

  // The pid is 2^32 + 1, so keeping the low 32 bits leaves 1. The empty status stays empty,
  // because "unknown" stands in only for a missing or non-text status.
  auto big = session_record_from_daemon(
      {{"sessionId", "s"}, {"agentId", "a"}, {"pid", 4294967297LL}, {"status", ""}});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->processId, 1u);
  EXPECT_EQ(big->status, "");

  // Each of these lacks a usable id or agent: a number as the id, no agent at all, and a value
  // that is not an object.
  EXPECT_FALSE(session_record_from_daemon({{"sessionId", 1}, {"agentId", "a"}}));
  EXPECT_FALSE(session_record_from_daemon({{"sessionId", "s"}}));
  EXPECT_FALSE(session_record_from_daemon(json::array()));
}

TEST(SessionRecord, MergeKeepsWhatTheDaemonLeftOut) {
  SessionRecord r = record("s", "1", "5");
  r.nativeSessionId = "n1";
  r.processId = 7;
  r.accountId = "acc";
  // The name of two blanks is not empty, so it replaces "n". The stop time and account survive
  // because the session does not mention them, while the native id and process id are cleared for
  // the same reason.
  merge_daemon_session(r, {{"sessionId", "s"}, {"name", "  "}, {"status", "stopped"}});
  EXPECT_EQ(r.sessionName, "  ");
  EXPECT_EQ(r.stoppedAt, "5");
  EXPECT_FALSE(r.nativeSessionId);
  EXPECT_FALSE(r.processId);
  EXPECT_EQ(r.status, "stopped");
  EXPECT_EQ(r.accountId, "acc");
  // The empty name leaves the two blanks from the previous merge in place, while the new stop time
  // replaces "5".
  merge_daemon_session(r, {{"name", ""},
                           {"stoppedAt", "9"},
                           {"attached", true},
                           {"attachmentKind", "app"},
                           {"nativeSessionId", "n2"},
                           {"nativeSessionState", "confirmed"}});
  EXPECT_EQ(r.sessionName, "  ");
  EXPECT_EQ(r.stoppedAt, "9");
  EXPECT_TRUE(r.attached);
  EXPECT_EQ(r.attachmentKind, "app");
  EXPECT_EQ(r.nativeSessionId, "n2");
  EXPECT_EQ(r.nativeSessionState, "confirmed");
  EXPECT_FALSE(r.exitStatus);
  // How it ended comes with its end, and goes with a new run.
  merge_daemon_session(r, {{"status", "failed"}, {"exitStatus", "exit status 3"}});
  EXPECT_EQ(r.exitStatus, "exit status 3");
  // This session has no exitStatus, and the merge assigns that field whether or not it is present,
  // so the old text disappears.
  merge_daemon_session(r, {{"status", "running"}});
  EXPECT_FALSE(r.exitStatus);
  auto failed = session_record_from_daemon(
      {{"sessionId", "s"}, {"agentId", "a"}, {"status", "failed"}, {"exitStatus", "signal: killed"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exitStatus, "signal: killed");
  // The routing warning is the daemon's word of the moment, in and out.
  const std::string warning = "路由端口被其他用户（uid 65534）的程序占用，此会话的模型请求可能被其接收";
  auto warned = session_record_from_daemon(
      {{"sessionId", "s"}, {"agentId", "a"}, {"status", "running"}, {"routingWarning", warning}});
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->routingWarning, warning);
  // Leaving the warning out is enough to withdraw it; the next merge shows that it can return on
  // the same record.
  merge_daemon_session(*warned, {{"status", "running"}});
  EXPECT_FALSE(warned->routingWarning);
  merge_daemon_session(*warned, {{"status", "running"}, {"routingWarning", warning}});
  EXPECT_EQ(warned->routingWarning, warning);
}

TEST(SessionTimestamp, Cases) {
  const std::int64_t midnight = 1704067200000;  // 2024-01-01T00:00:00Z
  struct Case {
    const char* name;
    const char* text;
    std::int64_t want;
  };
  // The offset rows name the same instant as midnight UTC: 08:00 at +08:00 loses 480 minutes, and
  // 19:00 the day before at -05:00 gains 300. Rows expecting 0 are texts that cannot be read.
  // Month 13 is not rejected: counted from March 2023 it is the eleventh month, which starts on
  // 2024-01-01.
  const Case cases[] = {
      {"decimal ms", "1704067200000", midnight},
      {"signed decimal", " +12 ", 12},
      {"negative decimal", "-5", -5},
      {"utc", "2024-01-01T00:00:00Z", midnight},
      {"offset east", "2024-01-01T08:00:00+08:00", midnight},
      {"offset west", "2023-12-31T19:00:00-05:00", midnight},
      {"half second", "2024-01-01T00:00:00.5Z", midnight + 500},
      {"quarter", "2024-01-01T00:00:00.25Z", midnight + 250},
      {"nine digits cut", "2024-01-01T00:00:00.123999999Z", midnight + 123},
      {"no zone", "2024-01-01T00:00:01", midnight + 1000},
      {"no T", "2024-01-01", 0},
      {"two date pieces", "2024-01T00:00:00Z", 0},
      {"no seconds", "2024-01-01T10:30Z", 0},
      {"garbage", "soon", 0},
      {"leap day", "2024-02-29T00:00:00Z", 1709164800000},
      {"before 1970", "1969-12-31T23:59:59Z", -1000},
      {"month 13 wraps on", "2023-13-01T00:00:00Z", midnight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_session_timestamp(c.text), c.want);
  }
}

TEST(SessionRecord, SortsByRecencyThenIdBytes) {
  // Both tie-breaks and both time forms appear here. "stopped-late" started at 10 but its stop
  // time equals the start of "ms-form", so those two tie and the id decides. The three at 1000
  // also go by id, where "session-a" precedes "session-ab" as its prefix and "session-ab" precedes
  // "session-b". "later" has no readable time, counts as 0 and comes last.
  std::vector<SessionRecord> list = {
      record("session-b", "1000"),
      record("session-ab", "1000"),
      record("unreadable", "later"),
      record("session-a", "1000"),
      record("stopped-late", "10", "2024-01-01T00:00:00Z"),
      record("ms-form", "1704067200000"),
  };
  sort_records(list);
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.sessionId);
  EXPECT_EQ(ids, (std::vector<std::string>{"ms-form", "stopped-late", "session-a", "session-ab",
                                           "session-b", "unreadable"}));
}

// The first block takes the lock and leaves normally, after which locking must still succeed. The
// second leaves by an exception, which may have interrupted a change halfway, so from then on the
// store reports itself broken and lock answers with an error instead of the state.
TEST(SessionStore, AnExceptionUnderTheLockBreaksTheStore) {
  SessionStore store;
  {
    auto state = store.lock();
    ASSERT_TRUE(state);
    (*state)->records.emplace("s", record("s", "1"));
  }
  EXPECT_THROW(
      {
        auto state = store.lock();
        ASSERT_TRUE(state);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(store.broken());
  auto again = store.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kStoreUnavailable);
}

TEST(SessionStore, MergeClearsAttachmentAndAddsNewSessions) {
  SessionState state;
  SessionRecord known = record("known", "1");
  known.attached = true;
  known.attachmentKind = "terminal";
  known.logPath = "/l";
  state.records.emplace("known", known);
  // Three of the four entries must be skipped without failing the list: one is not an object, one
  // has a numeric id and one has no agent.
  auto list = merge_session_list(
      state, {json::array(),
              {{"sessionId", 5}},
              {{"sessionId", "noagent"}},
              {{"sessionId", "new"}, {"agentId", "codex"}, {"startedAt", "2024-01-01T00:00:00Z"}}});
  ASSERT_EQ(list.size(), 2u);
  // The new session started in 2024 and the known one at millisecond 1, so the new one comes
  // first. The known session is missing from the daemon's list, yet it stays in the result with
  // its attachment and log path cleared.
  EXPECT_EQ(list[0].sessionId, "new");
  EXPECT_FALSE(list[1].attached);
  EXPECT_FALSE(list[1].attachmentKind);
  EXPECT_FALSE(list[1].logPath);
}

}  // namespace
}  // namespace tavrin::terminal_sessions
