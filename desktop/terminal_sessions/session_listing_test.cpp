/*
 * Checks paging, cursor keys and the text filter on small in-memory lists. Most cases build
 * records with record() or forty_five(), ask session_page for a page and compare ids, counts and
 * cursors. The PageRequest values are positional: numeric cursor, cursor key, page size, query. No
 * daemon or store is involved, and each test builds its own list.
 */
#include "desktop/terminal_sessions/session_listing.h"

#include <gtest/gtest.h>

#include "internal/base/strict_json.h"
#include "internal/base/text.h"

namespace tavrin::terminal_sessions {
namespace {

using nlohmann::ordered_json;

// Adding 100 keeps the ids three digits long for the indexes used here, so their text order equals
// their numeric order; the tests with equal times depend on that.
SessionRecord record(int i, std::int64_t started) {
  SessionRecord r;
  r.sessionId = "session-" + std::to_string(100 + i);
  r.sessionName = "Session " + std::to_string(i);
  r.agentId = "agent";
  r.workingDirectory = "/w";
  r.permissionProfile = "default";
  r.startedAt = std::to_string(started);
  r.status = "stopped";
  return r;
}

// 45 records, newest first, as the refresh answers them.
std::vector<SessionRecord> forty_five() {
  std::vector<SessionRecord> list;
  // Start times fall from 100000 to 99956 as i rises, so no two records tie and list[i] is the
  // record made with index i.
  for (int i = 0; i < 45; ++i) list.push_back(record(i, 100000 - i));
  sort_records(list);
  return list;
}

std::vector<std::string> ids(const ordered_json& page) {
  std::vector<std::string> out;
  for (const auto& s : page["sessions"]) out.push_back(s["sessionId"].get<std::string>());
  return out;
}

// Walks all 45 records as pages of 20, 20 and 5. The numeric cursor sent along with the key does
// not choose the records; it only carries the running count 20, 40, 45.
TEST(SessionPage, PagesTwentyTwentyFiveWithTheCursorKey) {
  const auto list = forty_five();
  auto first = session_page(list, {0, "", 20, ""});
  EXPECT_EQ(first["sessions"].size(), 20u);
  EXPECT_TRUE(first["hasMore"].get<bool>());
  EXPECT_EQ(first["nextCursor"], 20);
  const std::string key1 = first["nextCursorKey"];
  ASSERT_FALSE(key1.empty());
  // The key names the last record of the page just shown, index 19, so the next page must open
  // with index 20.
  EXPECT_EQ(key1, encode_session_page_cursor(list[19]));

  auto second = session_page(list, {20, key1, 20, ""});
  ASSERT_EQ(second["sessions"].size(), 20u);
  EXPECT_EQ(second["sessions"][0]["sessionId"], list[20].sessionId);
  EXPECT_EQ(second["nextCursor"], 40);

  auto third = session_page(list, {40, second["nextCursorKey"], 20, ""});
  EXPECT_EQ(third["sessions"].size(), 5u);
  EXPECT_FALSE(third["hasMore"].get<bool>());
  EXPECT_EQ(third["nextCursor"], 45);
  EXPECT_EQ(third["nextCursorKey"], "");
}

// Compares the written text, because looking up keys in the parsed page would not reveal their
// order.
TEST(SessionPage, KeysAreAlphabeticalInThePageAndItsRecords) {
  auto page = session_page(forty_five(), {0, "", 1, ""});
  const std::string text = base::strict::write(page);
  EXPECT_TRUE(text.starts_with(R"({"hasMore":true,"nextCursor":1,"nextCursorKey":")")) << text;
  EXPECT_NE(text.find(R"("sessions":[{"accountId":null,"agentId":"agent","attached":false,)"),
            std::string::npos)
      << text;
}

TEST(SessionPage, SizesAndOffsets) {
  const auto list = forty_five();
  // A size of 0 is raised to 1, and 500 below is lowered to 100. The second list is left unsorted
  // because only its length matters there.
  EXPECT_EQ(session_page(list, {0, "", 0, ""})["sessions"].size(), 1u);
  std::vector<SessionRecord> many;
  for (int i = 0; i < 150; ++i) many.push_back(record(i, i));
  EXPECT_EQ(session_page(many, {0, "", 500, ""})["sessions"].size(), 100u);

  // 25 plus 20 lands exactly on the 45th record, so the page is full yet nothing follows it and no
  // key is given.
  auto exact = session_page(list, {25, "", 20, ""});
  EXPECT_EQ(exact["sessions"].size(), 20u);
  EXPECT_FALSE(exact["hasMore"].get<bool>());
  EXPECT_EQ(exact["nextCursorKey"], "");

  // An offset past the end is cut to 45 for slicing, but the answer adds 0 records to the 90 that
  // was sent.
  auto beyond = session_page(list, {90, "", 20, ""});
  EXPECT_TRUE(beyond["sessions"].empty());
  EXPECT_FALSE(beyond["hasMore"].get<bool>());
  EXPECT_EQ(beyond["nextCursor"], 90);
  EXPECT_EQ(beyond["nextCursorKey"], "");

  // No record lies at this offset, so the count is 0 and the largest cursor comes back unchanged
  // rather than wrapping to a small number.
  auto saturated = session_page(list, {UINT64_MAX, "", 20, ""});
  EXPECT_EQ(saturated["nextCursor"], UINT64_MAX);
}

TEST(SessionPage, UnreadableKeysGiveTheFirstPage) {
  const auto list = forty_five();
  const std::string key = encode_session_page_cursor(list[3]);
  struct Case {
    const char* name;
    std::string key;
  };
  // Each key breaks a different step: the first two the unpadded URL-safe alphabet, the third the
  // JSON parse, and the last two the check of the object's fields.
  const Case cases[] = {
      {"padding", key + "="},
      {"plus and slash", "+/" + key},
      {"not json", base::base64url_encode(std::string("nope"))},
      {"no session id", base::base64url_encode(std::string(R"({"timestamp":1})"))},
      {"float timestamp",
       base::base64url_encode(std::string(R"({"timestamp":1.5,"sessionId":"x"})"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_session_page_cursor(c.key));
    // cursor 7 is ignored as the start once a key is given
    auto page = session_page(list, {7, c.key, 2, ""});
    EXPECT_EQ(ids(page), (std::vector<std::string>{list[0].sessionId, list[1].sessionId}));
    // The start ignores the 7, but the next cursor is still counted from it: 7 plus 2 records.
    EXPECT_EQ(page["nextCursor"], 9);
  }
  auto decoded = decode_session_page_cursor(key);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->timestamp, record_recency(list[3]));
  EXPECT_EQ(decoded->sessionId, list[3].sessionId);
  // Pins the decoded bytes, including the order of the two fields, so a change of encoding cannot
  // pass unnoticed.
  EXPECT_EQ(base::base64url_decode(key).value(),
            R"({"timestamp":)" + std::to_string(decoded->timestamp) + R"(,"sessionId":")" +
                list[3].sessionId + R"("})");
}

// With a new record in front, every old index moves up by one. The key still continues at the old
// index 20, while the numeric offset 20 now points at the old index 19, which the first page
// already showed.
TEST(SessionPage, KeyedPagingSurvivesANewSessionInFront) {
  auto list = forty_five();
  auto first = session_page(list, {0, "", 20, ""});
  SessionRecord fresh = record(99, 200000);
  list.insert(list.begin(), fresh);
  auto keyed = session_page(list, {20, first["nextCursorKey"], 20, ""});
  auto numeric = session_page(list, {20, "", 20, ""});
  EXPECT_EQ(keyed["sessions"][0]["sessionId"], forty_five()[20].sessionId);
  EXPECT_EQ(numeric["sessions"][0]["sessionId"], forty_five()[19].sessionId);
}

// All three records share time 50, so the time alone cannot tell what comes after the first page.
// The id breaks the tie: after session-101 comes session-102.
TEST(SessionPage, EqualTimesAcrossABoundaryContinueById) {
  std::vector<SessionRecord> list = {record(1, 50), record(2, 50), record(3, 50)};
  sort_records(list);
  auto first = session_page(list, {0, "", 1, ""});
  auto second = session_page(list, {1, first["nextCursorKey"], 1, ""});
  EXPECT_EQ(ids(second), (std::vector<std::string>{list[1].sessionId}));
}

TEST(SessionPage, FilterLowersFullyAndSearchesFiveFields) {
  std::vector<SessionRecord> list;
  // Starts from a common record and replaces the id and the five searched fields, so each row
  // below shows everything its cases can match on.
  auto add = [&](std::string id, std::string name, std::string agent, std::string dir,
                 std::optional<std::string> native, std::string status) {
    SessionRecord r = record(0, 1);
    r.sessionId = std::move(id);
    r.sessionName = std::move(name);
    r.agentId = std::move(agent);
    r.workingDirectory = std::move(dir);
    r.nativeSessionId = std::move(native);
    r.status = std::move(status);
    list.push_back(r);
  };
  add("a", "x", "codex", "/w", std::nullopt, "stopped");
  add("b", "x", "claude", "/home/Codex", std::nullopt, "stopped");
  add("c", "x", "claude", "/w", "NATIVE-7", "running");
  add("d", "İstanbul", "claude", "/w", std::nullopt, "exited");
  struct Case {
    const char* name;
    const char* query;
    std::vector<std::string> want;
  };
  // "codex" finds record a by its agent and b by its directory, with the query's case and outer
  // spaces ignored. "run" shows that part of a status is enough, and a query of only blanks
  // filters nothing.
  const Case cases[] = {
      {"agent and directory", "  CODEX ", {"a", "b"}},
      {"status", "run", {"c"}},
      {"native id", "native-7", {"c"}},
      {"blank means all", " \t", {"a", "b", "c", "d"}},
      // Full lower case keeps the dot above of İ; the simple mapping drops it.
      {"special casing", "i\u0307stanbul", {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(session_page(list, {0, "", 20, c.query})), c.want);
  }
  // The last capital sigma must become the word-final form, which depends on its position and so
  // cannot come from mapping letters one at a time.
  EXPECT_EQ(lower_for_filter("\u039f\u0394\u039f\u03a3"),
            "\u03bf\u03b4\u03bf\u03c2");  // final sigma
}

}  // namespace
}  // namespace tavrin::terminal_sessions
