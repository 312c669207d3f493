/*
 * Pins down the JSON layer byte by byte: how values are written, how text is decoded, and the
 * exact wording of errors. Two faster routes are held against the general one: ObjectWriter must
 * produce what marshal produces, and compact_go must refuse what decode_all refuses, with the same
 * message, so a change to one side usually needs the other. Decoding comes in two forms, decode
 * for the first value of a text and decode_all for a text that is one value, and their messages
 * differ for empty input. Member lookup then works on the decoded values and ignores case,
 * although decoding itself keeps keys that differ by case apart.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin::base::json {
namespace {

// Go writes plain decimals from 1e-6 up to but not including 1e21 and exponents outside that
// range, so 1e20 gets its zeros and 1e21 does not. Digits are the shortest that read back to the
// same double: 12345678901234567168 becomes 12345678901234567 followed by zeros. Small exponents
// carry no padding, 1e-7 and not 1e-07, and negative zero keeps its sign.
TEST(JsonMarshal, Floats) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {123456789.25, "123456789.25"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-1.25, "-1.25"},
      {12345678901234567168.0, "12345678901234567000"},
      {1.5e-6, "0.0000015"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_float(c.in), c.want);
    EXPECT_EQ(marshal(Value(c.in)), c.want);
  }
  // The integer limits must not pass through a double: the largest unsigned value would round to
  // 2^64 and come out as 18446744073709552000.
  EXPECT_EQ(marshal(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(marshal(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  // JSON has no spelling for NaN, so it is written as null and the document stays valid.
  EXPECT_EQ(marshal(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonMarshal, Strings) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"controls", std::string("\n\r\t\b\f\x01\x1f", 7), R"("\n\r\t\b\f\u0001\u001f")"},
      {"no slash escape", "a/b\\", R"("a/b\\")"},
      {"unicode kept", "é世😀", "\"é世😀\""},
      {"invalid utf8",
       "a\xff"
       "b\xe2\x82",
       R"("a\ufffdb\ufffd\ufffd")"},
      {"del kept", "\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marshal(Value(c.in)), c.want);
  }
}

// An object keeps the order in which its members were added, so zeta stays ahead of alpha unless
// sorted is asked for.
TEST(JsonMarshal, OrderOmitEmptyIndent) {
  Value rec = Value::object();
  rec["zeta"] = 1;
  rec["alpha"] = "x";
  // These calls add nothing, as empty text, zero, false, empty containers and null all count as
  // empty.
  set_omitempty(rec, "empty", "");
  set_omitempty(rec, "zero", 0);
  set_omitempty(rec, "zerof", 0.0);
  set_omitempty(rec, "no", false);
  set_omitempty(rec, "arr", Value::array());
  set_omitempty(rec, "obj", Value::object());
  set_omitempty(rec, "null", nullptr);
  // A container is judged by its length and not by its contents, so an array holding a single zero
  // is kept.
  set_omitempty(rec, "kept", Value::array({0}));
  // Sorting compares bytes, which puts B before a, and it reaches into nested objects: c comes
  // before d inside a.
  rec["map"] = sorted(Value{{"b", 1}, {"a", Value{{"d", 1}, {"c", 2}}}, {"B", 0}});
  EXPECT_EQ(marshal(rec),
            R"({"zeta":1,"alpha":"x","kept":[0],"map":{"B":0,"a":{"c":2,"d":1},"b":1}})");
  EXPECT_EQ(marshal_line(Value::array()), "[]\n");

  Value doc = {{"b", Value::array({1, Value::object()})}, {"a", Value::array()}};
  // Empty containers stay on one line even when indenting; others put each element on a line of
  // its own.
  EXPECT_EQ(marshal_indent(doc), "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": []\n}");
  // The prefix follows each line break but does not precede the first line, and the indent comes
  // after it, once per level.
  EXPECT_EQ(marshal_indent(Value{{"k", "<"}}, "> ", "\t"), "{\n> \t\"k\": \"\\u003c\"\n> }");
}

// The member-by-member writer against marshal of the same members, each
// written both ways.
TEST(JsonObjectWriter, WritesWhatMarshalWrites) {
  // Mixes what needs escaping with what must pass through: HTML characters, the two line
  // separators, controls, a quote and a backslash, beside multi-byte runes. It serves in keys as
  // well as values, so both escaping paths are compared.
  const std::string odd = "<b>&\xe2\x80\xa8\xe2\x80\xa9 \x01\x1f\t\n\"\\ 名 \xf0\x9f\x98\x80";
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  Value v = Value::object();
  std::string out;
  ObjectWriter w(out);
  // The size in the key keeps the keys of the two rounds distinct. A repeated key would be
  // overwritten in the Value but could appear twice in the writer's output, and the comparison
  // would fail for a reason unrelated to escaping.
  for (std::string_view s : {std::string_view(), std::string_view(odd)}) {
    v[odd + "s" + std::to_string(s.size())] = s;
    w.string(odd + "s" + std::to_string(s.size()), s);
    set_omitempty(v, "o" + std::to_string(s.size()), s);
    w.string_omitempty("o" + std::to_string(s.size()), s);
  }
  for (bool b : {false, true}) {
    v["b" + std::to_string(b)] = b;
    w.boolean("b" + std::to_string(b), b);
    set_omitempty(v, "ob" + std::to_string(b), b);
    w.boolean_omitempty("ob" + std::to_string(b), b);
  }
  // Zero must be dropped by the omitempty form and the other values kept; the two limits check
  // that no digit or sign is lost at the ends of the range.
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42}, kMin, kMax}) {
    v["i" + std::to_string(i)] = i;
    w.integer("i" + std::to_string(i), i);
    set_omitempty(v, "oi" + std::to_string(i), i);
    w.integer_omitempty("oi" + std::to_string(i), i);
  }
  for (const auto& list : {std::vector<std::string>{}, std::vector<std::string>{"", odd, "x"}}) {
    v["l" + std::to_string(list.size())] = list;
    w.strings("l" + std::to_string(list.size()), list);
  }
  const Value nested = {{"z", Value::array({1, nullptr, 1.5, odd})}, {"a", Value::object()}};
  v["v"] = nested;
  w.value("v", nested);
  v["null"] = nullptr;
  w.value("null", nullptr);
  // The object is incomplete until it is closed, so out may be compared only after this call.
  w.close();
  EXPECT_EQ(out, marshal(v));

  // The writer appends to what the string already holds, which lets an object be written inside a
  // larger text, and closing it without members gives {}.
  std::string none = "[";
  ObjectWriter(none).close();
  EXPECT_EQ(none, "[" + marshal(Value::object()));
}

// Works on the text and not on decoded values, so 1.0 keeps its fraction. White space goes only
// outside strings; inside them the HTML characters and U+2028 are replaced by escapes, and an
// escaped quote stays as it is.
TEST(JsonCompactGo, RawValues) {
  auto got = compact_go(" { \"a\" : [ 1.0 , \"<x> & \\\" y\u2028\" ] } ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, R"({"a":[1.0,"\u003cx\u003e \u0026 \" y\u2028"]})");
  // Input that ends early and input with a second value both fail, since the text has to be
  // exactly one value.
  EXPECT_FALSE(compact_go("{\"a\":").has_value());
  EXPECT_FALSE(compact_go("1 2").has_value());
  // Runs of plain bytes around what is escaped, other three-byte runes kept.
  got = compact_go(
      "[\"ab\xe2\x82\xac\xe2\x80\xa9"
      "cd>\", \"\\\"\\u00e9&\xe2\x80\"]");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "[\"ab\xe2\x82\xac\\u2029cd\\u003e\",\"\\\"\\u00e9\\u0026\xe2\x80\"]");
  // Compact already, whole or up to a late change; an escaped quote does
  // not end its string.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {R"({"a b":["x\" y",1,true]})", R"({"a b":["x\" y",1,true]})"},
      {R"(["a\" ","\\",2] )", R"(["a\" ","\\",2])"},
      {R"(["a\" ","<"])", R"(["a\" ","\u003c"])"},
      {"[\"\xe2\x82\xac\xe2\x80\xa8\"]", "[\"\xe2\x82\xac\\u2028\"]"},
  };
  for (const auto& c : cases) {
    got = compact_go(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// compact_go only checks the text; it must refuse what decoding refuses, for
// the same reason.
TEST(JsonCompactGo, RefusesWhatDecodingRefuses) {
  // Ten thousand and one nested arrays, well beyond the depth decode_all accepts. The string has
  // to outlive the table below, which holds only a view of it.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  // Covers structure, keys, strings, literals and number syntax. Numbers such as 1e999 are well
  // formed but exceed a double, so the check has to look at magnitude as well as grammar. The
  // control byte is written \001 because an octal escape ends after three digits, while \x01 would
  // take in the b.
  const std::string_view bads[] = {"",          " ",      "{\"a\":",    "1 2",     "[1,]",
                                   "{\"a\" 1}", "{1:2}",  "\"a\001b\"", "\"\\q\"", "\"\\u12g4\"",
                                   "\"open",    "1e999",  "-1e400",     "[1e999]", "{\"k\":1E+999}",
                                   "tru",       "nul",    "01",         "-",       "1.",
                                   "1e",        "[\"x\"", deep};
  for (std::string_view bad : bads) {
    auto got = compact_go(bad);
    auto want = decode_all(bad);
    // Both results must be failures before their messages are compared, because asking a
    // successful result for its error is undefined.
    ASSERT_FALSE(want.has_value()) << bad;
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), want.error().message()) << bad;
  }
  // The opposite edge, which neither side may refuse: an exponent still within range, a lone
  // surrogate, a stray byte, an integer one past the unsigned 64-bit maximum, and an inner object
  // reusing the outer key.
  for (std::string_view good :
       {"1e308", "\"\\ud800x\xff\"", "18446744073709551616", "{\"a\":{\"a\":1}}"}) {
    EXPECT_TRUE(decode_all(good).has_value()) << good;
    EXPECT_TRUE(compact_go(good).has_value()) << good;
  }
}

TEST(JsonDecode, FirstValueAndErrors) {
  auto d = decode("  {\"a\":1} trailing garbage");
  ASSERT_TRUE(d.has_value());
  // The end is an offset into the input that counts the leading white space: two spaces and seven
  // bytes of object make 9. What follows is not looked at.
  EXPECT_EQ(d->end, 9u);
  EXPECT_EQ(d->value["a"], 1);

  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // White space alone is EOF, while a value that has begun and breaks off is an unexpected EOF.
  // Messages name the first offending byte, so the two-byte é is reported as U+00C3. In [01] the 0
  // is already a complete number, which is why the 1 is blamed on the array and not on the number.
  const Case decode_errors[] = {
      {"empty", " \n", "EOF"},
      {"cut short", "{\"a\":", "unexpected EOF"},
      {"bad start", "x", "invalid character 'x' looking for beginning of value"},
      {"non-ASCII start", "\xc3\xa9", "invalid character '\u00c3' looking for beginning of value"},
      {"bad key", "{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"missing colon", "{\"a\" 1}", "invalid character '1' after object key"},
      {"bad separator", "{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"array separator", "[1 2]", "invalid character '2' after array element"},
      {"control in string", "\"a\nb\"", "invalid character '\\n' in string literal"},
      {"leading zero", "[01]", "invalid character '1' after array element"},
      {"sign without digits", "[-x]", "invalid character 'x' in numeric literal"},
      {"point without digits", "[1.e5]",
       "invalid character 'e' after decimal point in numeric literal"},
      {"exponent without digits", "[1e+]", "invalid character ']' in exponent of numeric literal"},
  };
  for (const auto& c : decode_errors) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Unlike decode, this form reads on to the end of the text, allowing only white space after the
  // value.
  auto all = decode_all("{} x");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "invalid character 'x' after top-level value");
  EXPECT_EQ(decode_all("").error().message(), "unexpected end of JSON input");
  EXPECT_TRUE(decode_all(" [1] \n").has_value());

  std::string deep(1001, '[');
  deep += std::string(1001, ']');
  EXPECT_EQ(decode_all(deep).error().message(), "exceeded max depth");
  // Cutting one bracket from each end leaves 1000 levels, the deepest that is accepted, and the
  // 2000 bytes written back show that none was lost.
  auto at_limit = decode_all(deep.substr(1, deep.size() - 2));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(marshal(*at_limit).size(), 2000u);
}

// Leading white space stays in the returned text, but the text stops right at the end of the
// value, so neither a space nor junk behind it is included.
TEST(JsonFirstValue, TextUpToTheEndOfTheFirstValue) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the text, or the error
    bool ok;
  };
  const Case cases[] = {
      {"trailing junk ignored", " {\"a\":[1]} x{", " {\"a\":[1]}", true},
      {"second value ignored", "null {}", "null", true},
      {"white space only", " \n\t", "EOF", false},
      {"cut short", "{\"a\":", "unexpected EOF", false},
      {"syntax", "{x}", "invalid character 'x' looking for beginning of object key string", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = first_value(c.in);
    // Stops the test if success and expectation disagree, because the next line reads either the
    // value or the error depending on c.ok.
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? std::string(*r) : r.error().message(), c.want);
  }
}

TEST(JsonDecode, Values) {
  auto v = decode_all(
      R"({"big":18446744073709551615,"neg":-9223372036854775808,"f":1.0,"e":1e2,"huge":1e400x})");
  EXPECT_FALSE(v.has_value());
  // The stray byte sits in an ordinary literal between two raw ones, since a raw literal would
  // keep \xff as four characters.
  v = decode_all(R"({"big":18446744073709551615,"neg":-9223372036854775808,"f":1.0,"e":1e2,)"
                 R"("s":"\u00e9\ud83d\ude00\ud800x\u002f","bad":"a)"
                 "\xff"
                 R"("})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((*v)["neg"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // The spelling decides the kind: a fraction or an exponent makes a float even when the value is
  // whole, as with 1.0 and 1e2.
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_EQ((*v)["s"].get<std::string>(), "é😀\xEF\xBF\xBDx/");
  EXPECT_EQ((*v)["bad"].get<std::string>(), "a\xEF\xBF\xBD");
}

// Objects built member by member: the last duplicate wins at its own place,
// at every depth and beside nested objects that are still open; strings
// mixing plain runs, escapes and UTF-8 come out whole.
TEST(JsonDecode, ObjectsAndStringsAsWritten) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"duplicate moves to its last place", R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {"three of one key", R"({"k":1,"x":0,"k":2,"y":0,"k":3})", R"({"x":0,"y":0,"k":3})"},
      {"nested keys apart from the outer ones",
       R"({"k":{"k":1,"k":{"k":2,"j":3}},"j":[{"j":1,"j":2},{}],"k2":{}})",
       R"({"k":{"k":{"k":2,"j":3}},"j":[{"j":2},{}],"k2":{}})"},
      {"keys equal but for case stay apart", R"({"a":1,"A":2})", R"({"a":1,"A":2})"},
      {"empty key", R"({"":1,"":2})", R"({"":2})"},
      {"escaped key equals the plain one", R"({"ab":1,"a\u0062":2})", R"({"ab":2})"},
      {"runs between escapes", R"(["plain text\n\ttabbed \"quoted\" \u00e9t\u00e9 café end"])",
       "[\"plain text\\n\\ttabbed \\\"quoted\\\" \u00e9t\u00e9 caf\u00e9 end\"]"},
      {"html bytes in a run", R"(["a<b>&c"])", R"(["a\u003cb\u003e\u0026c"])"},
      {"long plain string", "[\"" + std::string(5000, 'x') + "\"]",
       "[\"" + std::string(5000, 'x') + "\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decode_all(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(marshal(*v), c.out);
  }
}

// Numbers kept as written come out byte for byte and read as float64 does;
// exact integers stay integers.
TEST(JsonDecode, NumbersKeptAsWritten) {
  const std::string doc =
      R"({"e":5e9,"big":12345678901234567890123,"f":0.10,"z":-0.0E0,"i":7,"u":18446744073709551615,)"
      R"("list":[1.50,2]})";
  auto v = decode_all(doc, {.keep_number_text = true});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(marshal(*v), doc);
  // Without the option the same numbers go through a double: 5e9 is written out in full, and the
  // 23-digit integer, too large for 64 bits, comes back rounded and with an exponent.
  EXPECT_EQ(marshal(*decode_all(doc)),
            R"({"e":5000000000,"big":1.2345678901234568e+22,"f":0.1,"z":-0,"i":7,)"
            R"("u":18446744073709551615,"list":[1.5,2]})");
  EXPECT_TRUE(is_number_text((*v)["e"]));
  // Plain integers that fit are stored as integers even with the option on, so code that handles
  // kept numbers has to expect both forms.
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ(kind_name((*v)["f"]), "number");
  EXPECT_EQ(number_value((*v)["e"]).get<double>(), 5e9);
  EXPECT_EQ(**get_double(*v, "f", "T.f"), 0.10);
  // 5e9 is a whole number within range, yet the integer getter refuses it because of its exponent,
  // and the error quotes the kept text.
  EXPECT_EQ(get_int64(*v, "e", "T.e").error().message(),
            "json: cannot unmarshal number 5e9 into Go struct field T.e of type int64");
  EXPECT_EQ(get_uint64(*v, "big", "T.big").error().message(),
            "json: cannot unmarshal number 12345678901234567890123 into Go struct field T.big of "
            "type uint64");
  // Emptiness follows the value and not the text: -0.0E0 counts as zero, 0.10 does not.
  EXPECT_TRUE(is_empty((*v)["z"]));
  EXPECT_FALSE(is_empty((*v)["f"]));
  // Out of float64's range is refused either way.
  EXPECT_FALSE(decode_all("1e400", {.keep_number_text = true}).has_value());
}

TEST(JsonDecode, MembersCaseAndPresence) {
  auto v = decode_all(R"({"Action":"a","value":null,"n":1,"ACTION":"b","ſ":1})");
  ASSERT_TRUE(v.has_value());
  // Every case-insensitive match sets the field; the last one wins.
  auto action = get_string(*v, "action", "Request.action");
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(*action, "b");
  // A member that is null and one that is missing give different answers, so a caller can tell
  // "set to null" from "not sent".
  EXPECT_EQ(presence(*v, "value"), Presence::kNull);
  EXPECT_EQ(presence(*v, "missing"), Presence::kAbsent);
  EXPECT_EQ(presence(*v, "N"), Presence::kPresent);
  EXPECT_EQ(presence(*v, "S"), Presence::kPresent);  // long s folds to s

  auto repeated = decode_all(R"({"a":1,"A":2,"a":3})");
  ASSERT_TRUE(repeated.has_value());
  // Decoding first drops the earlier a, leaving A and then a. Both match, and the later one, 3, is
  // taken.
  EXPECT_EQ(*find_member(*repeated, "a"), 3);

  struct Case {
    const char* name;
    Result<bool> got;
    const char* want;
  };
  // The getters return different types, so this reduces each to whether a value was present and
  // passes errors through, which lets one table hold them all.
  auto ok_of = [](auto r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    return r->has_value();
  };
  Value obj = *decode_all(R"({"s":1,"b":"x","i":1.5,"u":-1,"o":{},"a":[]})");
  const Case cases[] = {
      {"number as string", ok_of(get_string(obj, "s", "Request.action")),
       "json: cannot unmarshal number into Go struct field Request.action of type string"},
      {"string as bool", ok_of(get_bool(obj, "b", "R.b")),
       "json: cannot unmarshal string into Go struct field R.b of type bool"},
      {"fraction as int", ok_of(get_int64(obj, "i", "R.i")),
       "json: cannot unmarshal number 1.5 into Go struct field R.i of type int64"},
      {"negative as uint", ok_of(get_uint64(obj, "u", "R.u")),
       "json: cannot unmarshal number -1 into Go struct field R.u of type uint64"},
      {"object as float", ok_of(get_double(obj, "o", "R.o")),
       "json: cannot unmarshal object into Go struct field R.o of type float64"},
      {"array as string", ok_of(get_string(obj, "a", "R.a")),
       "json: cannot unmarshal array into Go struct field R.a of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  EXPECT_EQ(unmarshal_error("array", "T").message(),
            "json: cannot unmarshal array into Go value of type T");
  // An empty kind also drops its space, so the text does not end up with two in a row.
  EXPECT_EQ(unmarshal_error("", "T").message(), "json: cannot unmarshal into Go value of type T");
  // The upper-case name finds the lower-case member, and the same 1 can be read as signed or
  // unsigned.
  EXPECT_EQ(*get_int64(obj, "S", "R.s"), 1);
  EXPECT_EQ(*get_uint64(obj, "s", "R.s"), 1u);
  // A missing member is a success holding no value, not an error.
  EXPECT_EQ(get_string(obj, "absent", "R.x")->has_value(), false);
}

TEST(JsonRawMembers, KeepsSourceBytes) {
  const std::string src =
      R"( {"action" : "set", "value":  { "b" : 1.50, "a":[ 1 ] } ,"Value":null } tail)";
  auto members = raw_members(src);
  ASSERT_TRUE(members.has_value()) << members.error().message();
  // Members are listed as written, so value and Value are two entries; the text after the object
  // is ignored.
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "action");
  EXPECT_EQ((*members)[0].raw, "\"set\"");
  // White space around a value is cut off, but what lies inside it is kept to the byte, along with
  // the 1.50.
  EXPECT_EQ((*members)[1].raw, R"({ "b" : 1.50, "a":[ 1 ] })");
  // Lookup ignores case and takes the last match, so the null of the later Value hides the object
  // before it.
  EXPECT_EQ(find_member(*members, "VALUE")->raw, "null");

  // A null document counts as an object without members, while other kinds fail with the type name
  // the caller passed.
  EXPECT_TRUE(raw_members("null")->empty());
  auto wrong = raw_members("[1]", "main.Request");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "json: cannot unmarshal array into Go value of type main.Request");
  EXPECT_FALSE(raw_members(R"({"a":1,})").has_value());
}

}  // namespace
}  // namespace tavrin::base::json
