/*
 * Runs the session readers against stores that the tests write under a temporary HOME, and checks
 * what they list, confirm, pass over and report as an error. The StoreTest fixture points HOME at
 * the new directory and overrides CODEX_HOME; both belong to the whole process, so tests of this
 * fixture cannot share a process at the same time. Readers come from ForVariant and are asked
 * through discover_with where an error matters, since the plain Discover turns a failure into an
 * empty list. Incremental tests change a name in the previous candidates: if the changed name
 * comes back, the source was not read again.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <utime.h>

#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <ctime>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/sessionadapter/adapter.h"
#include "internal/sessionadapter/readers.h"
#include "internal/sessionadapter/store_internal.h"
#include "testing/eventually.h"
#include "testing/file_rights.h"
#include "testing/files.h"
#include "testing/native_stores.h"
#include "testing/scoped_env.h"

namespace tavrin::sessionadapter {
namespace {

using internal::find_native_id;

// The tests below also spell out parts of these ids by hand: NativeIdPattern repeats kB in its
// texts, and a Gemini test names a file after kC's first eight digits. Changing an id here means
// changing those places too.
constexpr const char* kA = "0b1d2c3e-4f5a-6b7c-8d9e-0a1b2c3d4e5f";
constexpr const char* kB = "11111111-2222-3333-4444-555555555555";
// Mixed case, so that a reader which changed the case of an id on its way through would be
// noticed.
constexpr const char* kC = "AAAAAAAA-bbbb-CCCC-dddd-eeeeeeeeeeee";

// A private HOME for each test; the Agent stores are written under it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sessionadapter-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a string literal.
    home_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("HOME");
    // Copied at once, because the setenv that follows may invalidate the pointer that getenv
    // returned.
    old_home_ = old ? old : "";
    ::setenv("HOME", home_.c_str(), 1);
    // A CODEX_HOME from the surrounding environment would lead the Codex reader away from the
    // stores written under .codex, so it is overridden for the length of the test.
    codex_env_.emplace("CODEX_HOME", nullptr);
  }
  void TearDown() override {
    codex_env_.reset();
    ::setenv("HOME", old_home_.c_str(), 1);
    std::system(("rm -rf " + home_).c_str());
  }
  // Writes a file at a path relative to the test's HOME and makes the folders above it; writing
  // the same path again replaces the content. A failed ASSERT leaves this helper but not the
  // calling test, which goes on with the failure recorded.
  void write(const std::string& rel, std::string_view text) {
    std::string path = home_ + "/" + rel;
    ASSERT_TRUE(base::make_dirs(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(base::write_file(path, text));
  }
  // Runs the statements on a connection of its own and closes it again. The file is created when
  // missing, so a second call on the same path works on the database that the first one left. For
  // a database in WAL mode the close of this last connection also folds the log in and removes the
  // -wal file, which one of the later tests relies on.
  void sql(const std::string& rel, const std::string& statements) {
    std::string path = home_ + "/" + rel;
    ASSERT_TRUE(base::make_dirs(path.substr(0, path.rfind('/'))));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // EXPECT and not ASSERT, so that the message is freed and the connection closed after a failed
    // statement as well.
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // Sets a fixed time in whole seconds. Fingerprints and the choice between two copies of a
  // conversation depend on modification times, which would otherwise follow from how fast the test
  // writes.
  void set_mtime(const std::string& rel, time_t t) {
    struct utimbuf times {
      t, t
    };
    ASSERT_EQ(::utime((home_ + "/" + rel).c_str(), &times), 0);
  }
  std::string home_, old_home_;
  std::optional<tavrin::testing::ScopedEnv> codex_env_;
};

// Keeps order and repeats, so comparing the result also checks the order of discovery and that an
// id is listed once.
std::vector<std::string> ids(const Candidates& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.ID);
  return out;
}

TEST(NativeIdPattern, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;  // nullptr: no id
  };
  // The neighbours of the digits decide. A letter, a digit or an underscore that touches the id
  // spoils it, while a dash before it or a full stop after it is a boundary. Group lengths have to
  // fit exactly, as the case with seven digits in the first group shows, and of two ids in one
  // text the first is taken.
  const Case cases[] = {
      {"bare", kA, kA},
      {"mixed case kept", kC, kC},
      {"inside text", "session: 11111111-2222-3333-4444-555555555555.", kB},
      {"prefix and dash", "rollout-11111111-2222-3333-4444-555555555555", kB},
      {"letter before", "x11111111-2222-3333-4444-555555555555", nullptr},
      {"digit after", "11111111-2222-3333-4444-5555555555551", nullptr},
      {"underscore after", "11111111-2222-3333-4444-555555555555_", nullptr},
      {"short group", "1111111-2222-3333-4444-555555555555", nullptr},
      {"not hex", "g1111111-2222-3333-4444-555555555555", nullptr},
      {"first of two", "11111111-2222-3333-4444-555555555555 0b1d2c3e-4f5a-6b7c-8d9e-0a1b2c3d4e5f",
       kB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = find_native_id(c.in);
    ASSERT_EQ(got.has_value(), c.want != nullptr);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(GlobEscape, EscapesAndRefusesSlash) {
  // Each character that a glob treats specially gets a backslash, the backslash itself included;
  // an id has none of them and passes unchanged. A slash cannot be made literal within one path
  // component, so text that holds one is refused rather than escaped.
  EXPECT_EQ(internal::glob_escape("a*b?[c]\\"), "a\\*b\\?\\[c\\]\\\\");
  EXPECT_EQ(internal::glob_escape(kA), kA);
  EXPECT_FALSE(internal::glob_escape("../x"));
}

TEST(ReadOnlyUri, EscapesPath) {
  // Left as they are, "?" and "#" would end the path part of the URI, and SQLite would open
  // another file name. The "?" that remains in the result is the one that begins the parameters.
  EXPECT_EQ(internal::read_only_uri("/a b/c?d#e.sqlite"), "file:/a%20b/c%3Fd%23e.sqlite?mode=ro");
}

TEST_F(StoreTest, FingerprintFollowsWalCompanion) {
  write("db.sqlite", "x");
  set_mtime("db.sqlite", 1000);
  std::string path = home_ + "/db.sqlite";
  // The time is in nanoseconds and the size follows it: 1000 seconds become 1000000000000, and the
  // file holds one byte.
  EXPECT_EQ(internal::source_fingerprint(path), "metadata-v3:1000000000000:1");
  write("db.sqlite-wal", "yy");
  set_mtime("db.sqlite-wal", 2000);
  // The companion adds a part of its own, 2000 seconds and two bytes. In WAL mode new rows go to
  // the -wal file and can leave the time and size of the database as they were, so without this
  // part such a change would go unseen.
  EXPECT_EQ(internal::source_fingerprint(path), "metadata-v3:1000000000000:1;wal:2000000000000:2");
  EXPECT_EQ(internal::source_fingerprint(home_ + "/none"), "missing");
}

TEST(ForVariant, ChoosesByTrimmedExactId) {
  // ForVariant trims the id but compares its case, so "Grok" gets an adapter without resume
  // support. DefaultResumable ignores case as well, yet it still wants the whole id: "grok-build"
  // does not pass for "grok".
  EXPECT_TRUE(ForVariant(" grok ").ResumeSupported());
  EXPECT_TRUE(ForVariant("gemini", "default").ResumeSupported());
  EXPECT_FALSE(ForVariant("Grok").ResumeSupported());
  EXPECT_FALSE(ForVariant("other").ResumeSupported());
  EXPECT_TRUE(DefaultResumable(" GROK "));
  EXPECT_FALSE(DefaultResumable("grok-build"));
}

TEST_F(StoreTest, BlankHomeReadsNothing) {
  // A complete session lies under home_, but HOME is then set to blanks. That counts as having no
  // home: the four readers find nothing, and the checked discovery reports success with an empty
  // list, not an error.
  write(".grok/sessions/w/" + std::string(kA) + "/summary.json",
        R"({"info":{"id":")" + std::string(kA) + R"(","cwd":"/w"}})");
  ::setenv("HOME", "  ", 1);
  for (const char* agent : {"grok", "gemini", "claude-code", "codex"}) {
    SCOPED_TRACE(agent);
    const auto& a = ForVariant(agent);
    EXPECT_TRUE(a.CaptureBaseline("/w").empty());
    EXPECT_EQ(a.ConfirmCandidate("/w", kA, "", {}), "");
    auto got = discover_with(a, "", {});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
}

// ---- Grok ----

std::string grok_row(const char* id, const char* cwd, std::int64_t updated, const char* title) {
  // A null title becomes SQL NULL and not an empty text, which the test of a failing row needs.
  // The values are put between single quotes as they are, so they must not contain one.
  return std::string("INSERT INTO session_docs VALUES('") + id + "','" + cwd + "'," +
         std::to_string(updated) + "," + (title ? "'" + std::string(title) + "'" : "NULL") + ");";
}
// The column order is the one that grok_row relies on, as its INSERT names no columns.
constexpr const char* kGrokTable =
    "CREATE TABLE session_docs(session_id TEXT, cwd TEXT, updated_at INTEGER, title TEXT);";
constexpr const char* kGrokDb = ".grok/sessions/session_search.sqlite";

TEST_F(StoreTest, GrokSecondsAndMillisecondsGiveOneTime) {
  // Dividing the second value by 1000 gives the first, so both must come out as one instant.
  EXPECT_EQ(grokUpdatedTime(1'700'000'000), grokUpdatedTime(1'700'000'000'000));
  // 1e11 itself is seconds: far beyond the same value in milliseconds.
  EXPECT_GT(grokUpdatedTime(100'000'000'000), grokUpdatedTime(100'000'000'001));
  // This is the smallest value that is read as milliseconds. It lies in 1973, whereas one less is
  // read as seconds and saturates at the latest time that can be held.
  EXPECT_EQ(grokUpdatedTime(100'000'000'001),
            base::SysTime(std::chrono::milliseconds(100'000'000'001)));
}

TEST_F(StoreTest, GrokDiscoversDatabaseThenLegacy) {
  // Three rows, of which "not-an-id" must drop out without an error. The title of the first has
  // blanks around it that the name must lose, and the time of the second is in milliseconds.
  sql(kGrokDb, std::string(kGrokTable) + grok_row(kA, "/w/app", 1'700'000'000, " Fix bug ") +
                   grok_row("not-an-id", "/w/app", 1, "x") +
                   grok_row(kB, "/w/other", 1'700'000'000'500, "Other"));
  // The same conversation as the second row, under another title. Its title "legacy" must not
  // appear, because the id was already taken from the database.
  write(".grok/sessions/ws/" + std::string(kB) + "/summary.json",
        R"({"info":{"id":")" + std::string(kB) + R"(","cwd":"/w/other"},"summary":"legacy"})");
  // This conversation is in no database row. Its cwd ends in a slash, and the scan for "/w/app"
  // further down must match it all the same.
  write(".grok/sessions/ws/" + std::string(kC) + "/summary.json",
        R"({"info":{"id":")" + std::string(kC) + R"(","cwd":"/w/app/"},"summary":" Old "})");
  const auto& grok = ForVariant("grok");
  auto got = discover_with(grok, "", {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(ids(*got), (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ((*got)[0].Name, "Fix bug");
  EXPECT_EQ((*got)[0].Source, "Grok");
  EXPECT_TRUE((*got)[0].Resumable && (*got)[0].ResumabilityKnown);
  EXPECT_EQ((*got)[1].Name, "Other");  // the database wins over the legacy summary
  EXPECT_EQ((*got)[1].ModifiedAt, grokUpdatedTime(1'700'000'000'500));
  EXPECT_EQ((*got)[2].Name, "Old");
  EXPECT_EQ((*got)[2].SourcePath, home_ + "/.grok/sessions/ws/" + kC + "/summary.json");

  auto filtered = discover_with(grok, "/w/app", {});
  ASSERT_TRUE(filtered);
  // The two come by different ways: kA through the WHERE clause of the query, kC through
  // same_directory on the summary's own cwd.
  EXPECT_EQ(ids(*filtered), (std::vector<std::string>{kA, kC}));

  // Baseline: database rows of the cleaned directory only.
  EXPECT_EQ(grok.CaptureBaseline("/w/app/"), std::vector<std::string>{kA});
  // Blanks around the candidate are trimmed and the bare id is returned. The next line shows the
  // same for an entry of the baseline, where a trailing blank must not keep the id from being
  // refused.
  EXPECT_EQ(grok.ConfirmCandidate("/w/app", std::string(" ") + kA, "", {}), kA);
  EXPECT_EQ(grok.ConfirmCandidate("/w/app", kA, "", {std::string(kA) + " "}), "");
  // The legacy summary of the same directory confirms although not in the baseline.
  EXPECT_EQ(grok.ConfirmCandidate("/w/app", kC, "", grok.CaptureBaseline("/w/app")), kC);
  // The database does hold kA, but for another directory, and no summary names it either.
  EXPECT_EQ(grok.ConfirmCandidate("/w/else", kA, "", {}), "");
}

TEST_F(StoreTest, GrokFailuresEmptyTheDiscovery) {
  const auto& grok = ForVariant("grok");
  auto checked = [&] { return discover_with(grok, "", {}); };
  {
    auto got = checked();  // no store at all
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  // The row is valid except for its title, which is NULL. That single column must fail the whole
  // discovery.
  sql(kGrokDb, std::string(kGrokTable) + grok_row(kA, "/w", 1, nullptr));
  auto got = checked();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "read Grok session row: sql: Scan error on column index 3, name \"title\": "
            "converting NULL to string is unsupported");
  // The plain discovery meets the same failure but can only show it as an empty list.
  EXPECT_TRUE(grok.Discover("").empty());

  // The database is read before the summaries, so its null title would go on hiding the failure
  // that comes next. The table is therefore emptied, not removed.
  sql(kGrokDb, "DELETE FROM session_docs;");
  std::string summary = ".grok/sessions/ws/" + std::string(kB) + "/summary.json";
  // The id is in order and only the directory is blank, so the error that follows comes from the
  // check of the cwd.
  write(summary, R"({"info":{"id":")" + std::string(kB) + R"(","cwd":"  "}})");
  got = checked();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Grok session summary has invalid identity: " + home_ + "/" + summary);
}

TEST_F(StoreTest, GrokIncrementalTakesOverUnchangedDatabase) {
  sql(kGrokDb, std::string(kGrokTable) + grok_row(kA, "/w", 1'700'000'000, "first"));
  const auto& grok = ForVariant("grok");
  auto first = discover_with(grok, "", {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  // A marked previous candidate shows that nothing was read again.
  Candidates previous = *first;
  previous[0].Name = "kept";
  auto again = discover_with(grok, "", previous);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].Name, "kept");
  // Only a newer write-ahead log companion makes the database count as changed.
  write(std::string(kGrokDb) + "-wal", "");
  // The empty -wal adds no row, so the name "first" can only come from reading the database again.
  // With the companion present, ReadOnlyDb also leaves out the immutable option and reads through
  // its own file layer.
  again = discover_with(grok, "", previous);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].Name, "first");
}

TEST_F(StoreTest, GrokDatabaseThatIsNoFileFails) {
  // make_dirs creates the last part of the path too, so a folder now stands where the database
  // file belongs.
  ASSERT_TRUE(base::make_dirs(home_ + "/" + kGrokDb));
  auto got = discover_with(ForVariant("grok"), "", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "open Grok session database: Grok session database is not a "
            "regular file: " +
                home_ + "/" + kGrokDb);
}

// ---- Gemini ----

TEST_F(StoreTest, GeminiChatRecords) {
  const std::string a = kA;
  write(".gemini/tmp/p1/.project_root", "/w/app\n");
  write(".gemini/tmp/p1/chats/one.json",
        R"({"sessionId":")" + a + R"(","summary":"Sum","messages":[{"type":"user"}]})");
  const std::string b = kB;
  // The title arrives in a $set record after the one that names the session. The log ends with a
  // newline so that each case below can add its own records at the end.
  std::string log = R"({"sessionId":")" + b + R"("}
{"$set":{"title":"Titled"}}
{"type":"user","content":"hi","id":"m1"}
{"type":"gemini","content":"ok","id":"m2"}
)";
  write(".gemini/tmp/p1/chats/two.JSONL", log);
  // The first record is whole and names kC, the second breaks off inside a text. Discovery leaves
  // such a chat out, while the baseline at the end of this test lists its id.
  write(".gemini/tmp/p1/chats/cut.jsonl", R"({"sessionId":")" + std::string(kC) + R"("}
{"type":"user","con)");
  const auto& gemini = ForVariant("gemini");
  auto got = discover_with(gemini, "/w/app", {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(ids(*got), (std::vector<std::string>{a, b}));  // the cut chat gives nothing
  EXPECT_EQ((*got)[0].Name, "Sum");
  EXPECT_TRUE((*got)[0].Resumable);
  EXPECT_EQ((*got)[0].WorkingDirectory, "/w/app");
  EXPECT_EQ((*got)[1].Name, "Titled");
  EXPECT_TRUE((*got)[1].Resumable);

  struct Case {
    const char* name;
    std::string tail;
    bool resumable;
  };
  // A rewind takes out the named message and what came after it, and a chat is resumable while a
  // user turn is left. The log holds the user message m1 and then the reply m2: going back to m1
  // leaves nothing, going back to m2 leaves m1. The fourth case then gives the id m1 to a message
  // of another kind, which replaces the user turn.
  const Case cases[] = {
      {"rewind to the user message removes both", R"({"$rewindTo":"m1"})", false},
      {"rewind to an unknown id removes all", R"({"$rewindTo":"zz"})", false},
      {"rewind to the reply keeps the user turn", R"({"$rewindTo":"m2"})", true},
      {"same id of another kind clears the turn",
       R"({"$rewindTo":"m2"}{"type":"info","content":"x","id":"m1"})", false},
      {"record without type is no message", R"({"$rewindTo":"m1"}{"content":"x"})", false},
      {"untyped message in an array is a turn", R"({"$rewindTo":"m1"}{"history":[{}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written from the common log each time, so the tails of earlier cases do not add up.
    write(".gemini/tmp/p1/chats/two.JSONL", log + c.tail);
    auto now = gemini.Discover("/w/app");
    // The chat stays listed when its turns are gone; the cases differ in whether it can be
    // resumed, not in whether it is found.
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1].Resumable, c.resumable);
  }

  EXPECT_EQ(gemini.ConfirmCandidate("/w/app/", b, "", {}), b);
  EXPECT_EQ(gemini.ConfirmCandidate("/w/app", b, "", {b}), "");
  EXPECT_EQ(gemini.ConfirmCandidate("/w/elsewhere", b, "", {}), "");
  // The chat still being written was there before a start all the same.
  auto baseline = gemini.CaptureBaseline("");
  // The order of a baseline is not what is tested, so it is sorted. In byte order "0b1d" comes
  // before "1111" and that before "AAAA", which is the order of the expected list.
  std::sort(baseline.begin(), baseline.end());
  EXPECT_EQ(baseline, (std::vector<std::string>{a, b, kC}));
}

// A chat that Gemini CLI is still writing already names its session: a new
// conversation is confirmed while its first answer is on the way, and one
// from before a start is in that start's baseline.
TEST_F(StoreTest, GeminiChatBeingWrittenHasItsId) {
  const std::string a = kA, b = kB;
  write(".gemini/tmp/p/.project_root", "/w/app\n");
  // Here the cut lies in the second line, after a complete record that names the session.
  write(".gemini/tmp/p/chats/old.jsonl",
        R"({"sessionId":")" + a + "\"}\n{\"type\":\"user\",\"content\":\"still wri");
  const auto& gemini = ForVariant("gemini");
  auto baseline = gemini.CaptureBaseline("/w/app");
  EXPECT_EQ(baseline, std::vector<std::string>{a});
  // Here it lies inside the one object that also holds the sessionId, so the id has to be taken
  // from a record that is never closed.
  write(".gemini/tmp/p/chats/new.json",
        R"({"sessionId":")" + b + R"(","messages":[{"type":"user","content":"hel)");
  EXPECT_EQ(gemini.ConfirmCandidate("/w/app", b, "", baseline), b);
  // The old chat is just as unfinished, yet it is refused, because it was already in the baseline
  // when the new one began.
  EXPECT_EQ(gemini.ConfirmCandidate("/w/app", a, "", baseline), "");
  // Discovery still waits for the whole of it.
  EXPECT_TRUE(gemini.Discover("/w/app").empty());
}

// Chats are read in pieces; what a chat gives does not depend on where the
// pieces fall, and a chat the JSON decoder refuses gives nothing.
TEST_F(StoreTest, GeminiChatsReadInPiecesAsTheDecoderReadsThem) {
  const std::string a = kA;
  write(".gemini/tmp/p/.project_root", "/w");
  // An object left open after its first member; each case adds the rest and the closing brace.
  const std::string head = R"({"sessionId":")" + a + "\",";
  // found tells whether the chat gives a candidate at all, and title is the name expected then.
  // Few of the chats hold a user message, so resumable is false unless a case says otherwise.
  struct Case {
    const char* name;
    std::string chat;
    bool found;
    std::string title;
    bool resumable = false;
  };
  std::vector<Case> cases = {
      {"keys fold, the last one counts",
       R"({"SESSIONID":")" + a + R"(","Title":"one","title":"two","ſummary":"s"})", true, "two"},
      {"a later title that is no text", head + R"("title":"one","title":5,"summary":"s"})", true,
       "s"},
      {"null between records", head + R"("x":1} null {"title":"T"})", true, "T"},
      {"unicode blank after the last record", head + "\"title\":\"T\"}\n\v\u3000", true, "T"},
      {"text after the last record", head + "\"title\":\"T\"} x", false, ""},
      {"a record that is no object", head + "\"title\":\"T\"} [1]", false, ""},
      {"a number past float64", head + R"("n":1e400})", false, ""},
      {"numbers that fit", head + R"("n":[-0,1.5e-3,18446744073709551615,-9223372036854775808]})",
       true, ""},
      {"a bad escape in a skipped text", head + R"("content":"\x"})", false, ""},
      {"a control character in a text", head + "\"content\":\"a\tb\"}", false, ""},
      {"a lone high surrogate", head + R"("title":"\ud800\u0041"})", true,
       std::string("\xEF\xBF\xBD") + "A"},
      {"a surrogate pair", head + R"("title":"\ud83d\ude00 x"})", true, "\xF0\x9F\x98\x80 x"},
      {"invalid UTF-8 kept as U+FFFD", head + "\"title\":\"a\xff\"}", true, "a\xEF\xBF\xBD"},
      {"message list entries that are no objects",
       head + R"("messages":[1,"x",null,{"role":"user","id":"m"}]})", true, "", true},
      {"a message array under a message counts for nothing",
       head + R"("messages":[{"type":"info","messages":[{"type":"user"}]}]})", true, ""},
      {"$set with the fields", R"({"$set":{"sessionId":")" + a + R"(","title":"S"}})", true, "S"},
      {"$set that is no object skips the record", head + R"("title":"T"}{"$set":1,"title":"U"})",
       true, "T"},
      {"long texts",
       head + R"("content":")" + std::string(200'000, 'c') + R"(","title":")" +
           std::string(70'000, 't') + "\"}",
       true, std::string(64 << 10, 't')},
  };
  // The record is one level; 999 more inside it are the most the decoder takes.
  std::string open, close;
  // Both strings grow in the same step, so each opening bracket has its closing one.
  for (int i = 0; i < 999; ++i) open += "[", close += "]";
  cases.push_back({"1000 levels", head + "\"d\":" + open + close + "}", true, ""});
  // One more pair of brackets than in the case before, which is enough for the whole chat to be
  // refused.
  cases.push_back({"1001 levels", head + "\"d\":[" + open + close + "]}", false, ""});
  // Escapes and characters of several bytes across the reader's pieces.
  for (std::size_t pad = 65'520; pad < 65'545; ++pad) {
    cases.push_back(
        {"piece edge",
         head + "\"p\":\"" + std::string(pad, ' ') + R"(","title":"\ud83d\ude00é\"\u00e9"})", true,
         "\xF0\x9F\x98\x80\xC3\xA9\"\xC3\xA9"});
  }
  const auto& gemini = ForVariant("gemini");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file and the scan gets no previous candidates, so each content is read
    // afresh.
    write(".gemini/tmp/p/chats/c.json", c.chat);
    auto got = discover_with(gemini, "", {});
    // A chat that the decoder refuses is no failure of the scan. The result is good and simply has
    // no candidate for it.
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.found ? 1u : 0u);
    if (!c.found) continue;
    EXPECT_EQ((*got)[0].ID, a);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both names in full, and one of
    // them is 65,536 bytes long. The message gives the length and the first 80 bytes instead.
    EXPECT_TRUE((*got)[0].Name == c.title)
        << (*got)[0].Name.size() << " bytes: " << (*got)[0].Name.substr(0, 80);
    EXPECT_EQ((*got)[0].Resumable, c.resumable);
  }
}

TEST_F(StoreTest, GeminiNumberTitleIsEmptyAndNameFallsBack) {
  write(".gemini/tmp/p/.project_root", "/w");
  // A title that is a number counts as empty, so the name field is used next. The chat has no
  // message and is therefore listed without being resumable.
  write(".gemini/tmp/p/chats/c.json",
        R"({"sessionId":")" + std::string(kA) + R"(","title":7,"name":"N"})");
  auto got = ForVariant("gemini").Discover("");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "N");
  EXPECT_FALSE(got[0].Resumable);
}

TEST_F(StoreTest, GeminiProjectFallbacks) {
  const auto& gemini = ForVariant("gemini");
  // This project folder has no .project_root file.
  write(".gemini/tmp/app/chats/c.json", R"({"sessionId":")" + std::string(kA) + R"("})");
  EXPECT_EQ(ids(gemini.Discover("")), std::vector<std::string>{kA});
  // Without a marker the name of the project folder stands for the directory: "app" is the last
  // part of "/work/app". The path "/" in the next check has no such part, so no project fits it.
  EXPECT_EQ(ids(gemini.Discover("/work/app")), std::vector<std::string>{kA});
  // The root directory must not be taken for a request to list everything, as the empty directory
  // is.
  EXPECT_TRUE(gemini.Discover("/").empty());
  // A matching marker without chats hides the fallback, except in the checked walk.
  write(".gemini/tmp/other/.project_root", "/work/app");
  // The folder "other" now claims "/work/app" by its marker but has no chats, so the plain
  // discovery comes back empty. The checked one still finds the chat in "app".
  EXPECT_TRUE(gemini.Discover("/work/app").empty());
  auto checked = discover_with(gemini, "/work/app", {});
  ASSERT_TRUE(checked);
  EXPECT_EQ(ids(*checked), std::vector<std::string>{kA});
  // A chats path that is a file fails the checked walk.
  write(".gemini/tmp/other/chats", "");
  checked = discover_with(gemini, "/work/app", {});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "discover Gemini projects: Gemini chats path is not a "
            "directory: " +
                home_ + "/.gemini/tmp/other/chats");
}

// Gemini CLI 0.72's own layout, with what a user's store can also hold: a
// link to a chat that is gone, a chat that `sudo gemini` left to another
// user, a project whose marker is such a file. Each is passed over; every
// other conversation, also those named after them, is found.
TEST_F(StoreTest, GeminiChatsThatCannotBeReadAreSkipped) {
  // The ids a and b belong to chats that must be found, c to a chat that cannot be opened, and d
  // to a project whose marker cannot be read.
  const std::string a = kA, b = kB, c = kC, d = "22222222-3333-4444-5555-666666666666";
  const std::string chats = home_ + "/.gemini/tmp/app/chats/";
  testing::put_gemini_chat(home_, "/w/app", a, 1, "2026-12-17T09-13");
  const std::string later = testing::put_gemini_chat(home_, "/w/app", b, 2, "2026-12-17T09-40");
  ASSERT_EQ(::symlink((chats + "gone.jsonl").c_str(),
                      (chats + "session-2026-12-17T09-20-dangling.jsonl").c_str()),
            0);
  const std::string loop = chats + "session-2026-12-17T09-21-loop.json";
  // A link that points to itself, so opening it fails for a different reason than the link to a
  // missing file above.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string foreign = testing::put_gemini_chat(home_, "/w/app", c, 1, "2026-12-17T09-30");
  // Another user's project, with a marker of its own only they can read.
  testing::put_gemini_chat(home_, "/w/root-only", d, 1);
  const std::string marker = home_ + "/.gemini/tmp/root-only/.project_root";
  // The chat in the root-only project keeps its own rights; it must stay out because the marker
  // that names its directory cannot be read. Changing an owner needs root, and root reads past the
  // mode 0600, so the scans below run inside without_file_override.
  for (const auto& path : {foreign, marker}) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  const auto& gemini = ForVariant("gemini");
  // Once for the one directory and once unfiltered. The expected list is the same, since the
  // remaining project, root-only, has nothing that can be attributed to a directory.
  for (const char* dir : {"/w/app", ""}) {
    SCOPED_TRACE(std::string("folder ") + dir);
    testing::without_file_override([&] {
      auto got = discover_with(gemini, dir, {});
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(ids(*got), (std::vector<std::string>{a, b}));
      EXPECT_EQ((*got)[1].SourcePath, later);
      EXPECT_EQ((*got)[1].WorkingDirectory, "/w/app");
      EXPECT_TRUE((*got)[1].Resumable);
      // Taken over unchanged by the next scan, the unreadable ones still skipped.
      auto again = discover_with(gemini, dir, *got);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(ids(*again), (std::vector<std::string>{a, b}));
      EXPECT_EQ(gemini.Discover(dir).size(), 2u);
    });
  }
  testing::without_file_override([&] {
    EXPECT_EQ(gemini.ConfirmCandidate("/w/app", b, "", {}), b);
    // The file exists and carries the id in its name, but its content cannot be read, and the name
    // alone does not confirm a conversation.
    EXPECT_EQ(gemini.ConfirmCandidate("/w/app", c, "", {}), "");
  });
  // A project whose chats folder is another user's, unlistable: passed
  // over, and said once however many scans meet it.
  const std::string e = "33333333-4444-5555-6666-777777777777";
  const std::string sealed = home_ + "/.gemini/tmp/sealed/chats";
  testing::put_gemini_chat(home_, "/w/sealed", e, 1);
  // Only the chats folder changes hands here; the marker beside it can still be read and ties the
  // project to "/w/sealed".
  ASSERT_EQ(::chown(sealed.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(sealed.c_str(), 0700), 0);
  // One whose whole project folder is, found by the folder's name alone.
  const std::string locked = home_ + "/.gemini/tmp/locked";
  testing::put_gemini_chat(home_, "/w/locked", "44444444-5555-6666-7777-888888888888", 1);
  // Here the folder above is closed, so neither the marker nor the chats can be reached. What is
  // left is the name "locked", which equals the last part of "/w/locked".
  ASSERT_EQ(::chown(locked.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  // Set before the scans so that the warnings they write are kept in capture and can be counted.
  auto capture = std::make_shared<base::CaptureHandler>();
  base::set_default_logger(base::Logger(capture));
  testing::without_file_override([&] {
    // Folders are asked for more than once on purpose: five scans must give two records, one for
    // each closed folder.
    for (const char* dir : {"", "/w/sealed", "", "/w/locked", "/w/locked"}) {
      SCOPED_TRACE(std::string("folder ") + dir);
      auto got = discover_with(gemini, dir, {});
      ASSERT_TRUE(got) << got.error().message();
      // The empty directory still finds the two readable chats, while the scans for the closed
      // projects find nothing and do not fail either.
      const std::vector<std::string> want =
          *dir ? std::vector<std::string>{} : std::vector<std::string>{a, b};
      EXPECT_EQ(ids(*got), want);
    }
  });
  const auto said = capture->records();
  ASSERT_EQ(said.size(), 2u);
  for (std::size_t i = 0; i < said.size(); ++i) {
    EXPECT_EQ(said[i].level, base::Level::kWarn);
    EXPECT_EQ(said[i].message, "Gemini chats folder cannot be listed; its chats are passed over");
    ASSERT_EQ(said[i].attrs.size(), 2u);
    EXPECT_EQ(said[i].attrs[0].key, "path");
    EXPECT_EQ(std::get<std::string>(said[i].attrs[0].value), i == 0 ? sealed : locked + "/chats");
  }
  // Both folders are opened up again, so that the failure checked next can come from the projects
  // folder alone.
  ASSERT_EQ(::chmod(sealed.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  // Only a projects folder that cannot be listed fails the walk.
  ASSERT_EQ(::chmod((home_ + "/.gemini/tmp").c_str(), 0), 0);
  testing::without_file_override([&] {
    auto got = discover_with(gemini, "", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "discover Gemini projects: open " + home_ + "/.gemini/tmp: Permission denied");
  });
  ASSERT_EQ(::chmod((home_ + "/.gemini/tmp").c_str(), 0755), 0);
}

// Gemini CLI names a chat after the first 8 digits of its id: confirming an
// id reads only the chats whose names can hold it (and those named some
// other way), so a session that waits for its chat does not read every
// chat of the folder each second. A chat whose name carries other digits
// is never opened, whatever it holds.
TEST_F(StoreTest, GeminiConfirmationReadsOnlyTheChatsNamedForTheId) {
  const std::string a = kA, b = kB, c = kC;
  const auto& gemini = ForVariant("gemini");
  const std::string of_b = testing::put_gemini_chat(home_, "/w/app", b, 1, "2026-12-17T09-13");
  // Holds a's id under a name that says b's.
  const std::string chats = of_b.substr(0, of_b.rfind('/') + 1);
  // The first eight digits of b, 11111111, go into the name of a file whose content will be a's
  // chat.
  const std::string misnamed = chats + "session-2026-12-17T09-14-" + b.substr(0, 8) + ".jsonl";
  const std::string of_a = testing::put_gemini_chat(home_, "/w/app", a, 1, "2026-12-17T09-14");
  ASSERT_EQ(::rename(of_a.c_str(), misnamed.c_str()), 0);
  // Two files now carry b's digits in their names. The one that holds another id must not get in
  // the way.
  EXPECT_EQ(gemini.ConfirmCandidate("/w/app", b, "", {}), b);
  // a's digits are 0b1d2c3e, and the one chat that holds its id is named for 11111111. The answer
  // is empty because that file is not looked into.
  EXPECT_EQ(gemini.ConfirmCandidate("/w/app", a, "", {}), "");
  // The id's digits in either case; a resumed chat's file of its own.
  const std::string of_c = testing::put_gemini_chat(home_, "/w/app", c, 1, "2026-12-17T09-20");
  // kC begins with AAAAAAAA, written here in lower case, and an extra "-1-" stands before the
  // digits. Neither may keep the chat from being read.
  ASSERT_EQ(::rename(of_c.c_str(), (chats + "session-2026-12-17T09-20-1-aaaaaaaa.jsonl").c_str()),
            0);
  EXPECT_EQ(gemini.ConfirmCandidate("/w/app", c, "", {}), c);
  // A chat named without the digits is read.
  write(".gemini/tmp/app/chats/plain.json", R"({"sessionId":")" + a + R"("})");
  // The digits in a name can rule a chat out, but "plain" carries none, so this file has to be
  // opened and confirms the id that was refused above.
  EXPECT_EQ(gemini.ConfirmCandidate("/w/app", a, "", {}), a);
}

TEST_F(StoreTest, GeminiIncrementalTakesOverUnchangedChat) {
  write(".gemini/tmp/p/.project_root", "/w");
  write(".gemini/tmp/p/chats/c.json", R"({"sessionId":")" + std::string(kA) + R"(","title":"T"})");
  const auto& gemini = ForVariant("gemini");
  auto first = gemini.Discover("");
  ASSERT_EQ(first.size(), 1u);
  // The chat on disk is still titled "T". Getting "kept" back shows that the unchanged file was
  // not parsed again.
  first[0].Name = "kept";
  auto again = discover_with(gemini, "", first);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].Name, "kept");
}

// ---- Claude Code ----

TEST(ClaudeSlug, Cases) {
  EXPECT_EQ(claudeProjectSlug("/Users/ann/my.app"), "-Users-ann-my-app");
  // The last character is one letter of two bytes and gives one dash, the slash before it another.
  // In the next line the two bytes form no character, so each gives a dash of its own.
  EXPECT_EQ(claudeProjectSlug("/Users/ann/my project/\xc3\xa4"), "-Users-ann-my-project--");
  EXPECT_EQ(claudeProjectSlug("/a\xff\xfe"), "-a--");
  EXPECT_EQ(claudeProjectSlug(""), "");
}

TEST_F(StoreTest, ClaudeDiscoversHistories) {
  // c has text before the id. The whole file name without its extension is the conversation's id,
  // not just the part that looks like one.
  const std::string a = kA, b = kB, c = std::string("pre-") + kC;
  // Of these records the text " T " names the conversation, without its blanks. The empty
  // customTitle, the title that is a number and the line that is no JSON must not undo that, nor
  // hide the user turn in the last line.
  write(".claude/projects/-w-app/" + a + ".jsonl",
        "{\"summary\":\"S\"}\n{\"customTitle\":\"Mine\"}\n{\"customTitle\":\"\"}\n"
        "{\"title\":\" T \"}\n{\"title\":5}\nnot json\n{\"type\":\"user\",\"cwd\":\"/w/app\"}\n");
  // An extension in capitals is accepted, and the cwd with its final slash still belongs to
  // "/w/app". With no turn in it the conversation is found but cannot be resumed.
  write(".claude/projects/-w-app/" + b + ".JSONL", "{\"summary\":\"only\",\"cwd\":\"/w/app/\"}\n");
  // The name holds no id, so the file is no conversation even though it contains a user record.
  write(".claude/projects/-w-app/notes.jsonl", "{\"type\":\"user\"}\n");
  // The first line holds (1 << 20) + 10, that is 1,048,586, filler characters. The directory in
  // the line after it is still found, as the check for "/w/o" shows, but the turn there no longer
  // makes the conversation resumable.
  write(".claude/projects/-w-other/" + c + ".jsonl",
        "{\"x\":\"" + std::string((1 << 20) + 10, 'x') +
            "\"}\n{\"type\":\"assistant\",\"cwd\":\"/w/o\"}\n");
  const auto& claude = ForVariant(" claude-code ");
  auto got = discover_with(claude, "", {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(ids(*got), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ((*got)[0].Name, "T");
  EXPECT_TRUE((*got)[0].Resumable);
  EXPECT_EQ((*got)[0].WorkingDirectory, "/w/app");
  EXPECT_EQ((*got)[0].Source, "Claude Code");
  EXPECT_EQ((*got)[1].Name, "only");
  EXPECT_FALSE((*got)[1].Resumable);
  EXPECT_FALSE((*got)[2].Resumable);  // the turn lies after a line over 1 MiB
  EXPECT_EQ((*got)[2].WorkingDirectory, "/w/o");
  EXPECT_EQ(ids(claude.Discover("/w/app")), (std::vector<std::string>{a, b}));

  EXPECT_TRUE(claude.CaptureBaseline(" ").empty());
  // The baseline reaches further than discovery for the same directory: c lies under -w-other and
  // is in it all the same.
  auto baseline = claude.CaptureBaseline("/w/app");
  std::sort(baseline.begin(), baseline.end());
  EXPECT_EQ(baseline, (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(claude.ConfirmCandidate("/w/app", a, "", {}), a);
  EXPECT_EQ(claude.ConfirmCandidate("/w/app", a, "", {" " + a}), "");
  // The history of a lies in the project folder -w-app, so it does not confirm for a directory
  // with another slug.
  EXPECT_EQ(claude.ConfirmCandidate("/w/other", a, "", {}), "");

  // Unchanged files are taken over whole.
  Candidates previous = *got;
  previous[0].Name = "kept";
  auto again = discover_with(claude, "", previous);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].Name, "kept");
}

// Claude Code 2.1 names a conversation with "ai-title" records (the model's
// title, written again as the conversation goes on); a name the user gave
// it comes first.
TEST_F(StoreTest, ClaudeTakesTheModelsTitleUnlessTheUserNamedTheConversation) {
  // Left open after the sessionId key; each use adds the id and closes the record.
  const std::string ai = R"({"type":"ai-title","aiTitle":"Fix the parser","sessionId":")";
  struct Case {
    const char* what;
    std::string extra;
    const char* name;
  } cases[] = {
      {"the model's title", ai + kA + "\"}\n" + ai + kA + "\"}\n", "Fix the parser"},
      {"the user's name over it",
       ai + kA + "\"}\n" + R"({"type":"custom-title","customTitle":"Mine","sessionId":")" + kA +
           "\"}\n",
       "Mine"},
      {"the model's title over a summary",
       std::string(R"({"type":"summary","summary":"S"})") + "\n" + ai + kA + "\"}\n",
       "Fix the parser"},
      {"no title", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The history is set up anew for each case, as the last one shows by expecting no name, and
    // the records of the case are then appended to it.
    const std::string path = testing::put_claude_code_history(home_, "-w-app", kA, "/w/app");
    std::ofstream(path, std::ios::app) << c.extra;
    auto got = discover_with(ForVariant("claude-code"), "", {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Name, c.name);
  }
}

TEST_F(StoreTest, ClaudeConfirmsThroughEitherFormOfALinkedPath) {
  ASSERT_TRUE(base::make_dirs(home_ + "/real/app"));
  ASSERT_EQ(::symlink((home_ + "/real").c_str(), (home_ + "/link").c_str()), 0);
  const auto& claude = ForVariant("claude-code");
  // The history is stored once under the slug of the real path and once under that of the link,
  // while the question is asked by the link path both times.
  for (const char* form : {"/real/app", "/link/app"}) {
    SCOPED_TRACE(form);
    // Without this, the history of the first round would still be there and would confirm the id
    // in the second round.
    std::system(("rm -rf " + home_ + "/.claude").c_str());
    write(".claude/projects/" + claudeProjectSlug(home_ + form) + "/" + kA + ".jsonl", "{}\n");
    EXPECT_EQ(claude.ConfirmCandidate(home_ + "/link/app", kA, "", {}), kA);
  }
}

TEST_F(StoreTest, ClaudeHistoriesThroughLinksAreReadLikeFiles) {
  const std::string a = kA, b = kB, c = kC, d = "22222222-3333-4444-5555-666666666666";
  const std::string dir = ".claude/projects/-w-app/";
  write(dir + a + ".jsonl", "{\"type\":\"user\",\"cwd\":\"/w/app\"}\n");
  write("elsewhere/b.jsonl", "{\"summary\":\"linked\",\"cwd\":\"/w/app\"}\n");
  set_mtime(dir + a + ".jsonl", 1'000'000);
  // The time is set on the file behind the link, which is the one the candidate must report.
  set_mtime("elsewhere/b.jsonl", 2'000'000);
  ASSERT_EQ(::mkfifo((home_ + "/elsewhere/pipe").c_str(), 0600), 0);
  // A link to a history, one to nothing and one to a pipe.
  for (auto [id, target] : {std::pair{b, "elsewhere/b.jsonl"}, std::pair{c, "elsewhere/gone.jsonl"},
                            std::pair{d, "elsewhere/pipe"}}) {
    ASSERT_EQ(::symlink((home_ + "/" + target).c_str(), (home_ + "/" + dir + id + ".jsonl").c_str()),
              0);
  }
  const auto& claude = ForVariant("claude-code");
  auto got = discover_with(claude, "", {});
  ASSERT_TRUE(got) << got.error().message();
  // c leads to nothing and d to a pipe. Both are passed over without an error and without waiting
  // for a writer.
  ASSERT_EQ(ids(*got), (std::vector<std::string>{a, b}));
  EXPECT_EQ((*got)[0].ModifiedAt, base::SysTime(std::chrono::seconds(1'000'000)));
  // This is the time of the target. The link itself was made just now and would give a much later
  // one.
  EXPECT_EQ((*got)[1].ModifiedAt, base::SysTime(std::chrono::seconds(2'000'000)));
  EXPECT_EQ((*got)[1].Name, "linked");
  // The fingerprint must be the one that the next scan computes from the stored path. If it
  // described the link and not its target, a changed history would go unnoticed or an unchanged
  // one would be read each time.
  for (const auto& h : *got) EXPECT_EQ(h.SourceFingerprint, internal::source_fingerprint(h.SourcePath));

  // Taken over as they were by a scan that has them.
  Candidates previous = *got;
  previous[1].Name = "kept";
  auto again = discover_with(claude, "", previous);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(ids(*again), (std::vector<std::string>{a, b}));
  EXPECT_EQ((*again)[1].Name, "kept");
}

// The thread that scans, held in a signal handler while another thread
// looks at its open files and writes: a moment of the scan that lasts as
// long as the test needs it.
int hold_fds[2] = {-1, -1};     // handler -> test: "held"
int release_fds[2] = {-1, -1};  // test -> handler: "go on"
// Runs on the scanning thread as a signal handler: it sends one byte to say that the thread is
// held, then blocks until the test answers. It keeps to read and write, which are allowed in a
// handler, and puts errno back because the interrupted code may be about to look at it.
void hold_here(int) {
  const int saved = errno;
  char c = 1;
  (void)!::write(hold_fds[1], &c, 1);
  while (::read(release_fds[0], &c, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

// The offset of the descriptor fd of this process when it is open on path;
// -1 otherwise. Allocates nothing, so that it may run while another thread
// of the process is held anywhere.
long long offset_on(int fd, const char* path) {
  char link[64], target[4096], info[256];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return -1;
  // readlink does not end its result with a zero byte, which is why one byte of the buffer was
  // held back above.
  target[n] = '\0';
  // The kernel gives the resolved absolute path, so the caller has to pass the path in that form,
  // too.
  if (std::strcmp(target, path) != 0) return -1;
  std::snprintf(link, sizeof link, "/proc/self/fdinfo/%d", fd);
  const int f = ::open(link, O_RDONLY | O_CLOEXEC);
  if (f < 0) return -1;
  const ssize_t got = ::read(f, info, sizeof info - 1);
  ::close(f);
  if (got <= 0) return -1;
  info[got] = '\0';
  long long pos = -1;
  // The offset stands in the line that begins with "pos:". The blank in the pattern also matches
  // the tab that follows there.
  return std::sscanf(info, "pos: %lld", &pos) == 1 ? pos : -1;
}

// Claude Code appends while a scan reads. A line written after the scan
// read to the end of the history (here while it decodes a long last line)
// must make the next scan read the history again.
//
// The appender waits until the scan's descriptor of the history stands at
// its end, holds the scanning thread there, checks that it still does, and
// only then appends. A try in which the scan had already let go of the
// file, or in which it read the appended line itself, proves nothing and is
// made again.
TEST_F(StoreTest, ClaudeLineAppendedDuringAReadIsReadNextTime) {
  const std::string rel = std::string(".claude/projects/-w-app/") + kA + ".jsonl";
  const std::string path = home_ + "/" + rel;
  // The last line is over 8 MiB long, so the reader is busy with it for a while after its
  // descriptor has reached the end of the file. It has no newline, which is why the appended text
  // begins with one.
  const std::string text =
      "{\"title\":\"before\",\"cwd\":\"/w/app\"}\n{\"pad\":\"" + std::string(8 << 20, 'p') + "\"}";
  const auto& claude = ForVariant("claude-code");
  ASSERT_EQ(::pipe2(hold_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release_fds, O_CLOEXEC), 0);
  struct sigaction hold {};
  struct sigaction before {};
  hold.sa_handler = hold_here;
  // Lets system calls of the scan that the signal interrupts go on, where they would otherwise
  // fail with EINTR and change what is being tested.
  hold.sa_flags = SA_RESTART;
  ::sigemptyset(&hold.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &hold, &before), 0);
  // The scan runs on this thread. The signal is sent to this thread id, because one sent to the
  // process could be delivered to the appending thread.
  const pid_t scanner = static_cast<pid_t>(::syscall(SYS_gettid));
  bool caught = false;
  for (int attempt = 0; attempt < 100 && !caught; ++attempt) {
    // Puts the original content back, as an earlier try may have appended its line.
    write(rel, text);
    // scanned ends the loops of the appender in a try where it never caught the file open;
    // appended tells whether the line was written while the scan was held.
    std::atomic<bool> scanned{false};
    std::atomic<bool> appended{false};
    auto appender = std::async(std::launch::async, [&] {
      // The descriptor the scan opens the history with.
      int fd = -1;
      while (fd < 0 && !scanned) {
        // Descriptors 0 to 2 are the standard streams, so the search begins at 3.
        for (int i = 3; i < 1024 && fd < 0; ++i)
          if (offset_on(i, path.c_str()) >= 0) fd = i;
        std::this_thread::yield();
      }
      while (!scanned && offset_on(fd, path.c_str()) >= 0) {
        // The scan is still reading, and a line added now could be read by it. The appender looks
        // again until the offset equals the length of the text.
        if (offset_on(fd, path.c_str()) != static_cast<long long>(text.size())) {
          std::this_thread::yield();
          continue;
        }
        ::syscall(SYS_tgkill, ::getpid(), scanner, SIGUSR2);
        char c;
        // The signal has been sent but may not have arrived yet. From this byte on the scanning
        // thread is known to stand still.
        while (::read(hold_fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        // Looked at again, because the scan may have closed the file between the first look and
        // the hold; then nothing is appended. The release byte below is written in either case,
        // since the scanning thread would otherwise stay blocked.
        if (offset_on(fd, path.c_str()) == static_cast<long long>(text.size())) {
          const int w = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          // The text is 19 bytes long: 17 for the record and a newline on each side. A shorter
          // write does not count as appended.
          appended = w >= 0 && ::write(w, "\n{\"title\":\"after\"}\n", 19) == 19;
          ::close(w);
        }
        (void)!::write(release_fds[1], &c, 1);
        return;
      }
    });
    auto first = discover_with(claude, "", {});
    // Must come before the get below, or an appender that never found the descriptor would go on
    // looking for ever.
    scanned = true;
    appender.get();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), 1u);
    // A try counts only when the line was written and this scan still gave the old title;
    // otherwise the file is restored and the loop goes round again.
    if (!appended || (*first)[0].Name != "before") continue;
    caught = true;
    // Hands over the candidate of the interrupted scan. Had its fingerprint been that of the
    // longer file, the history would now pass for unchanged and keep the name "before".
    auto next = discover_with(claude, "", *first);
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0].Name, "after");
  }
  ::sigaction(SIGUSR2, &before, nullptr);
  for (int* p : {hold_fds, release_fds}) ::close(p[0]), ::close(p[1]);
  EXPECT_TRUE(caught) << "no try held the scan inside its read";
}

// A history that `sudo claude` left to another user cannot be opened; the
// walk passes over it as over a link to nothing, and finds the others.
TEST_F(StoreTest, ClaudeHistoryOfAnotherUserIsSkipped) {
  const std::string a = kA, b = kB;
  const std::string foreign = testing::put_claude_code_history(home_, "-w-app", a, "/w/app");
  testing::put_claude_code_history(home_, "-w-app", b, "/w/app");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0600), 0);
  const auto& claude = ForVariant("claude-code");
  // Root could read the file in spite of its owner and mode, so the scans run without that right.
  // The second one gets the first result as its previous candidates and must pass over the foreign
  // file again.
  testing::without_file_override([&] {
    auto got = discover_with(claude, "", {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(ids(*got), std::vector<std::string>{b});
    EXPECT_TRUE((*got)[0].Resumable);
    auto again = discover_with(claude, "", *got);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(ids(*again), std::vector<std::string>{b});
  });
}

TEST_F(StoreTest, ClaudeProjectsPathThatIsAFile) {
  // A plain file where the folder of projects belongs. The checked discovery names the step and
  // the path, and the plain one gives an empty list.
  write(".claude/projects", "");
  const auto& claude = ForVariant("claude-code");
  auto got = discover_with(claude, "", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "discover Claude Code projects: Claude Code project path is not a directory: " + home_ +
                "/.claude/projects");
  EXPECT_TRUE(claude.Discover("").empty());
}

TEST_F(StoreTest, TheNewestCopyOfAConversationWins) {
  const std::string a = kA;
  struct Case {
    const char* agent;
    std::string first, second;  // in traversal order
    std::string text;
  } cases[] = {
      {"claude-code", ".claude/projects/-w-app/" + a + ".jsonl",
       ".claude/projects/-w-copy/" + a + ".jsonl", "{\"type\":\"user\",\"cwd\":\"/w/app\"}\n"},
      {"gemini", ".gemini/tmp/p1/chats/c.json", ".gemini/tmp/p2/chats/c.json",
       R"({"sessionId":")" + a + R"(","messages":[{"type":"user"}]})"},
  };
  write(".gemini/tmp/p1/.project_root", "/w/app");
  write(".gemini/tmp/p2/.project_root", "/w/app");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    write(c.first, c.text);
    write(c.second, c.text);
    // The second copy keeps the time 1000 while the first is once newer, at 2000, and once older,
    // at 500. If the order of the walk decided, both rounds would give the same copy.
    for (auto [first_time, want] : {std::pair{2000, c.first}, std::pair{500, c.second}}) {
      set_mtime(c.first, first_time);
      set_mtime(c.second, 1000);
      auto got = discover_with(ForVariant(c.agent), "", {});
      ASSERT_TRUE(got) << got.error().message();
      // The two files hold one conversation, so just one of them may be listed.
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].SourcePath, home_ + "/" + want);
    }
  }
}

// ---- Codex ----

std::string meta(const std::string& id, const std::string& cwd) {
  // The first line of a rollout, with its newline. A file of nothing else names a conversation but
  // holds no turn, so tests that need a resumable one add a further line. Both values go in
  // unescaped and must be plain in JSON.
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd + "\"}}\n";
}

// The local date directory `days` from today in a Codex home below HOME.
std::string day_dir(int days, const std::string& codex = ".codex") {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The day may fall outside the month here; mktime carries it over, so day 0 becomes the last day
  // of the month before.
  tm.tm_mday += days;
  // Noon keeps an hour gained or lost by daylight saving from moving the date, and the -1 below
  // leaves it to mktime to find out whether that time applies.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return codex + "/sessions/" + buf;
}

TEST_F(StoreTest, CodexRolloutsGiveConversations) {
  const std::string a = kA, b = kB, c = kC;
  // The line of blanks is no turn; the one after it is what makes this conversation resumable.
  write(day_dir(0) + "/rollout-" + a + ".jsonl", meta(a, "/w/app") + "  \n{\"turn\":1}\n");
  write(day_dir(0) + "/rollout-x-" + b + ".jsonl", meta(b, "/w/app/"));
  // This file and the next two offer c as well and must not give it: the first line here is over
  // 64 KiB, the second file begins with another type of record, and the third has its extension in
  // capitals. The source path checked below shows that c came from the archive.
  write(day_dir(0) + "/long.jsonl", R"({"type":"session_meta","pad":")" +
                                        std::string(64 << 10, 'p') + R"(","payload":{"id":")" + c +
                                        "\",\"cwd\":\"/w/app\"}}\n{}\n");
  write(day_dir(0) + "/other-type.jsonl", R"({"type":"event","payload":{"id":")" + c + "\"}}\n");
  write(day_dir(0) + "/notes.JSONL", meta(c, "/w/app"));
  write(".codex/archived_sessions/old.jsonl", meta(c, "/w/else") + "x\n");
  // A second rollout of a, which must not add a second entry.
  write(".codex/archived_sessions/dup.jsonl", meta(a, "/w/app") + "x\n");
  const auto& codex = ForVariant("codex");
  auto got = discover_with(codex, "", {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(ids(*got), (std::vector<std::string>{a, b, c}));
  EXPECT_TRUE((*got)[0].Resumable);
  EXPECT_FALSE((*got)[1].Resumable);  // only the session_meta line
  // The directory is reported as the rollout has it, final slash included, although the scan for
  // "/w/app" matches it.
  EXPECT_EQ((*got)[1].WorkingDirectory, "/w/app/");
  EXPECT_EQ((*got)[2].SourcePath, home_ + "/.codex/archived_sessions/old.jsonl");
  EXPECT_EQ((*got)[2].Source, "Codex CLI");
  EXPECT_TRUE((*got)[2].ResumabilityKnown);
  EXPECT_EQ(ids(codex.Discover("/w/app")), (std::vector<std::string>{a, b}));

  // Unchanged rollouts are taken over; the titles still apply to them.
  Candidates previous = *got;
  previous[0].Name = "kept";
  previous[1].Name = "kept";
  // The index names b and not a. Titles are applied after unchanged rollouts have been taken over,
  // so b gets its new title, trimmed, while a keeps the name given to it here.
  write(".codex/session_index.jsonl", "{\"id\":\"" + b + "\",\"thread_name\":\" New \"}\n");
  auto again = discover_with(codex, "", previous);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].Name, "kept");
  EXPECT_EQ((*again)[1].Name, "New");
}

TEST_F(StoreTest, CodexBaselineConfirmAndCapture) {
  const std::string a = kA, b = kB, c = kC;
  // The baseline looks at the folders of yesterday, today and tomorrow. The four files lie a day
  // before, a day after, two days before, and today but for another directory.
  write(day_dir(-1) + "/r-" + a + ".jsonl", meta(a, "/w/app"));
  // The "/." at the end disappears when the path is cleaned, so this is the same directory.
  write(day_dir(1) + "/r-" + b + ".jsonl", meta(b, "/w/app/."));
  write(day_dir(-2) + "/r-" + c + ".jsonl", meta(c, "/w/app"));
  write(day_dir(0) + "/r-other.jsonl", meta("11111111-0000-0000-0000-000000000000", "/w/x"));
  const auto& codex = ForVariant("codex");
  auto baseline = codex.CaptureBaseline("/w/app");
  std::sort(baseline.begin(), baseline.end());
  EXPECT_EQ(baseline, (std::vector<std::string>{a, b}));  // two days back is not looked at
  EXPECT_TRUE(codex.CaptureBaseline(" ").empty());

  // c was too old for the baseline but is still found by its id, so confirming is not limited to
  // the recent days.
  EXPECT_EQ(codex.ConfirmCandidate("/w/app", " " + c + " ", "", baseline), c);
  EXPECT_EQ(codex.ConfirmCandidate("/w/app", c, "", {c}), "");
  EXPECT_EQ(codex.ConfirmCandidate("/w/app", a, "", baseline), "");
  EXPECT_EQ(codex.ConfirmCandidate(" ", c, "", {}), "");
  EXPECT_EQ(codex.ConfirmCandidate("/w/other", c, "", {}), "");
  // Ids reach a glob: its characters are literal and "/" is refused.
  EXPECT_EQ(codex.ConfirmCandidate("/w/app", "*" + c, "", {}), "");
  EXPECT_EQ(codex.ConfirmCandidate("/w/app", "../" + c, "", {}), "");

  // Of two ids in the output the first is returned. It is a mere candidate, as TrustCapturedID
  // says below, and has to go through ConfirmCandidate.
  EXPECT_EQ(codex.CaptureNativeID("thread " + c + " then " + a), c);
  EXPECT_EQ(codex.CaptureNativeID("nothing here"), "");
  EXPECT_FALSE(codex.TrustCapturedID());
  EXPECT_TRUE(codex.ResumeSupported());
}

TEST_F(StoreTest, AHomeWithGlobCharactersIsTakenLiterally) {
  // "[ir]" would match one letter, never the bracketed name itself.
  const std::string odd = "we[ir]d*ho?me";
  const std::string a = kA, b = kB;
  // Two days back, so that the baseline's folders play no part and the rollout has to be found by
  // its name.
  write(odd + "/" + day_dir(-2) + "/r-" + a + ".jsonl", meta(a, "/w/app"));
  write(odd + "/.grok/sessions/ws/" + b + "/summary.json",
        R"({"info":{"id":")" + b + R"(","cwd":"/w/app"},"summary":"s"})");
  ::setenv("HOME", (home_ + "/" + odd).c_str(), 1);
  // Both readers search for the id with a pattern that contains HOME. Taken as a pattern, the
  // bracketed part of the name would not match the folder and neither conversation would be
  // confirmed.
  EXPECT_EQ(ForVariant("codex").ConfirmCandidate("/w/app", a, "", {}), a);
  EXPECT_EQ(ForVariant("grok").ConfirmCandidate("/w/app", b, "", {}), b);
}

constexpr const char* kThreadsWithName = "CREATE TABLE threads(id TEXT, title TEXT, name TEXT);";

TEST_F(StoreTest, CodexTitlesPreferNameThenIndexThenTitle) {
  const std::string a = kA, b = kB, c = kC, d = "22222222-2222-3333-4444-555555555555";
  write(".codex/session_index.jsonl",
        "{\"id\":\"" + a + "\",\"thread_name\":\"index a\"}\nnot json\n{\"id\":\"" + b +
            "\",\"thread_name\":\"index b\"}\n{\"id\":\"" + d +
            "\",\"thread_name\":\"first\"}\n{\"id\":\"" + d + "\",\"thread_name\":\"\"}\n");
  // The number decides which database is newest, so 10 comes before 9, which a comparison of the
  // names as text would turn round.
  sql(".codex/state_10.sqlite", "CREATE TABLE other(x);");  // newest lacks threads
  // No name column here, so the index comes before the title. The title of b is blank, c is
  // missing from the index, and the row without an id must do no harm.
  sql(".codex/state_9.sqlite", std::string("CREATE TABLE threads(id TEXT, title TEXT);") +
                                   "INSERT INTO threads VALUES('" + a + "','title a'),('" + b +
                                   "',' '),('" + c + "','title c'),(NULL,'x');");
  // Holds a name for c that would win if this older database were read as well.
  sql(".codex/state_2.sqlite",
      std::string(kThreadsWithName) + "INSERT INTO threads VALUES('" + c + "','t','never');");
  auto titles = codexSessionTitles(home_ + "/.codex");
  EXPECT_EQ(titles[a], "index a");  // no name column: the index before the title
  EXPECT_EQ(titles[b], "index b");
  EXPECT_EQ(titles[c], "title c");  // older databases are not read once one answered
  EXPECT_EQ(titles[d], "");         // a later index line wins, also when empty

  // Now the newest, with a name for a and NULL for b, so b falls back to the index.
  sql(".codex/state_11.sqlite", std::string(kThreadsWithName) + "INSERT INTO threads VALUES('" + a +
                                    "','t',' name a '),('" + b + "','title b',NULL);");
  titles = codexSessionTitles(home_ + "/.codex");
  EXPECT_EQ(titles[a], "name a");
  EXPECT_EQ(titles[b], "index b");
  // Asked with contains because titles[c] would create the entry. c is known to state_9 only,
  // which is no longer read now that state_11 has answered.
  EXPECT_FALSE(titles.contains(c));
}

constexpr const char* kLogsTable =
    "CREATE TABLE logs(ts INTEGER, thread_id TEXT, process_uuid TEXT);";

std::string log_row(const std::string& thread, std::int64_t ts, const std::string& process) {
  // The time comes first in the table but second among the parameters here.
  return "INSERT INTO logs VALUES(" + std::to_string(ts) + ",'" + thread + "','" + process + "');";
}

TEST_F(StoreTest, CodexProcessCandidateFromNewestLogDatabase) {
  const std::string a = kA, b = kB, c = kC;
  // Each thread gets a rollout for "/w/app", so that what decides between them below is the log
  // rows and not a missing conversation.
  for (const auto& id : {a, b, c}) write(day_dir(0) + "/r-" + id + ".jsonl", meta(id, "/w/app"));
  const std::string start = "2026-01-01T00:00:00.5Z";  // 1767225600
  // The start lies half a second after 1767225600, yet the row of a at 1767225600 counts, so the
  // start is taken in whole seconds; b is one second too early. The process 42420 begins with the
  // digits of 4242 but is another one, which must not bring in c.
  sql(".codex/logs_3.sqlite", std::string(kLogsTable) + log_row(a, 1767225600, "pid:4242:abc") +
                                  log_row(b, 1767225599, "pid:4242:abc") +
                                  log_row(c, 1767225700, "pid:42420:x") +
                                  log_row(c, 1767225700, "pid:1:x"));
  EXPECT_EQ(CodexProcessCandidate("/w/app", {1, 4242}, start, {}), a);
  EXPECT_EQ(CodexProcessCandidate("/w/app", {4242}, start, {a}), "");  // in the baseline
  // A row for process 1 exists and is recent enough, but 0 and 1 are not accepted as processes of
  // a session.
  EXPECT_EQ(CodexProcessCandidate("/w/app", {0, 1}, start, {}), "");
  // A start that cannot be parsed gives no candidate; it is not treated as having no lower limit.
  EXPECT_EQ(CodexProcessCandidate("/w/app", {4242}, "yesterday", {}), "");
  EXPECT_EQ(CodexProcessCandidate("/w/app", {}, start, {}), "");
  EXPECT_EQ(CodexProcessCandidate("/w/other", {4242}, start, {}), "");

  // A newer database without the table is passed over; one that names two
  // confirmed threads decides alone.
  sql(".codex/logs_5.sqlite", "CREATE TABLE x(y);");
  EXPECT_EQ(CodexProcessCandidate("/w/app", {4242}, start, {}), a);
  sql(".codex/logs_7.sqlite", std::string(kLogsTable) + log_row(b, 1767225600, "pid:77:q") +
                                  log_row(c, 1767225601, "pid:4242:r"));
  // Both b and c are confirmed for these processes, and with two possible threads no choice is
  // made.
  EXPECT_EQ(CodexProcessCandidate("/w/app", {77, 4242}, start, {}), "");
  // The baseline rules b out, so c is left as the single answer. The row of a in logs_3 is for
  // 4242 as well but is not consulted.
  EXPECT_EQ(CodexProcessCandidate("/w/app", {4242, 77}, start, {b}), c);
}

TEST_F(StoreTest, CodexCheckedDiscoveryNamesTheFailedStep) {
  const auto& codex = ForVariant("codex");
  auto none = discover_with(codex, "", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  write(".codex/sessions/2026", "");  // a file where a year directory would be: not counted
  EXPECT_TRUE(discover_with(codex, "", {}));
  std::system(("rm -rf " + home_ + "/.codex").c_str());
  // A file in place of the archive folder. Opening it as a directory fails, and the error has to
  // say which step of the walk it was.
  write(".codex/archived_sessions", "");
  auto got = discover_with(codex, "", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read Codex archived sessions directory: open " + home_ +
                                       "/.codex/archived_sessions: Not a directory");
  EXPECT_TRUE(codex.Discover("").empty());
}

// A rollout that cannot be opened (a link to nothing, a link loop) is passed
// over; the conversations around it are still found.
TEST_F(StoreTest, CodexRolloutsThatCannotBeOpenedAreSkipped) {
  const std::string a = kA, b = kB;
  write(day_dir(0) + "/rollout-" + a + ".jsonl", meta(a, "/w/app") + "x\n");
  write(".codex/archived_sessions/rollout-" + b + ".jsonl", meta(b, "/w/app") + "x\n");
  const std::string day = home_ + "/" + day_dir(0);
  ASSERT_EQ(::symlink((day + "/gone.jsonl").c_str(), (day + "/rollout-dangling.jsonl").c_str()), 0);
  const std::string loop = home_ + "/.codex/archived_sessions/rollout-loop.jsonl";
  // A link to itself, in the archive this time, so that both kinds of folder meet a rollout that
  // cannot be opened.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const auto& codex = ForVariant("codex");
  auto got = discover_with(codex, "", {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{a, b}));
  auto again = discover_with(codex, "", *got);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ids(*again), (std::vector<std::string>{a, b}));
  // b lies in the archive, which the baseline does not look at.
  EXPECT_EQ(codex.CaptureBaseline("/w/app"), std::vector<std::string>{a});
}

// ---- what is not a regular file ----

TEST_F(StoreTest, NamedPipesInTheStoresAreSkippedNotWaitedFor) {
  const std::string a = kA, b = kB, c = kC;
  const std::string codex_home = day_dir(0).substr(0, day_dir(0).find("/sessions"));
  // Each pipe stands where a reader takes a regular file; opening one to
  // read would wait for a writer that never comes.
  const std::vector<std::string> pipes = {
      ".claude/projects/-w-app/" + a + ".jsonl",
      ".gemini/tmp/p1/chats/one.json",
      ".gemini/tmp/p2/.project_root",
      codex_home + "/session_index.jsonl",
      day_dir(0) + "/rollout-" + c + ".jsonl",
      ".grok/sessions/ws/" + a + "/summary.json",
  };
  for (const auto& rel : pipes) {
    const std::string path = home_ + "/" + rel;
    ASSERT_TRUE(base::make_dirs(path.substr(0, path.rfind('/'))));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << rel;
  }
  write(".claude/projects/-w-app/" + b + ".jsonl", "{\"type\":\"user\",\"cwd\":\"/w/app\"}\n");
  write(".gemini/tmp/p1/.project_root", "/w/app\n");
  write(".gemini/tmp/p1/chats/two.json",
        R"({"sessionId":")" + b + R"(","messages":[{"type":"user"}]})");
  // A complete chat in the project whose marker is a pipe. c is not expected below, so the project
  // is left out together with its marker.
  write(".gemini/tmp/p2/chats/three.json", R"({"sessionId":")" + c + R"("})");
  write(day_dir(0) + "/rollout-" + b + ".jsonl", meta(b, "/w/app") + "x\n");

  // Holds both kinds of discovery for one reader. When the checked one fails, its message takes
  // the place of the ids, so that the comparison prints the reason.
  struct Found {
    std::string agent;
    std::vector<std::string> checked, plain;
    bool checked_ok = false;
  };
  // The results of the baseline and of the confirmation are dropped: what counts for them is that
  // they return at all.
  auto scan = [&] {
    std::vector<Found> out;
    for (const char* agent : {"claude-code", "gemini", "codex", "grok"}) {
      const auto& adapter = ForVariant(agent);
      (void)adapter.CaptureBaseline("/w/app");
      (void)adapter.ConfirmCandidate("/w/app", a, "", {});
      Found f{agent, {}, ids(adapter.Discover("")), false};
      if (auto got = discover_with(adapter, "", {})) {
        f.checked_ok = true;
        f.checked = ids(*got);
      } else {
        f.checked = {got.error().message()};
      }
      out.push_back(std::move(f));
    }
    return out;
  };
  // Runs on a thread of its own, so that the test can notice a reader that hangs and report it.
  auto task = std::async(std::launch::async, scan);
  if (task.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the stuck reader go before failing.
    for (int round = 0;
         round < 50 && task.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
         ++round) {
      for (const auto& rel : pipes) {
        // Opening the writing end lets a reader blocked in open go on, and closing it gives that
        // reader an end of file. With O_NONBLOCK the call fails at once on a pipe that nobody is
        // opening. The rounds repeat because a freed reader may stop at the next pipe. It has to
        // be let go, since the future returned by std::async waits for its task when destroyed.
        int fd = ::open((home_ + "/" + rel).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
    FAIL() << "a reader waited on a named pipe";
  }
  const std::vector<Found> want = {
      {"claude-code", {b}, {b}, true},
      {"gemini", {b}, {b}, true},
      {"codex", {b}, {b}, true},
      {"grok", {}, {}, true},
  };
  const auto got = task.get();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].agent);
    EXPECT_TRUE(got[i].checked_ok);
    EXPECT_EQ(got[i].checked, want[i].checked);
    EXPECT_EQ(got[i].plain, want[i].plain);
  }
}

// ---- databases are read, never touched ----

// Every entry below a directory with its size, modification time and, for
// a file, its content (a reader's marks in a -shm would show there).
struct Seen {
  std::int64_t size = 0, mtime = 0;
  std::string content;
  bool operator==(const Seen&) const = default;
};
std::map<std::string, Seen> tree(const std::string& root) {
  std::map<std::string, Seen> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // lstat describes a link itself and not its target.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    Seen& seen = out[e.path().string()];
    seen.size = st.st_size;
    seen.mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    // The content is compared besides size and time because a mark written into a -shm file can
    // leave its size the same. Access times are left out, as reading may change them.
    if (S_ISREG(st.st_mode)) seen.content = base::read_file(e.path(), 1 << 20).value_or("");
  }
  return out;
}

// A connection that keeps a WAL-mode database open with its newest
// changes still in the write-ahead log, as a running Agent does.
class HeldWriter {
 public:
  HeldWriter(const std::string& path, const std::string& statements) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + statements);
  }
  // Closing the last connection folds the log into the database and removes the companions, so a
  // HeldWriter has to live until the files have been compared.
  ~HeldWriter() { sqlite3_close(db_); }
  void exec(const std::string& statements) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(StoreTest, ReadingTheAgentsDatabasesLeavesTheirFilesAsTheyWere) {
  const std::string a = kA, b = kB;
  const std::string codex_home = day_dir(0).substr(0, day_dir(0).find("/sessions"));
  write(day_dir(0) + "/r-" + a + ".jsonl", meta(a, "/w/app") + "x\n");
  ASSERT_TRUE(base::make_dirs(home_ + "/.grok/sessions"));
  // Held open: the rows live only in the write-ahead log so far.
  HeldWriter state(home_ + "/" + codex_home + "/state_4.sqlite",
                   std::string(kThreadsWithName) + "INSERT INTO threads VALUES('" + a +
                       "','t','From the log');");
  HeldWriter grok(home_ + "/" + kGrokDb,
                  std::string(kGrokTable) + grok_row(kB, "/w/app", 1'700'000'000, "Grok title"));
  // Closed cleanly: WAL mode, but no -wal beside it now.
  sql(codex_home + "/logs_2.sqlite", std::string("PRAGMA journal_mode=WAL;") + kLogsTable +
                                         log_row(a, 1767225600, "pid:4242:abc"));
  // These two checks make sure that both ways of ReadOnlyDb::open are used: logs_2 without a
  // companion is opened immutable, state_4 with one goes through the private file layer.
  ASSERT_FALSE(base::path_exists(home_ + "/" + codex_home + "/logs_2.sqlite-wal"));
  ASSERT_TRUE(base::path_exists(home_ + "/" + codex_home + "/state_4.sqlite-wal"));

  // Taken after the writers have finished their statements and while they stay open, so a later
  // difference comes from the readers.
  const auto before = tree(home_);
  auto codex = discover_with(ForVariant("codex"), "", {});
  ASSERT_TRUE(codex) << codex.error().message();
  ASSERT_EQ(codex->size(), 1u);
  // The row exists in the write-ahead log alone, so this name shows that the log is read and not
  // ignored for the sake of leaving it untouched.
  EXPECT_EQ((*codex)[0].Name, "From the log");
  EXPECT_EQ(CodexProcessCandidate("/w/app", {4242}, "2026-01-01T00:00:00Z", {}), a);
  auto found = discover_with(ForVariant("grok"), "", {});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(ids(*found), std::vector<std::string>{b});
  EXPECT_EQ(ForVariant("grok").CaptureBaseline("/w/app"), std::vector<std::string>{b});
  EXPECT_EQ(ForVariant("grok").ConfirmCandidate("/w/app", b, "", {}), b);
  const auto after = tree(home_);
  // Entries that are new would be companions created by a reader. The second loop finds what was
  // removed or changed.
  for (const auto& [path, seen] : after) {
    EXPECT_TRUE(before.contains(path)) << "created: " << path;
  }
  for (const auto& [path, seen] : before) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << "removed: " << path;
    EXPECT_EQ(it->second.size, seen.size) << path;
    EXPECT_EQ(it->second.mtime, seen.mtime) << path;
    EXPECT_TRUE(it->second.content == seen.content) << "written: " << path;
  }
}

// Codex keeps its store in $CODEX_HOME, else ~/.codex; stores written to
// ~/.codex-cli stay found behind it.
TEST_F(StoreTest, CodexStoreInCodexHomeAndTheOldPlace) {
  const std::string a = kA, b = kB, c = kC;
  write(day_dir(0) + "/r-" + a + ".jsonl", meta(a, "/w/app") + "{}\n");
  write(day_dir(0, ".codex-cli") + "/r-" + b + ".jsonl", meta(b, "/w/app"));
  // The same conversation in both places counts once, from Codex's home.
  write(".codex-cli/archived_sessions/r-" + a + ".jsonl", meta(a, "/w/app"));
  // Both homes have a title for a, and the one beside the rollout that was chosen must win. b is
  // named in the older place only.
  write(".codex/session_index.jsonl", "{\"id\":\"" + a + "\",\"thread_name\":\"new a\"}\n");
  write(".codex-cli/session_index.jsonl", "{\"id\":\"" + a + "\",\"thread_name\":\"old a\"}\n" +
                                              "{\"id\":\"" + b + "\",\"thread_name\":\"old b\"}\n");
  sql(".codex/logs_1.sqlite", std::string(kLogsTable) + log_row(a, 1767225600, "pid:4242:x"));
  const auto& codex = ForVariant("codex");
  auto got = discover_with(codex, "/w/app", {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(ids(*got), (std::vector<std::string>{a, b}));
  EXPECT_EQ((*got)[0].SourcePath, home_ + "/" + day_dir(0) + "/r-" + a + ".jsonl");
  EXPECT_TRUE((*got)[0].Resumable);
  EXPECT_EQ((*got)[0].Name, "new a");
  EXPECT_EQ((*got)[1].Name, "old b");
  EXPECT_EQ(ids(codex.Discover("/w/app")), (std::vector<std::string>{a, b}));
  auto baseline = codex.CaptureBaseline("/w/app");
  std::sort(baseline.begin(), baseline.end());
  EXPECT_EQ(baseline, (std::vector<std::string>{a, b}));
  EXPECT_EQ(codex.ConfirmCandidate("/w/app", a, "", {}), a);
  EXPECT_EQ(codex.ConfirmCandidate("/w/app", b, "", {}), b);
  EXPECT_EQ(CodexProcessCandidate("/w/app", {4242}, "2026-01-01T00:00:00Z", {}), a);

  // CODEX_HOME moves Codex's home; ~/.codex is then not Codex's.
  const std::string moved = home_ + "/elsewhere";
  write("elsewhere/archived_sessions/r-" + c + ".jsonl", meta(c, "/w/app"));
  tavrin::testing::ScopedEnv env("CODEX_HOME", moved.c_str());
  got = discover_with(codex, "/w/app", {});
  ASSERT_TRUE(got) << got.error().message();
  // a is left only in the old place.
  ASSERT_EQ(ids(*got), (std::vector<std::string>{c, b, a}));
  EXPECT_EQ((*got)[2].SourcePath, home_ + "/.codex-cli/archived_sessions/r-" + a + ".jsonl");
  EXPECT_EQ(codex.ConfirmCandidate("/w/app", c, "", {}), c);
  // The log database lies in ~/.codex, which is not read while CODEX_HOME points elsewhere. The
  // rollout of a can still be found, but nothing ties it to the process.
  EXPECT_EQ(CodexProcessCandidate("/w/app", {4242}, "2026-01-01T00:00:00Z", {}), "");
  ::setenv("CODEX_HOME", "  ", 1);  // blank: ~/.codex again
  EXPECT_EQ(ids(codex.Discover("/w/app")), (std::vector<std::string>{a, b}));
}

// Each Agent's feed: where a folder's conversations lie, what each file
// stands for, and which of its lines are messages the user typed, from the
// records in the shapes each Agent writes them (cut down from the real
// ones), among records that are no typed message: the Agent's notes and
// commands, tool answers, the context an Agent sends first.
TEST_F(StoreTest, EachAgentsFeedTellsTheTypedMessagesOfAFoldersConversations) {
  // The folder is reached through a link; the Agents record its real path.
  ASSERT_TRUE(base::make_dirs(home_ + "/real/app"));
  ASSERT_EQ(::symlink((home_ + "/real").c_str(), (home_ + "/link").c_str()), 0);
  const std::string real = home_ + "/real/app", linked = home_ + "/link/app";
  const std::string a = kA, b = kB, c = kC;
  // Dereferences the parsed time without a check, so the texts given to it must be valid RFC 3339
  // times.
  const auto at = [](const char* t) { return *base::parse_rfc3339(t); };

  const std::string project = ".claude/projects/" + claudeProjectSlug(real) + "/";
  // Two of these five records are typed messages. The parts of the second are joined by a newline,
  // as the expected text "Second\npart" shows; a tool result has the role "user" as well but was
  // not typed.
  write(project + a + ".jsonl",
        R"({"type":"mode","mode":"normal","sessionId":")" + a + "\"}\n" +
            R"({"type":"user","message":{"role":"user","content":"First topic"},"timestamp":"2026-12-17T14:21:07.906Z","cwd":")" + real + "\"}\n" +
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"Second"},{"type":"text","text":"part"}]},"timestamp":"2026-12-17T14:22:00Z"})" "\n" +
            R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"t","type":"tool_result","content":"ok"}]},"timestamp":"2026-12-17T14:22:01Z"})" "\n" +
            R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Done"}]},"timestamp":"2026-12-17T14:22:02Z"})" "\n");
  // Both records have the role "user" and plain text, yet neither was typed as a message: one is
  // marked isMeta, the other holds a command in tags. The check below expects an empty list.
  write(project + b + ".jsonl",
        R"({"type":"user","message":{"role":"user","content":"<local-command-caveat>The command below</local-command-caveat>"},"isMeta":true,"timestamp":"2026-12-17T14:30:00.1Z"})" "\n" +
            std::string(R"({"type":"user","message":{"role":"user","content":"<command-name>/clear</command-name>"},"timestamp":"2026-12-17T14:30:00.2Z"})") + "\n");
  write(project + c + ".jsonl", R"({"type":"user","message":{"role":"user","content":"Old"},"timestamp":"2026-12-16T09:00:00Z"})" "\n");
  // Years older than the others. The feed's places must cover the file regardless of its age.
  set_mtime(project + c + ".jsonl", 1'700'000'000);

  // The typed messages of a file, in order, with their times; and what
  // the file stands for, when it belongs to `dir`.
  struct Typed {
    std::string text;
    const char* at;
  };
  auto check = [&](const ConversationFeed& feed, const std::string& path, const std::string& dir,
                   const std::string& id, std::vector<Typed> want) {
    SCOPED_TRACE(path);
    const auto file = feed.FeedIdentify(path);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->ID, id);
    EXPECT_TRUE(feed.FeedInFolder(*file, path, dir));
    // The same file asked about for an unrelated folder, so that an answer of true above means
    // something.
    EXPECT_FALSE(feed.FeedInFolder(*file, path, home_ + "/elsewhere"));
    std::vector<std::pair<std::string, base::SysTime>> got;
    const std::string body = tavrin::testing::slurp(path);
    // Splits the file into lines without their newlines, as FeedMessage expects one record at a
    // time. Text after the last newline counts as a line, too.
    for (std::size_t from = 0; from < body.size();) {
      std::size_t end = body.find('\n', from);
      if (end == std::string::npos) end = body.size();
      if (auto m = feed.FeedMessage(std::string_view(body).substr(from, end - from)))
        got.emplace_back(m->Text, m->At);
      from = end + 1;
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].text);
      EXPECT_EQ(got[i].second, at(want[i].at));
    }
  };
  // Whether `path` lies in one of the places the feed names for `dir`.
  auto placed = [](const ConversationFeed& feed, const std::string& path, const std::string& dir) {
    for (const auto& place : feed.FeedPlaces(dir)) {
      if (!path.starts_with(place.Root + "/")) continue;
      const std::string rest = path.substr(place.Root.size() + 1);
      // Depth is the number of folders between the root and the file: "x.jsonl" directly below the
      // root has 0, "d/x.jsonl" has 1. Names, when there are any, limit the first part of that
      // rest.
      if (std::count(rest.begin(), rest.end(), '/') != place.Depth) continue;
      if (place.Names.empty() ||
          std::find(place.Names.begin(), place.Names.end(), rest.substr(0, rest.find('/'))) !=
              place.Names.end())
        return feed.FeedFileName(rest.substr(rest.rfind('/') + 1));
    }
    return false;
  };
  // The cast to a reference throws when the reader offers no feed, which fails the test at this
  // point.
  auto& claude = dynamic_cast<const ConversationFeed&>(ForVariant("claude-code"));
  for (const auto& dir : {real, linked}) {
    check(claude, home_ + "/" + project + a + ".jsonl", dir, a,
          {{"First topic", "2026-12-17T14:21:07.906Z"},
           {"Second\npart", "2026-12-17T14:22:00Z"}});
    check(claude, home_ + "/" + project + b + ".jsonl", dir, b, {});
    EXPECT_TRUE(placed(claude, home_ + "/" + project + c + ".jsonl", dir));
  }

  // The first response_item has the role "user" but carries context that Codex sends by itself.
  // The typed text is in the event_msg, and its own timestamp is the one expected.
  write(day_dir(0) + "/rollout-" + a + ".jsonl",
        R"({"timestamp":"2026-12-17T14:23:44.707Z","type":"session_meta","payload":{"id":")" + a +
            R"(","timestamp":"2026-12-17T14:23:44.442Z","cwd":")" + real + "\"}}\n" +
            R"({"timestamp":"2026-12-17T14:23:45.333Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>"}]}})" "\n" +
            R"({"timestamp":"2026-12-17T14:23:45.410Z","type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":[{"type":"text","text":"First topic please","text_elements":[]}]}}})" "\n" +
            R"({"timestamp":"2026-12-17T14:23:45.933Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done"}]}})" "\n");
  // Here the text stands directly in the payload, and the recorded directory is the link path, so
  // the comparison has to work when neither side is the real path.
  write(day_dir(0) + "/rollout-" + b + ".jsonl",
        meta(b, linked) + R"({"timestamp":"2026-12-17T14:25:00Z","type":"event_msg","payload":{"type":"user_message","message":"Older form"}})" "\n");
  write(day_dir(0) + "/rollout-" + c + ".jsonl", meta(c, home_ + "/other"));
  // A rollout of a day long past (a thread reopened from inside Codex goes
  // on in it) lies in the feed's places as well.
  write(".codex/sessions/2026/10/02/rollout-" + c + ".jsonl", meta(c, real));
  auto& codex = dynamic_cast<const ConversationFeed&>(ForVariant("codex"));
  check(codex, home_ + "/" + day_dir(0) + "/rollout-" + a + ".jsonl", linked, a,
        {{"First topic please", "2026-12-17T14:23:45.410Z"}});
  check(codex, home_ + "/" + day_dir(0) + "/rollout-" + b + ".jsonl", linked, b,
        {{"Older form", "2026-12-17T14:25:00Z"}});
  // The file holds its first line only: it is identified and belongs to the folder, but gives no
  // message.
  check(codex, home_ + "/.codex/sessions/2026/10/02/rollout-" + c + ".jsonl", real, c, {});
  EXPECT_TRUE(placed(codex, home_ + "/.codex/sessions/2026/10/02/rollout-" + c + ".jsonl", real));

  write(".gemini/tmp/app/.project_root", real + "\n");
  // Of the three records of type "user" one was typed: d0 is context in tags and d3 is the answer
  // of a function. The reply and the $set record are no user messages.
  write(".gemini/tmp/app/chats/session-2026-12-17T14-25-" + a.substr(0, 8) + ".jsonl",
        R"({"sessionId":")" + a + R"(","startTime":"2026-12-17T14:25:09.678Z","kind":"main"})" "\n" +
            R"({"id":"d0","timestamp":"2026-12-17T14:25:09.682Z","type":"user","content":[{"text":"<session_context>"}]})" "\n" +
            R"({"$set":{"lastUpdated":"2026-12-17T14:25:09.689Z"}})" "\n" +
            R"({"id":"d1","timestamp":"2026-12-17T14:25:10.612Z","type":"user","content":[{"text":"First topic please"}]})" "\n" +
            R"({"id":"d2","timestamp":"2026-12-17T14:25:10.946Z","type":"gemini","content":"Done"})" "\n" +
            R"({"id":"d3","timestamp":"2026-12-17T14:25:11Z","type":"user","content":[{"functionResponse":{"name":"x"}}]})" "\n");
  auto& gemini = dynamic_cast<const ConversationFeed&>(ForVariant("gemini"));
  const std::string chat = home_ + "/.gemini/tmp/app/chats/session-2026-12-17T14-25-" + a.substr(0, 8) + ".jsonl";
  check(gemini, chat, linked, a, {{"First topic please", "2026-12-17T14:25:10.612Z"}});
  EXPECT_TRUE(placed(gemini, chat, linked));
  // Resumed, the conversation goes on in a file of its own that names
  // neither it nor its start.
  const std::string more =
      home_ + "/.gemini/tmp/app/chats/session-2026-12-17T15-10-1-" + a.substr(0, 8) + ".jsonl";
  // The file name holds the first eight digits and the record holds no sessionId, so the full id
  // expected below has to be found outside this file.
  write(".gemini/tmp/app/chats/session-2026-12-17T15-10-1-" + a.substr(0, 8) + ".jsonl",
        R"({"id":"d4","timestamp":"2026-12-17T15:10:35.107Z","type":"user","content":[{"text":"One more"}]})" "\n");
  check(gemini, more, linked, a, {{"One more", "2026-12-17T15:10:35.107Z"}});
}

// A folder reached through a link is the folder the Agents recorded: Codex
// and Gemini CLI confirm and list its conversations by either path.
TEST_F(StoreTest, CodexAndGeminiConfirmAFolderReachedThroughALink) {
  ASSERT_TRUE(base::make_dirs(home_ + "/real/app"));
  ASSERT_EQ(::symlink((home_ + "/real").c_str(), (home_ + "/link").c_str()), 0);
  const std::string real = home_ + "/real/app", linked = home_ + "/link/app";
  const std::string a = kA, b = kB;
  // Both stores record the real path, and each is then asked by the real path and by the link.
  write(day_dir(0) + "/rollout-" + a + ".jsonl", meta(a, real) + "{}\n");
  write(".gemini/tmp/app/.project_root", real + "\n");
  write(".gemini/tmp/app/chats/one.jsonl", R"({"sessionId":")" + b + R"("}
{"type":"user","content":"hi","id":"m1"}
)");
  for (const auto& dir : {real, linked}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(ForVariant("codex").ConfirmCandidate(dir, a, "", {}), a);
    EXPECT_EQ(ids(ForVariant("codex").Discover(dir)), std::vector<std::string>{a});
    EXPECT_EQ(ForVariant("gemini").ConfirmCandidate(dir, b, "", {}), b);
    EXPECT_EQ(ids(ForVariant("gemini").Discover(dir)), std::vector<std::string>{b});
  }
  // The folder above the project is a different folder. Resolving links must not turn into
  // accepting a parent.
  EXPECT_EQ(ForVariant("codex").ConfirmCandidate(home_ + "/link", a, "", {}), "");
}

}  // namespace
}  // namespace tavrin::sessionadapter
