// The state store against real SQLite files in a temporary directory.

#include "internal/localstore/sql_test_util.h"
#include "internal/localstore/store.h"
#include "testing/files.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace tavrin::localstore {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Fixture for a store at state/state.db under the temporary directory. Overriding open() means a
// store opened through it, first or later in a test, gets the fake clock, so stamps that fall back
// to the current time are predictable. Call Close() first where a test needs the files settled or
// the path free.
class StoreTest : public internal::StoreFixture {
 protected:
  StoreTest() : StoreFixture("state/state.db") {}
  void open() override {
    StoreFixture::open();
    if (store_) store_->set_clock(&clock_);
  }
  std::string file_bytes(const std::string& p) { return testing::slurp(p); }

  // 1,700,000,000,000 ms is 2023-11-14T22:13:20Z. Expected rows below spell out this time, so a
  // new start value means new expectations.
  base::FakeClock clock_{base::from_unix_millis(1'700'000'000'000)};
};

TEST_F(StoreTest, OpenMakesPrivateFileAndDirectory) {
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions: owner
  // read and write for the file, plus search for its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // WAL mode would be recorded in the database file itself, so this answer also shows that the
  // store did not switch the file to WAL.
  EXPECT_EQ(sql("PRAGMA journal_mode"), "delete\n");
  EXPECT_FALSE(Store::Open(""));
  EXPECT_EQ(Store::Open("").error().message(), "sqlite path is required");
}

TEST_F(StoreTest, KeyValueRoundTripKeepsRawMessageForm) {
  // Get has two layers: the outer result tells whether the read worked, the inner optional whether
  // the key exists. A missing key is a successful read with no value.
  auto missing = store_->Get("nothing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Member order and number spelling stay; space goes; HTML characters are
  // escaped, as a raw document is marshalled.
  ASSERT_TRUE(store_->Put("k", " {\"b\": 1.0, \"a\": \"<&>\"} "));
  auto got = store_->Get("k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, R"({"b":1.0,"a":"\u003c\u0026\u003e"})");
  // The document is stored as a blob, not text. 19 characters is the length of a stamp such as
  // 2030-01-01 00:00:00; the T and Z form would take 20.
  EXPECT_EQ(sql("SELECT typeof(value), length(updated_at) FROM daemon_kv WHERE key='k'"),
            "blob|19\n");

  // A stored null is a document like any other: the key then exists and reads back as the text
  // null, unlike a missing key.
  ASSERT_TRUE(store_->Put("k", "null"));
  EXPECT_EQ(**store_->Get("k"), "null");
  // A value must be exactly one complete JSON document, so both a cut-off object and two numbers
  // in a row are refused.
  EXPECT_FALSE(store_->Put("k", "{"));
  EXPECT_FALSE(store_->Put("k", "1 2"));

  ASSERT_TRUE(store_->Delete("k"));
  EXPECT_FALSE(store_->Get("k")->has_value());
  // Deleting a key that is already gone succeeds, so callers need not check for it first.
  EXPECT_TRUE(store_->Delete("k"));
}

TEST_F(StoreTest, AccessTokenIsSealedAtRestAndReadBackExactly) {
  const std::string token = "tok-4f1d0c9e8b7a6e5d4c3b2a1908f7e6d5";
  const std::string value = R"({"accountId":"acc-1","email":"a@b.c","accessToken":")" + token +
                            R"(","expiresAt":1893456000000})";
  ASSERT_TRUE(store_->Put("account_auth_session", value));
  auto got = store_->Get("account_auth_session");
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
  EXPECT_EQ(**got, value);

  ASSERT_TRUE(store_->Close());
  // Closing first lets pending writes reach the disk. The scan covers each entry of the directory,
  // not just the database, so a token left in a side file would be found too.
  for (const auto& entry : fs::directory_iterator(dir_ + "/state")) {
    EXPECT_EQ(file_bytes(entry.path()).find(token), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(fs::exists(dir_ + "/state/route-credentials.key"));
  // A newly opened store must unseal the value with the key kept on disk; a key held only in
  // memory would pass the first read above and fail here.
  open();
  EXPECT_EQ(**store_->Get("account_auth_session"), value);

  // Readers match member names under Unicode case folding ("ſ" is "s"), so
  // such a spelling is the token all the same.
  const std::string odd = R"({"acceſsToken":")" + token + R"("})";
  ASSERT_TRUE(store_->Put("account_auth_session", odd));
  // Looks at the stored column directly, because Get unseals the value and could not show whether
  // it was sealed.
  EXPECT_EQ(sql("SELECT value FROM daemon_kv WHERE key='account_auth_session'").find(token),
            std::string::npos);
  EXPECT_EQ(**store_->Get("account_auth_session"), odd);

  // Values without a token pass through untouched.
  for (const char* plain : {"null", R"({"accountId":"a","accessToken":""})", R"("text")"}) {
    SCOPED_TRACE(plain);
    ASSERT_TRUE(store_->Put("account_auth_session", plain));
    EXPECT_EQ(**store_->Get("account_auth_session"), plain);
  }
  // The same token under another key is not a sealed secret.
  ASSERT_TRUE(store_->Put("other", value));
  // Sealing depends on the row's key name, not on the shape of the document: the same JSON stored
  // under other stays readable in the table.
  EXPECT_NE(sql("SELECT value FROM daemon_kv WHERE key='other'").find(token), std::string::npos);
}

TEST_F(StoreTest, SealedTokenDoesNotOpenUnderAnotherKeyFile) {
  ASSERT_TRUE(store_->Put("account_auth_session", R"({"accessToken":"secret-token-value"})"));
  ASSERT_TRUE(store_->Close());
  // The sealed row stays in the database while the key file that goes with it disappears, as when
  // only the database is restored.
  fs::remove(dir_ + "/state/route-credentials.key");
  open();
  auto got = store_->Get("account_auth_session");
  // The read must be an error, not an empty optional, or a caller would take an unreadable session
  // for one that was never stored. The message names the row's key.
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("account_auth_session"), std::string::npos);
}

TEST_F(StoreTest, OperationsAfterCloseFailCleanly) {
  ASSERT_TRUE(store_->Put("k", "1"));
  ASSERT_TRUE(store_->Close());
  // A second Close succeeds, so shutdown paths may overlap.
  EXPECT_TRUE(store_->Close());
  EXPECT_EQ(store_->Get("k").error().message(), "sql: database is closed");
  EXPECT_FALSE(store_->Put("k", "2"));
  EXPECT_FALSE(store_->Delete("k"));
  EXPECT_FALSE(store_->GetAgentSnapshots());
  // An empty object is accepted by an open store, so the failure here comes from the closed
  // database and not from the document.
  EXPECT_FALSE(store_->PutAPIReachability("{}"));
  EXPECT_FALSE(store_->ListSessions());
  EXPECT_FALSE(store_->RoutePlans("acc"));
  // The closed store is dropped before the same path is opened again.
  store_.reset();
  open();
}

TEST_F(StoreTest, ConcurrentWritersAndReaders) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread writes its own key and its own agent id. Writers compete for the database
        // but not for a row, which makes the final contents predictable.
        std::string key = "k" + std::to_string(t);
        EXPECT_TRUE(store_->Put(key, std::to_string(i)));
        EXPECT_TRUE(store_->Get(key));
        EXPECT_TRUE(store_->PutAgentSnapshots(R"({"items":[{"id":"a)" + std::to_string(t) +
                                              R"(","status":"installed"}]})"));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last of a thread's 50 writes is 49; another value would mean a lost or reordered write.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(**store_->Get("k" + std::to_string(t)), "49");
  // Each write carries a single agent. Eight rows at the end show that merging is atomic: no
  // thread removed or overwrote the row of another.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM agent_snapshots"), "8\n");
}

TEST_F(StoreTest, AgentSnapshotsMergeByAgent) {
  auto empty = store_->GetAgentSnapshots();
  ASSERT_TRUE(empty);
  // With no rows to take a time from, updatedAt is the clock's current time.
  EXPECT_EQ(*empty, R"({"items":[],"updatedAt":1700000000000})");

  ASSERT_TRUE(store_->PutAgentSnapshots(
      R"({"items":[{"id":"a","status":"installed","version":"1.0","path":"/p","logPath":"/l"},)"
      R"({"id":"b","status":"not_installed","detail":null}],"updatedAt":1700000001000})"));
  // Reading back gives a normalized document, not the one written: logPath and the null detail are
  // gone, not_installed has become not-installed, and members come in a fixed order.
  EXPECT_EQ(*store_->GetAgentSnapshots(),
            R"({"items":[{"id":"a","path":"/p","status":"installed","version":"1.0"},)"
            R"({"id":"b","status":"not-installed"}],"updatedAt":1700000001000})");

  // The cases run in order against one table, and each starts from the rows the previous one left.
  // Adding or moving a case changes what the later ones must expect.
  struct Case {
    const char* name;
    const char* doc;
    const char* rows;  // agent_id|status|checked_at
  };
  // In the fourth case d stays installed because checking does not replace a settled status, even
  // one set earlier in the same write; b ends as x, its later item; the items with an empty id or
  // an empty status are skipped. In the fifth, a gets the clock's :20 although its row held :24,
  // so an older stamp does not stop a replacement.
  const Case cases[] = {
      {"one item keeps the others",
       R"({"items":[{"id":"c","status":"error"}],"updatedAt":1700000002000})",
       "a|installed|2023-11-14T22:13:21Z\nb|not-installed|2023-11-14T22:13:21Z\n"
       "c|error|2023-11-14T22:13:22Z\n"},
      {"checking does not replace a settled row",
       R"({"items":[{"id":"a","status":"checking"}],"updatedAt":1700000003000})",
       "a|installed|2023-11-14T22:13:21Z\nb|not-installed|2023-11-14T22:13:21Z\n"
       "c|error|2023-11-14T22:13:22Z\n"},
      {"another status replaces it",
       R"({"items":[{"id":"a","status":"broken"}],"updatedAt":1700000004000})",
       "a|broken|2023-11-14T22:13:24Z\nb|not-installed|2023-11-14T22:13:21Z\n"
       "c|error|2023-11-14T22:13:22Z\n"},
      {"later item of one write wins unless held",
       R"({"items":[{"id":"d","status":"installed"},{"id":"d","status":"checking"},)"
       R"({"id":"b","status":"installed"},{"id":"b","status":"x"},{"id":"","status":"y"},)"
       R"({"id":"e","status":""}],"updatedAt":1700000005000})",
       "a|broken|2023-11-14T22:13:24Z\nb|x|2023-11-14T22:13:25Z\nc|error|2023-11-14T22:13:22Z\n"
       "d|installed|2023-11-14T22:13:25Z\n"},
      {"missing updatedAt stamps now", R"({"items":[{"id":"a","status":"installed"}]})",
       "a|installed|2023-11-14T22:13:20Z\nb|x|2023-11-14T22:13:25Z\nc|error|2023-11-14T22:13:22Z\n"
       "d|installed|2023-11-14T22:13:25Z\n"},
      {"empty list empties the table", R"({"items":[]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->PutAgentSnapshots(c.doc));
    EXPECT_EQ(sql("SELECT agent_id, status, checked_at FROM agent_snapshots ORDER BY agent_id"),
              c.rows);
  }

  // Bad documents change nothing.
  ASSERT_TRUE(store_->PutAgentSnapshots(R"({"items":[{"id":"a","status":"installed"}]})"));
  // The last document has an empty list, which would clear the table if items were applied before
  // updatedAt is checked. The count of 1 shows the whole document is checked first.
  for (const char* bad : {R"({"items":{}})", R"({"items":[{"id":1}]})", R"("x")", "{",
                          R"({"updatedAt":"soon","items":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store_->PutAgentSnapshots(bad));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM agent_snapshots"), "1\n");
  }
}

TEST_F(StoreTest, AgentSnapshotsUpdatedAtIsTheNewestRow) {
  ASSERT_TRUE(store_->PutAgentSnapshots(
      R"({"items":[{"id":"a","status":"installed"}],"updatedAt":1600000000123})"));
  ASSERT_TRUE(store_->PutAgentSnapshots(
      R"({"items":[{"id":"b","status":"installed"}],"updatedAt":1650000000456})"));
  auto doc = json::decode_all(*store_->GetAgentSnapshots());
  ASSERT_TRUE(doc);
  // The time comes from the stored rows and keeps its milliseconds; the clock's 1700000000000 is
  // used only when there is no row to ask.
  EXPECT_EQ((*doc)["updatedAt"], 1650000000456);
}

TEST_F(StoreTest, ReachabilityReplacesTablesAndReadsBack) {
  auto none = store_->GetAPIReachability();
  ASSERT_TRUE(none);
  // Unlike the snapshots, which read back as an empty list, reachability that was never stored is
  // an absent value.
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store_->PutAPIReachability(R"({
    "a": {"status": "reachable", "configured": true, "checkedAt": "2024-01-01T00:00:00Z",
          "providerResults": {
            "p2": {"status": "timeout", "latencyMs": 12.5, "httpStatus": "x", "fromCache": "yes"},
            "p1": {"status": "reachable", "latencyMs": 120.0, "httpStatus": 200, "host": "h",
                   "checkedAt": "2024-02-01T00:00:00Z", "fromCache": true, "errorType": 5},
            "p3": {"status": 7}}},
    "b": {"status": "unconfigured", "configured": false},
    "key": {"status": "reachable"},
    "value": {"status": "reachable"},
    "c": {"status": "sideways"}
  })"));
  // Wrong kinds inside a provider entry cost only that member: 12.5 is no whole number and becomes
  // NULL, 120.0 is stored as 120, and "yes" counts as 0. A bad status drops the entry, as with p3.
  // p2 has no checkedAt and takes the one of its agent.
  EXPECT_EQ(sql("SELECT agent_id, provider_id, status, latency_ms, error_type, checked_at, host, "
                "http_status, next_check_at, from_cache FROM api_reachability ORDER BY 1, 2"),
            "a|p1|reachable|120|NULL|2024-02-01T00:00:00Z|h|200|NULL|1\n"
            "a|p2|timeout|NULL|NULL|2024-01-01T00:00:00Z|NULL|NULL|NULL|0\n");
  auto got = store_->GetAPIReachability();
  ASSERT_TRUE(got && *got);
  // Agent a comes back with the later stamp of its providers, p1's, not the January one it was
  // written with. Agent b has no stamp at all and gets the clock's time. The agents named key and
  // value are left out like c, whose status is unknown. A false fromCache is omitted.
  EXPECT_EQ(
      **got,
      R"({"a":{"status":"reachable","configured":true,"checkedAt":"2024-02-01T00:00:00Z",)"
      R"("providerResults":{"p1":{"status":"reachable","checkedAt":"2024-02-01T00:00:00Z",)"
      R"("host":"h","latencyMs":120,"httpStatus":200,"fromCache":true},)"
      R"("p2":{"status":"timeout","checkedAt":"2024-01-01T00:00:00Z"}}},)"
      R"("b":{"status":"unconfigured","configured":false,"checkedAt":"2023-11-14T22:13:20Z"}})");

  // A wrong kind at the Agent level fails the whole document: nothing changes.
  EXPECT_FALSE(store_->PutAPIReachability(R"({"a":{"status":1}})"));
  EXPECT_FALSE(store_->PutAPIReachability(R"({"a":{"status":"reachable","configured":"y"}})"));
  EXPECT_FALSE(store_->PutAPIReachability(R"({"a":{"status":"reachable","providerResults":[]}})"));
  // The two rows are a and b from the first write, still there after three refused documents.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM api_reachability_agents"), "2\n");

  // An empty object is valid and clears the tables, after which reading gives no value again.
  ASSERT_TRUE(store_->PutAPIReachability("{}"));
  EXPECT_FALSE(store_->GetAPIReachability()->has_value());
}

TEST_F(StoreTest, SessionRows) {
  // The arguments are session id, agent id, status, working directory, process id, native session
  // id and payload. An empty session id or an empty payload is refused.
  EXPECT_EQ(store_->UpsertSession("", "a", "running", "/w", 1, "", "{}").error().message(),
            "invalid session row");
  EXPECT_FALSE(store_->UpsertSession("s", "a", "running", "/w", 1, "", ""));
  ASSERT_TRUE(store_->UpsertSession("s2", "a", "running", "", 0, "", "{\"x\":1}"));
  ASSERT_TRUE(store_->UpsertSession("s1", "b", "running", "/w", 42, "n-1", "{}"));
  // A process id of 0 and an empty native session id are stored as NULL, while an empty working
  // directory stays an empty text.
  EXPECT_EQ(sql("SELECT session_id, working_directory, process_id, native_session_id FROM "
                "sessions ORDER BY 1"),
            "s1|/w|42|n-1\ns2||NULL|NULL\n");
  ASSERT_TRUE(store_->UpsertSession("s1", "b", "stopped", "/w2", -3, "", "{}"));
  // Rows written within one second come back in session id order; pin the
  // stamps so that a second boundary between the writes cannot reorder them.
  sql("UPDATE sessions SET updated_at = '2030-01-01 00:00:00'");
  auto rows = store_->ListSessions();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].SessionID, "s1");
  EXPECT_EQ((*rows)[0].Status, "stopped");
  // The negative process id of the second write reads back as 0, the same as no process.
  EXPECT_EQ((*rows)[0].ProcessID, 0);
  EXPECT_EQ((*rows)[0].WorkingDirectory, "/w2");
  EXPECT_EQ((*rows)[1].Payload, "{\"x\":1}");
  EXPECT_EQ((*rows)[1].NativeSessionID, "");
  // Otherwise the older write comes first.
  sql("UPDATE sessions SET updated_at = '2029-12-31 23:59:59' WHERE session_id = 's2'");
  rows = store_->ListSessions();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The stamp is compared before the id, so s2 now leads although s1 sorts first by name.
  EXPECT_EQ((*rows)[0].SessionID, "s2");
}

// The list keeps SQLite's own order of (updated_at, session_id) for keys
// that order differently under other rules: prefixes, bytes past 0x7f,
// case, equal stamps, and blob values (after every text).
TEST_F(StoreTest, SessionRowsComeInSQLiteKeyOrder) {
  // Raw SQL can store the blob ids and irregular stamps this test needs. Two ids appear both as
  // text and as a blob of the same bytes; SQLite treats them as different keys.
  sql("INSERT INTO sessions(session_id, agent_id, status, payload, updated_at) VALUES "
      "('b', 'a', 'exited', '{}', '2030-01-01 00:00:00'), "
      "('ab', 'a', 'exited', '{}', '2030-01-01 00:00:00'), "
      "('a', 'a', 'exited', '{}', '2030-01-01 00:00:00'), "
      "('B', 'a', 'exited', '{}', '2030-01-01 00:00:00'), "
      "(X'C3A9', 'a', 'exited', '{}', '2030-01-01 00:00:00'), "
      "('\xc3\xa9', 'a', 'exited', '{}', '2030-01-01 00:00:00'), "
      "(X'62', 'a', 'exited', '{}', '2030-01-01 00:00:00'), "
      "('z', 'a', 'exited', '{}', '2029-12-31 23:59:59'), "
      "('y', 'a', 'exited', '{}', '2030-01-01 00:00:00.5'), "
      "('x', 'a', 'exited', '{}', '2030-01-01'), "
      "('w', 'a', 'exited', '{}', X'00'), "
      "('v', 'a', 'exited', '{}', '9');");
  // SQLite's own ORDER BY supplies the expected order, so the test holds no second copy of the
  // rules. Hex makes text and blob ids comparable as plain strings.
  const std::string want =
      sql("SELECT hex(session_id) FROM sessions ORDER BY updated_at, session_id");
  auto rows = store_->ListSessions();
  ASSERT_TRUE(rows) << rows.error().message();
  std::string got;
  for (const auto& r : *rows) {
    // The byte must be unsigned: a signed 0xC3 would be negative after the shift and index before
    // the digit string. As unsigned it gives C and 3.
    for (unsigned char c : r.SessionID) {
      got += "0123456789ABCDEF"[c >> 4];
      got += "0123456789ABCDEF"[c & 15];
    }
    got += "\n";
  }
  EXPECT_EQ(got, want);
  // Two empty lists would also compare equal, so the count proves that the rows were really
  // inserted and listed.
  EXPECT_EQ(rows->size(), 12u);
}

TEST_F(StoreTest, OldReachabilityTableGainsLaterColumnsOnce) {
  ASSERT_TRUE(store_->Close());
  store_.reset();
  fs::remove(path_);
  // The store is closed and its file removed first, so this statement creates a fresh database
  // with the shorter six-column table and one row in it.
  sql("CREATE TABLE api_reachability (agent_id TEXT NOT NULL, provider_id TEXT NOT NULL, "
      "status TEXT NOT NULL, latency_ms INTEGER, error_type TEXT, checked_at TEXT NOT NULL, "
      "PRIMARY KEY(agent_id, provider_id)); "
      "INSERT INTO api_reachability VALUES('a','p','reachable',NULL,NULL,'t');");
  open();
  const std::string cols =
      "SELECT group_concat(name, ',') FROM pragma_table_info('api_reachability')";
  // The four later columns follow the original six in this order.
  const std::string want =
      "agent_id,provider_id,status,latency_ms,error_type,checked_at,host,http_status,"
      "next_check_at,from_cache\n";
  EXPECT_EQ(sql(cols), want);
  // The row from before the upgrade survives and gets 0 for from_cache, not NULL.
  EXPECT_EQ(sql("SELECT from_cache FROM api_reachability"), "0\n");
  // SQLite refuses to add a column that already exists, so a second open has to notice that the
  // columns are there.
  reopen();
  EXPECT_EQ(sql(cols), want);
}

}  // namespace
}  // namespace tavrin::localstore
