/*
 * Checks the strict JSON reader and writer by feeding literal texts to read<T> and comparing the
 * decoded records, or the complete error message with its line and column. The sample records
 * declare their fields through strict_fields, which drives both directions: read fills the members
 * from it and to_value writes them back in the same order. Failing inputs and number formats sit
 * in tables whose rows are traced by name or expected text. The tests share no state, so each one
 * can change alone, but a change to a record's fields or strict name alters the expected texts of
 * the tests that use it.
 */
#include "internal/base/strict_json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrin::base::strict {
namespace {

// The error texts quote kStrictName and not the C++ type name, so the two may differ. The record
// is read here only as the nested attach field of Response.
struct Attach {
  std::string endpoint;
  std::string token;
  static constexpr std::string_view kStrictName = "DaemonAttach";
  static constexpr auto strict_fields() {
    return std::tuple{required("endpoint", &Attach::endpoint), required("token", &Attach::token)};
  }
};

// Two required fields followed by four that may be absent. The initialisers matter, because an
// absent progress or requiresReboot keeps the value given here.
struct Task {
  std::string taskId;
  std::string status;
  std::uint8_t progress = 0;
  bool requiresReboot = false;
  std::optional<std::string> accountId;
  std::optional<std::uint32_t> pid;
  static constexpr std::string_view kStrictName = "DaemonTask";
  static constexpr auto strict_fields() {
    return std::tuple{
        required("taskId", &Task::taskId),    required("status", &Task::status),
        field("progress", &Task::progress),   field("requiresReboot", &Task::requiresReboot),
        field("accountId", &Task::accountId), field("pid", &Task::pid)};
  }
};

// Combines scalars, nested records, lists and generic values in one record. It declares no
// kStrictArrayMin, which is why a top-level array is an invalid type for it.
struct Response {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<Task> task;
  std::vector<Task> tasks;
  std::optional<Value> value;
  std::vector<Value> sessions;
  std::optional<Attach> attach;
  static constexpr std::string_view kStrictName = "DaemonResponse";
  static constexpr auto strict_fields() {
    return std::tuple{required("ok", &Response::ok),     field("error", &Response::error),
                      field("task", &Response::task),    field("tasks", &Response::tasks),
                      field("value", &Response::value),  field("sessions", &Response::sessions),
                      field("attach", &Response::attach)};
  }
};

// With kStrictArrayMin at 2, the array form takes two to four values in declared order. The two
// forms differ in strictness: an object may leave out name, while an array has to reach it.
struct Provider {
  std::string id;
  std::string name;
  std::int32_t priority = 0;
  std::optional<std::map<std::string, std::string>> headers;
  static constexpr std::string_view kStrictName = "LocalApiProvider";
  static constexpr std::size_t kStrictArrayMin = 2;
  static constexpr auto strict_fields() {
    return std::tuple{required("id", &Provider::id), field("name", &Provider::name),
                      field("priority", &Provider::priority), field("headers", &Provider::headers)};
  }
};

// Builds a document with depth containers in total: the outer object plus depth - 1 arrays. Pass
// at least 2, since with 1 the value after the last colon would be empty and the text would not be
// JSON.
std::string nested(int depth) {
  std::string s = "{\"ok\":true,\"value\":";
  for (int i = 1; i < depth; ++i) s += "[";
  for (int i = 1; i < depth; ++i) s += "]";
  return s + "}";
}

TEST(StrictRead, ErrorTexts) {
  struct Case {
    const char* name;
    // Owns its text because the recursion row is built at run time by nested().
    std::string in;
    const char* want;
  };
  // The columns show how far the reader had got. A scalar of the wrong type is read first, so the
  // null for tasks ends at column 23, while a container is only looked at, so "[1]" fails at
  // column 0. A duplicate is reported once the key is read, before its colon, and a missing field
  // only after the closing brace. For nested(128), 19 bytes precede the arrays and the 127th
  // bracket is the 128th container, giving 19 + 127 = 146.
  const Case cases[] = {
      {"empty object", "{}", "missing field `ok` at line 1 column 2"},
      {"empty output", "", "EOF while parsing a value at line 1 column 0"},
      {"only newline", "\n", "EOF while parsing a value at line 2 column 0"},
      {"duplicate ok", R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
      {"trailing text", "{\"ok\":true}x", "trailing characters at line 1 column 12"},
      {"trailing after newline", "{\"ok\":true}\n x", "trailing characters at line 2 column 2"},
      {"tasks null", R"({"ok":true,"tasks":null})",
       "invalid type: null, expected a sequence at line 1 column 23"},
      {"progress 256", R"({"ok":true,"task":{"taskId":"a","status":"b","progress":256}})",
       "invalid value: integer `256`, expected u8 at line 1 column 59"},
      {"progress -1", R"({"ok":true,"task":{"taskId":"a","status":"b","progress":-1}})",
       "invalid value: integer `-1`, expected u8 at line 1 column 58"},
      {"progress string", R"({"ok":true,"task":{"taskId":"a","status":"b","progress":"x"}})",
       "invalid type: string \"x\", expected u8 at line 1 column 59"},
      {"progress float", R"({"ok":true,"task":{"taskId":"a","status":"b","progress":1.5}})",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 59"},
      {"progress null", R"({"ok":true,"task":{"taskId":"a","status":"b","progress":null}})",
       "invalid type: null, expected u8 at line 1 column 60"},
      {"ok not bool", R"({"ok":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {"ok string", R"({"ok":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      {"top not object", "[1]",
       "invalid type: sequence, expected struct DaemonResponse at line 1 column 0"},
      {"top null", "null", "invalid type: null, expected struct DaemonResponse at line 1 column 4"},
      {"null task in list", R"({"ok":true,"tasks":[null]})",
       "invalid type: null, expected struct DaemonTask at line 1 column 24"},
      {"only first missing", R"({"ok":true,"task":{}})",
       "missing field `taskId` at line 1 column 20"},
      {"attach missing token", R"({"ok":true,"attach":{"endpoint":"e"}})",
       "missing field `token` at line 1 column 36"},
      {"text as map", R"({"ok":true,"error":{}})",
       "invalid type: map, expected a string at line 1 column 19"},
      {"recursion limit", nested(128), "recursion limit exceeded at line 1 column 146"},
      {"multi-line position", "{\n  \"ok\": true,\n  \"ok\": false\n}",
       "duplicate field `ok` at line 3 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read<Response>(c.in);
    // An ASSERT, because error() may be called only on a failed result. A failure here ends the
    // test, so later rows do not run.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(StrictRead, Accepts) {
  auto only_ok = read<Response>("{\"ok\":true}\n");
  ASSERT_TRUE(only_ok.has_value()) << only_ok.error().message();
  EXPECT_TRUE(only_ok->ok);
  EXPECT_FALSE(only_ok->value.has_value());
  EXPECT_TRUE(only_ok->tasks.empty());

  // A null is taken by the optional itself and does not become a null Value inside it. After
  // reading, null and an absent key look the same.
  auto value_null = read<Response>(R"({"ok":true,"value":null})");
  ASSERT_TRUE(value_null.has_value());
  EXPECT_FALSE(value_null->value.has_value());

  // Unknown keys are skipped whatever they hold, repeated or not, and may
  // nest deeper than the limit.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  // The required ok comes last, so the read succeeds only if skipping stops exactly at the end of
  // each unknown value.
  auto skipped =
      read<Response>(R"({"hasMore":{"a":[1,2,{"b":null}]},"nextCursor":1,"nextCursor":2,"x":)" +
                     deep + R"(,"ok":true})");
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();

  // Uses the largest values that fit: 255 for u8, 4294967295 for u32 and 18446744073709551615 for
  // a generic integer.
  auto full = read<Response>(
      R"({"ok":true,"tasks":[{"taskId":"t","status":"done","progress":255,"pid":4294967295}],)"
      R"("sessions":[null,{"b":1,"a":2,"a":3}],"value":{"z":[1.5,-2,18446744073709551615],"a":"\u00e9"}})");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  ASSERT_EQ(full->tasks.size(), 1u);
  EXPECT_EQ(full->tasks[0].progress, 255);
  EXPECT_EQ(full->tasks[0].pid, 4294967295u);
  EXPECT_FALSE(full->tasks[0].requiresReboot);
  ASSERT_EQ(full->sessions.size(), 2u);
  // The list holds plain Values, not optionals, so here null stays as an element.
  EXPECT_TRUE(full->sessions[0].is_null());
  // Inside a generic value a repeated key is no error: the later 3 replaces 2, and the keys come
  // out sorted.
  EXPECT_EQ(write(full->sessions[1]), R"({"a":3,"b":1})");
  EXPECT_EQ(write(*full->value), R"({"a":"é","z":[1.5,-2,18446744073709551615]})");

  // The deepest nesting that is still accepted, one container below the failing row in ErrorTexts.
  auto limit = read<Response>(nested(127));
  EXPECT_TRUE(limit.has_value()) << limit.error().message();
}

TEST(StrictRead, ArrayForm) {
  auto got = read<Provider>(R"(["p1","Name",7,{"a":"1"}])");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->priority, 7);
  ASSERT_TRUE(got->headers.has_value());
  EXPECT_EQ(got->headers->at("a"), "1");

  // Exactly the minimum of two values; priority and headers keep their defaults.
  auto short_ok = read<Provider>(R"(["p1","Name"])");
  ASSERT_TRUE(short_ok.has_value());
  EXPECT_EQ(short_ok->priority, 0);

  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // For "too few" the closing bracket is read before the length is judged, hence column 6. For
  // "too many" the four fields are filled first and end_array then meets a fifth value at column
  // 18. The priority is one above the largest i32.
  const Case cases[] = {
      {"too few", R"(["p1"])",
       "invalid length 1, expected struct LocalApiProvider with 4 elements at line 1 column 6"},
      {"too many", R"(["p1","n",1,null,2])", "trailing characters at line 1 column 18"},
      {"priority out of range", R"({"id":"x","priority":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 31"},
      {"missing id", R"({"name":"x"})", "missing field `id` at line 1 column 12"},
      {"string", R"("p")",
       "invalid type: string \"p\", expected struct LocalApiProvider at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<Provider>(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(StrictWrite, RecordsAndPretty) {
  Task t;
  t.taskId = "t<1>";
  t.status = "a\"b\n";
  // A set optional holding 0 is written as 0, in contrast to the unset accountId, which is written
  // as null.
  t.pid = 0;
  EXPECT_EQ(
      write(to_value(t)),
      R"({"taskId":"t<1>","status":"a\"b\n","progress":0,"requiresReboot":false,"accountId":null,"pid":0})");

  // The keys are inserted out of alphabetical order on purpose: an OrderedValue has to print them
  // as inserted.
  OrderedValue settings = OrderedValue::object();
  settings["b"] = 1;
  settings["a"] = OrderedValue::array();
  settings["c"] = OrderedValue::object();
  // The library reads this list as an array, since its elements are not pairs that start with a
  // string.
  settings["d"] = {true, nullptr};
  EXPECT_EQ(write(settings, Style::kPretty),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": [\n    true,\n    null\n  ]\n}");
}

TEST(StrictWrite, OrderedFromGeneric) {
  struct Case {
    const char* name;
    Value in;
    const char* want;
  };
  const Case cases[] = {
      {"keys stay sorted", Value{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}},
       R"({"a":{"c":3,"d":2},"b":1})"},
      {"text that is not UTF-8", Value{{"k", "a\xff\xfe"}}, "{\"k\":\"a\uFFFD\uFFFD\"}"},
      {"NaN", Value(std::nan("")), "null"},
      {"numbers of each kind", Value::array({-1, UINT64_MAX, 0.5}),
       "[-1,18446744073709551615,0.5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the library's dump() and not write(): by default dump() throws on invalid UTF-8, so the
    // row with bad bytes passes only if to_ordered has already replaced them in the tree.
    EXPECT_EQ(to_ordered(c.in).dump(), c.want);
  }
}

TEST(StrictWrite, Floats) {
  struct Case {
    double in;
    const char* want;
  };
  // The rows lie on both sides of the change of notation: 1e15 is written out with ".0" and 1e16
  // takes an exponent, as 1e-7 does while 0.0001 does not. Negative zero keeps its sign.
  const Case cases[] = {{1.0, "1.0"},        {0.5, "0.5"},       {-0.0, "-0.0"},
                        {1e21, "1e21"},      {1e-7, "1e-7"},     {1e15, "1000000000000000.0"},
                        {1e16, "1e16"},      {0.0001, "0.0001"}, {1.5e300, "1.5e300"},
                        {123.456, "123.456"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_float(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrin::base::strict
