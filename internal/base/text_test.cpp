/*
 * Checks the text helpers against tables of literal inputs and results, most of them walked by one
 * loop that names the failing row through SCOPED_TRACE. The tests share no state and can run in
 * any order. Raw byte escapes in the tables build malformed UTF-8 or characters that would not be
 * visible in the source. One test differs in kind: it walks the whole code point range and
 * compares quoting and trimming with ICU's character properties, so it catches a table error that
 * no chosen row would show.
 */
#include "internal/base/text.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include "internal/base/text_escape.h"

namespace tavrin::base {
namespace {

TEST(GoQuote, Cases) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quotes and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable unicode", "héllo 世界", "\"héllo 世界\""},
      {"c1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"astral unassigned", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"invalid bytes", "a\xff\xe2\x82", R"("a\xff\xe2\x82")"},
      {"emoji", "😀", "\"😀\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(go_quote(c.in), c.want);
  }
}

TEST(ShortEscape, OnlyTheCharactersOfTheSet) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL in the middle of the literal as a member of the set. A plain const
  // char* would stop there and lose the escapes after it.
  const auto all = "\"\\\0\a\b\f\n\r\t\v"sv;
  std::string got;
  for (char c : all) got += short_escape(c, all);
  EXPECT_EQ(got, R"(\"\\\0\a\b\f\n\r\t\v)");
  EXPECT_EQ(short_escape('\n', "\t"), "");
  EXPECT_EQ(short_escape('\0', "\n"), "") << "a set without its length holds no NUL";
  EXPECT_EQ(short_escape('x', "x"), "") << "no escape for x";
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", " \t\n\v\f\r x y \r\n", "x y"},
      {"unicode spaces", "\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\xc2\x85", "x"},
      {"zero width space is not space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"invalid byte kept", " \xff ", "\xff"},
      {"only space", " \xe2\x80\x83 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_space(c.in), c.want);
  }
  EXPECT_TRUE(is_blank("\t\xe3\x80\x80"));
  EXPECT_FALSE(is_blank(" a"));
}

TEST(Text, CollapseSpace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  a \t\r\n b  ", "a b"},
      {"line one\nline two", "line one line two"},
      {"x\xe3\x80\x80\xc2\xa0y", "x y"},
      {"\xff \xff", "\xff \xff"},
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_space(c.in), c.want) << c.in;
}

// Quoting and trimming carry their own Unicode tables, so that programs
// using them link no ICU; they must agree with ICU on every code point.
TEST(TextTables, AgreeWithIcuOnEveryCodePoint) {
  auto icu_print = [](char32_t r) {
    // ICU puts the ASCII space in U_SPACE_SEPARATOR with the other blanks, but quoting keeps it as
    // it is, so it has to be accepted before the switch.
    if (r == ' ') return true;
    switch (u_charType(static_cast<UChar32>(r))) {
      case U_UNASSIGNED:
      case U_SPACE_SEPARATOR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_PRIVATE_USE_CHAR:
      case U_SURROGATE:
        return false;
      default:
        return true;
    }
  };
  int wrong_print = 0, wrong_space = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    // append_rune would write U+FFFD for a surrogate, so the loop would test that character under
    // the wrong number.
    if (r >= 0xD800 && r <= 0xDFFF) continue;  // not encodable
    std::string s;
    append_rune(s, r);
    // A printable rune comes back unchanged between the quotes. The quote and the backslash are
    // printable to ICU yet get escaped, so both sides of the comparison are forced to false for
    // them.
    bool kept = go_quote(s) == "\"" + s + "\"" && r != '"' && r != '\\';
    // The counter sits behind the mismatch test, so it counts each disagreement while only the
    // first five are printed. A broken table then gives a short log and still a full total below.
    if (kept != (icu_print(r) && r != '"' && r != '\\') && wrong_print++ < 5) {
      ADD_FAILURE() << "printable U+" << std::hex << static_cast<std::uint32_t>(r);
    }
    // s holds exactly one code point, so trimming leaves nothing just when that code point counts
    // as white space.
    bool space = trim_space(s).empty();
    if (space != static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(r))) && wrong_space++ < 5) {
      ADD_FAILURE() << "white space U+" << std::hex << static_cast<std::uint32_t>(r);
    }
  }
  EXPECT_EQ(wrong_print, 0);
  EXPECT_EQ(wrong_space, 0);
}

TEST(ReplaceAll, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* from;
    const char* to;
    const char* want;
  };
  // "aaa" with "aa" to "b" gives "ba": the match at the left is taken first and one "a" remains.
  // Replacing "a" by "aa" would never end if the inserted text were searched again.
  const Case cases[] = {
      {"none", "abc", "x", "y", "abc"},
      {"every one", "${p}/${p}", "${p}", "80", "80/80"},
      {"at both ends", "aXbXa", "a", "", "XbX"},
      {"not overlapping", "aaaa", "aa", "b", "bb"},
      {"left to right", "aaa", "aa", "b", "ba"},
      {"the replacement is not searched", "a", "a", "aa", "aa"},
      {"longer than the text", "ab", "abc", "x", "ab"},
      {"empty text", "", "a", "b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_all(c.in, c.from, c.to), c.want);
  }
}

TEST(Runes, CountAndCut) {
  const std::string s = "aé世😀b";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(count_runes(s), 5u);
  // Four runes: "a", the stray \xff, and the two bytes of a truncated sequence counted one by one.
  EXPECT_EQ(count_runes("a\xff\xe2\x82"), 4u);
  struct Case {
    std::size_t n;
    const char* want;
  };
  const Case by_runes[] = {{0, ""},     {1, "a"},      {2, "aé"},
                           {3, "aé世"}, {5, "aé世😀b"}, {99, "aé世😀b"}};
  for (const auto& c : by_runes) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(cut_runes(s, c.n), c.want);
  }
  // A byte budget that ends inside a sequence drops the whole sequence.
  const Case by_bytes[] = {{0, ""},     {2, "a"},    {3, "aé"},     {5, "aé"},
                           {6, "aé世"}, {9, "aé世"}, {99, "aé世😀b"}};
  // With a budget of 5, "aé" takes 3 bytes and the next character needs bytes 4 to 6, so the cut
  // falls back to 3. With 9, the emoji would need a tenth byte and is dropped whole.
  for (const auto& c : by_bytes) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(cut_bytes(s, c.n), c.want);
  }
  // The literal is split because a hex escape takes as many hex digits as follow: "\xffa" would be
  // read as one escape too large for a char.
  EXPECT_EQ(cut_runes("\xff\xff"
                      "a",
                      2),
            "\xff\xff");
}

TEST(Utf8, Repair) {
  struct Case {
    const char* name;
    std::string in;
    std::string per_byte;
    std::string lossy;
  };
  // U+FFFD encoded as UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  // The two repairs differ on a truncated sequence: \xe2\x82 is a proper start of a three-byte
  // character, so the lossy form gives one mark and the per-byte form two. In the surrogate and
  // overlong rows no byte can continue the one before it, so both forms give one mark per byte.
  const Case cases[] = {
      {"valid", "aé", "aé", "aé"},
      {"lone byte", "a\xffz", "a" + R + "z", "a" + R + "z"},
      {"truncated three-byte", "\xe2\x82z", R + R + "z", R + "z"},
      {"surrogate encoded", "\xed\xa0\x80", R + R + R, R + R + R},
      {"overlong", "\xc0\xaf", R + R, R + R},
      {"truncated at end", "x\xf0\x9f\x98", "x" + R + R + R, "x" + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Per-byte repair leaves valid text alone and changes each invalid byte, so an input equal to
    // its repaired form is a valid one.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.per_byte);
    EXPECT_EQ(to_valid_utf8_per_byte(c.in), c.per_byte);
    EXPECT_EQ(to_valid_utf8_lossy(c.in), c.lossy);
  }
}

TEST(Base64, StrictAndUrl) {
  struct Case {
    std::string bytes;
    const char* std;
    const char* url;
  };
  // The last row is 24 bits that split into 62, 63, 63, 62, the two digits on which the alphabets
  // differ.
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"\xfb\xff\xfe", "+//+", "-__-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(base64_encode(c.bytes), c.std);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(*base64_decode(c.std), c.bytes);
    EXPECT_EQ(*base64url_decode(c.url), c.bytes);
  }
  struct Bad {
    const char* name;
    const char* in;
  };
  // In "Zh==" the second digit is 33, binary 100001, and one byte uses just its top two bits; the
  // low four must be zero, as in "Zg==". "Z===" carries six bits, too few for a byte. "Zm9 " has a
  // valid length, so it fails on the blank itself.
  const Bad bad_std[] = {{"no padding", "Zg"},           {"bad char", "Zm9*"},
                         {"padding inside", "Zg==Zm9v"}, {"url alphabet", "-__-"},
                         {"nonzero bits", "Zh=="},       {"space", "Zm9 "},
                         {"newline", "Zm9v\n"},          {"three pads", "Z==="}};
  for (const auto& b : bad_std) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(base64_decode(b.in).has_value());
  }
  // The offset in the message counts from 0.
  EXPECT_EQ(base64_decode("Zm9*").error().message(), "illegal base64 data at input byte 3");
  const Bad bad_url[] = {
      {"padded", "Zg=="}, {"std alphabet", "+//+"}, {"one char", "Z"}, {"nonzero bits", "Zh"}};
  for (const auto& b : bad_url) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(base64url_decode(b.in).has_value());
  }
}

TEST(Hex, RoundTrip) {
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  // Odd length first, then digits outside the hex range.
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Lines, SplitAtLineFeeds) {
  using L = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), L{});
  EXPECT_EQ(split_lines("a\n"), L{"a"});
  // The extra parentheses keep the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ(split_lines("a\n\nb"), (L{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\n\r\nb"), (L{"a", "", "b"}));
  // A carriage return with no line feed after it is ordinary text.
  EXPECT_EQ(split_lines("a\rb"), L{"a\rb"});
}

TEST(Case, Mapping) {
  EXPECT_EQ(ascii_lower("AbC-É"), "abc-É");
  EXPECT_EQ(ascii_upper("aBc-é"), "ABC-é");
  EXPECT_TRUE(equal_fold_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(equal_fold_ascii("a", "ab"));
  EXPECT_FALSE(equal_fold_ascii("[@", "{`"));  // one apart from letters by case's distance
  // Both letters start with the same byte and differ by 0x20 in the second, the distance between
  // ASCII cases, so folding must check the letter range first.
  EXPECT_FALSE(equal_fold_ascii("\xc3\x89", "\xc3\xa9"));  // É, é: ASCII only
  EXPECT_TRUE(equal_fold_ascii("", ""));
  EXPECT_EQ(unicode_lower("ÀÉÎ ΣX"), "àéî σx");
  EXPECT_EQ(unicode_upper("àéî σx"), "ÀÉÎ ΣX");
  EXPECT_TRUE(equal_fold("Straße", "STRAßE"));
  EXPECT_TRUE(equal_fold("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_FALSE(equal_fold("a", "á"));
  // The ASCII shortcut: letters by case, nothing else one case-distance apart.
  EXPECT_TRUE(equal_fold("sessionId", "SESSIONID"));
  // The first pair takes the ASCII path. In the second, one side starts with a byte above 0x7F, so
  // both sides are decoded and folded by ICU, the plain K included.
  EXPECT_TRUE(equal_fold("KK", "k\xe2\x84\xaa"));  // ASCII, then Kelvin sign against K
  EXPECT_FALSE(equal_fold("[@", "{`"));
  // The loop stops when the shorter text runs out; the final check for two empty rests tells a
  // prefix from a match.
  EXPECT_FALSE(equal_fold("ab", "a"));
}

}  // namespace
}  // namespace tavrin::base
