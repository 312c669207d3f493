// Model pattern matching and the raw body scanner.

#include <gtest/gtest.h>

#include "internal/apiproxy/path_match.h"
#include "internal/apiproxy/request_body.h"

namespace tavrin::apiproxy {
namespace {

// Each row gives a pattern, a name and the wanted answer. The rows with a malformed pattern want
// kBadPattern even where the name already fails to match, so path_match has to go on parsing a
// pattern after the first mismatch.
TEST(PathMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    MatchResult want;
  };
  const Case cases[] = {
      {"abc", "abc", MatchResult::kMatch},
      {"*", "abc", MatchResult::kMatch},
      {"*c", "abc", MatchResult::kMatch},
      {"a*", "a", MatchResult::kMatch},
      {"a*", "ab/c", MatchResult::kNoMatch},
      {"a*/b", "abc/b", MatchResult::kMatch},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", MatchResult::kMatch},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", MatchResult::kNoMatch},
      {"ab[c]", "abc", MatchResult::kMatch},
      {"ab[b-d]", "abc", MatchResult::kMatch},
      {"ab[e-g]", "abc", MatchResult::kNoMatch},
      {"ab[^c]", "abc", MatchResult::kNoMatch},
      {"ab[^b-d]", "abe", MatchResult::kMatch},
      {"a\\*b", "a*b", MatchResult::kMatch},
      {"a\\*b", "ab", MatchResult::kNoMatch},
      {"a?b", "a☺b", MatchResult::kMatch},
      {"a?b", "a/b", MatchResult::kNoMatch},
      {"gpt-4?", "gpt-4o", MatchResult::kMatch},
      {"claude-*-sonnet", "claude-3-5-sonnet", MatchResult::kMatch},
      {"[\\]a]", "]", MatchResult::kMatch},
      {"[!a]", "!", MatchResult::kMatch},  // "!" is no negation here, unlike fnmatch
      {"[", "a", MatchResult::kBadPattern},
      {"[^", "a", MatchResult::kBadPattern},
      {"a[", "a", MatchResult::kBadPattern},
      {"[a-]", "a", MatchResult::kBadPattern},
      {"*x\\", "xxx", MatchResult::kBadPattern},
      {"a\\", "a", MatchResult::kBadPattern},
      {"*x[", "yyy", MatchResult::kBadPattern},  // a bad tail is reported, not a plain no
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace is what tells which pattern and name failed.
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    EXPECT_EQ(path_match(c.pattern, c.name), c.want);
  }
}

TEST(BodyModel, Reads) {
  struct Case {
    const char* body;
    std::optional<std::string> want;
  };
  // The value wanted is the trimmed text of the last top-level "model": the nested "inner" is
  // passed over and " spaced " loses its blanks. Anything after the closing brace, or a comma
  // before it, makes the whole body unreadable, although a model was already seen by then.
  const Case cases[] = {
      {R"({"model":"gpt-4o"})", "gpt-4o"},
      {R"(  {"messages":[{"model":"inner"}], "model" : " spaced " } )", "spaced"},
      {R"({"mod\u0065l":"escaped-key"})", "escaped-key"},
      {R"({"model":"a\"b"})", "a\"b"},
      {R"({"model":"first","model":"last"})", "last"},
      {R"({"model":7})", std::nullopt},
      {R"({"Model":"case matters"})", std::nullopt},
      {R"({"model":"x"} trailing)", std::nullopt},
      {R"({"model":"x",})", std::nullopt},
      {R"(["model","x"])", std::nullopt},
      {"", std::nullopt},
      {R"({"a":[1,2,{"b":[true,false,null,-1.5e3]}],"model":"deep"})", "deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(body_model(c.body), c.want);
  }
}

TEST(ReplaceBodyModel, KeepsEveryOtherByte) {
  // An unknown member, an odd key order, spacing and number forms all stay.
  std::string body =
      "{\"zeta\":1.50,\n  \"model\" : \"claude-sonnet\", \"x-unknown\":{\"b\":2,\"a\":1}, "
      "\"stream\":true}";
  auto got = replace_body_model(body, "claude-sonnet-4<&>");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "{\"zeta\":1.50,\n  \"model\" : \"claude-sonnet-4\\u003c\\u0026\\u003e\", "
            "\"x-unknown\":{\"b\":2,\"a\":1}, \"stream\":true}");

  // Nothing to replace is a success that returns the input, for an object without the member and
  // for an empty body alike. An array or a truncated object is an error instead.
  auto none = replace_body_model(R"({"messages":[]})", "m");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, R"({"messages":[]})");
  auto empty = replace_body_model("", "m");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(replace_body_model("[1]", "m"));
  EXPECT_FALSE(replace_body_model("{\"model\":", "m"));
}

TEST(BodyModel, DeepNestingDoesNotExhaustTheStack) {
  // 9000 nested arrays stay below the scanner's limit of 10000, and the "model" after them must
  // still be found. 20000 go past it and must give an error, not a crash.
  std::string deep =
      "{\"a\":" + std::string(9000, '[') + std::string(9000, ']') + ",\"model\":\"m\"}";
  EXPECT_EQ(body_model(deep), "m");
  std::string too_deep = "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_FALSE(replace_body_model(too_deep, "m"));
}

}  // namespace
}  // namespace tavrin::apiproxy
