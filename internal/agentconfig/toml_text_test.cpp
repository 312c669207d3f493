// TOML checks, top-level values and quoting: whatever toml_quote and
// toml_key write reads back as the same text.

#include "internal/agentconfig/toml_text.h"

#include <gtest/gtest.h>

namespace tavrin::agentconfig {
namespace {

TEST(TomlText, QuotedTextsAndKeysReadBackUnchanged) {
  using namespace std::string_literals;
  // The s suffix builds each text with its full length, so "nul\0in" keeps its NUL and the two
  // letters after it; a plain C string would end there.
  for (const std::string& s :
       {""s, "plain"s, "a b"s, "dot.ted"s, "\"q\" \\ '"s, "\a\b\t\n\v\f\r\x1b\x7f"s, "nul\0in"s,
        "\xc3\xa9\xc2\x85\xe2\x80\xa8\xf0\x9f\x98\x80"s, "# not a comment"s, "=]["s, "-_09azAZ"s}) {
    SCOPED_TRACE(::testing::PrintToString(s));
    // v comes before [t] and so is a top-level key, while the written key sits inside the table,
    // where it cannot clash with v. The value is compared below; the key only has to parse.
    const std::string doc = "v = " + toml_quote(s) + "\n[t]\n" + toml_key(s) + " = 1\n";
    ASSERT_TRUE(check_toml(doc)) << doc << check_toml(doc).error().message();
    EXPECT_EQ(toml_top_level_text(doc, "v"), s) << doc;
  }
  EXPECT_EQ(toml_quote("a\x07\x7f"), "\"a\\u0007\\u007F\"");
  // The byte 0xff occurs nowhere in UTF-8, so it comes out as EF BF BD, the three bytes of U+FFFD.
  EXPECT_EQ(toml_quote("bad\xff"), "\"bad\xef\xbf\xbd\"");
  EXPECT_EQ(toml_key("router"), "router");
  EXPECT_EQ(toml_key("my.router"), "\"my.router\"");
  EXPECT_EQ(toml_key(""), "\"\"");
}

TEST(TomlText, ChecksNameWhereADocumentFails) {
  EXPECT_TRUE(check_toml(""));
  EXPECT_TRUE(check_toml("# only a comment\n"));
  EXPECT_EQ(check_toml("a = 1\n[t]\n[t]\n").error().message(),
            "line 3, column 1: Error while parsing table header: cannot redefine existing table "
            "'t'");
  // rfind from position 0 matches a prefix only, which leaves the column and the parser's wording
  // open.
  EXPECT_EQ(check_toml("k = \"\\a\"\n").error().message().rfind("line 1, column ", 0), 0u);
  EXPECT_FALSE(check_toml("k = \"\xff\"\n"));
}

TEST(TomlText, TopLevelTextsAreReadAsTomlReadsThem) {
  struct Case {
    const char* doc;
    std::optional<std::string> want;
  };
  // The triple-quoted text holds a line that looks like k = "no". That document parses as a whole,
  // so the line stays part of s and the real k is found.
  for (Case c : {Case{"k = \"v\" # c\n", "v"}, Case{"k='v'#c", "v"}, Case{"\"k\" = \"v\"", "v"},
                 Case{"k.x = \"v\"\n", std::nullopt}, Case{"kk = \"v\"\n", std::nullopt},
                 Case{"[t]\nk = \"v\"\n", std::nullopt}, Case{"k = 1\n", std::nullopt},
                 Case{"s = \"\"\"\nk = \"no\"\n\"\"\"\nk = \"yes\"\n", "yes"},
                 // Not a document: read line by line up to the first table.
                 Case{"x = \nk = \"v\" # c\n", "v"}, Case{"[t]\n[t]\nk = \"v\"\n", std::nullopt},
                 Case{"k = \"v\"\n[t]\n[t]\n", "v"}}) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(toml_top_level_text(c.doc, "k"), c.want);
  }
}

TEST(TomlText, TomlPathsByName) {
  EXPECT_TRUE(is_toml_path("/a/config.toml"));
  EXPECT_TRUE(is_toml_path("/a/C.TOML"));
  EXPECT_FALSE(is_toml_path("/a/config.toml.bak"));
  EXPECT_FALSE(is_toml_path("/a/config.json"));
}

}  // namespace
}  // namespace tavrin::agentconfig
