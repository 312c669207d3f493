// YAML keeps scalar types through a read and a write, sorts keys and
// indents by four.

#include "internal/agentconfig/yaml_value.h"

#include <gtest/gtest.h>

namespace tavrin::agentconfig {
namespace {

using Type = YamlValue::Type;

TEST(YamlValue, ScalarTypesResolveAsTheCoreSchemaSays) {
  // Covers the ways to a type: plain text by its form, quotes and !!str forcing a string, and both
  // a tilde and a missing value giving null.
  auto v = parse_yaml(
      "quoted_int: \"1\"\nint: 1\nhex: 0x1F\nfloat: 1.50\nbool: True\nnull1: ~\nnull2:\n"
      "word: hello\nsingle: 'true'\ntagged: !!str 2\ninf: -.inf\n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  struct Case {
    const char* key;
    Type type;
    const char* text_form;
  };
  for (Case c : {Case{"quoted_int", Type::kString, "1"}, Case{"int", Type::kInt, "1"},
                 Case{"hex", Type::kInt, "31"}, Case{"float", Type::kFloat, "1.50"},
                 Case{"bool", Type::kBool, "true"}, Case{"null1", Type::kNull, ""},
                 Case{"null2", Type::kNull, ""}, Case{"word", Type::kString, "hello"},
                 Case{"single", Type::kString, "true"}, Case{"tagged", Type::kString, "2"},
                 Case{"inf", Type::kFloat, "-.inf"}}) {
    SCOPED_TRACE(c.key);
    const YamlValue* m = v->find(c.key);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, c.type);
    // The text form can differ from the source: 0x1F reads as "31" and True as "true", while 1.50
    // keeps its last zero.
    EXPECT_EQ(yaml_string(m), c.text_form);
  }
  EXPECT_EQ(yaml_string(nullptr), "");
}

TEST(YamlValue, EmitsSortedKeysFourSpacesAndQuotesOnlyWhatWouldChange) {
  // The values of k, d and h only look like numbers or dates to older readers, and m starts with a
  // dash, so all four keep their quotes. v1.2 starts with a letter and needs none.
  auto v = parse_yaml(
      "z: \"1\"\nb:\n  list:\n  - id: m\n    tags: [text]\n  - plain\n  empty: {}\n"
      "a: 2\nq: 'yes'\ns: \"a: b\"\nnul: null\nt: \"\"\nu: 你好\n"
      "k: '1_000'\nd: '2024-01-02'\nh: '1:30'\nm: '-.5x'\nv: v1.2\n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(emit_yaml(*v),
            "a: 2\n"
            "b:\n"
            "    empty: {}\n"
            "    list:\n"
            "        - id: m\n"
            "          tags:\n"
            "              - text\n"
            "        - plain\n"
            "d: \"2024-01-02\"\n"
            "h: \"1:30\"\n"
            "k: \"1_000\"\n"
            "m: \"-.5x\"\n"
            "nul: null\n"
            "q: \"yes\"\n"
            "s: \"a: b\"\n"
            "t: \"\"\n"
            "u: 你好\n"
            "v: v1.2\n"
            "z: \"1\"\n");
}

TEST(YamlValue, RoundTripKeepsEveryValueAndType) {
  // Pairs such as "007" and 007, or "1" and 1 inside k9, have the same text and differ only in
  // type, so a lost quote shows up as a changed type.
  const char* src =
      "k1: \"007\"\nk2: 007\nk3: \"true\"\nk4: \"~\"\nk5: \"-x\"\nk6: \"line\\nbreak\"\n"
      "k7: \" pad \"\nk8: \"# not a comment\"\nk9: [1, \"1\", 1.0]\n\"quoted key\": x\n"
      "\"1\": numeric key\n";
  auto first = parse_yaml(src);
  ASSERT_TRUE(first.has_value());
  auto second = parse_yaml(emit_yaml(*first));
  ASSERT_TRUE(second.has_value()) << emit_yaml(*first);
  // Equal sizes, together with finding every key below, rule out both lost and added members.
  ASSERT_EQ(first->map.size(), second->map.size());
  for (const auto& [key, value] : first->map) {
    SCOPED_TRACE(key);
    // Looked up by key, not by position, because the written form is sorted.
    const YamlValue* back = second->find(key);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->type, value.type);
    // Comparing the text as well catches a number written in another form, such as 1.0 turning
    // into 1.
    EXPECT_EQ(back->text, value.text);
    ASSERT_EQ(back->seq.size(), value.seq.size());
    for (size_t i = 0; i < value.seq.size(); ++i) {
      EXPECT_EQ(back->seq[i].type, value.seq[i].type);
      EXPECT_EQ(back->seq[i].text, value.seq[i].text);
    }
  }
}

// Readers take these characters as line breaks or drop them, so they are
// written escaped, in values and in keys; a text of spaces only would read
// as an empty document, so it is quoted.
TEST(YamlValue, LineBreakLikeCharactersAreWrittenEscaped) {
  for (std::string text : {"a\u0085b", "\u0085", "a\u2028b", "a\u2029", "\ufeffa", "x\u0080y",
                           "a\u009fb", "\u00e9t\u00e9", "\u00a0", "\u3000\u3000"}) {
    SCOPED_TRACE(text);
    YamlValue v = YamlValue::mapping();
    v.set("k", YamlValue::string(text));
    // The same text serves as a key, since keys go through the same quoting as values. None of the
    // texts equals "k", so the mapping has two members.
    v.set(text, YamlValue::integer(1));
    std::string emitted = emit_yaml(v);
    auto back = parse_yaml(emitted);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_NE(back->find("k"), nullptr) << emitted;
    EXPECT_EQ(back->find("k")->type, Type::kString) << emitted;
    EXPECT_EQ(back->find("k")->text, text) << emitted;
    ASSERT_NE(back->find(text), nullptr) << emitted;
    // Writing what was read gives the same bytes, so nothing changes on a second pass.
    EXPECT_EQ(emit_yaml(*back), emitted);
    // A sequence item and a whole document are further places for a string. The bare document
    // matters most for texts of spaces, which unquoted would read as no content.
    YamlValue list = YamlValue::sequence();
    list.seq.push_back(YamlValue::string(text));
    for (const YamlValue& doc : {list, YamlValue::string(text)}) {
      auto again = parse_yaml(emit_yaml(doc));
      ASSERT_TRUE(again.has_value()) << again.error().message();
      const YamlValue& s = doc.is_seq() ? again->seq.at(0) : *again;
      EXPECT_EQ(s.type, Type::kString) << emit_yaml(doc);
      EXPECT_EQ(s.text, text) << emit_yaml(doc);
    }
  }
  YamlValue v = YamlValue::mapping();
  v.set("k", YamlValue::string("a\u2028b\u00e9"));
  // One escaped character puts the string in quotes but leaves its neighbours alone: U+2028 is
  // escaped and the accented letter stays as it is.
  EXPECT_EQ(emit_yaml(v), "k: \"a\\u2028b\u00e9\"\n");
}

// A carriage return alone ends a line as a line feed does, also the last
// line of a file; a CR LF pair is one line end.
TEST(YamlValue, ALoneCarriageReturnEndsALine) {
  struct Case {
    const char* text;
    const char* emitted;
  };
  // Inside single quotes the line end folds into a space, giving "w z". In the literal block it
  // stays a line feed, so the value is written quoted as "one\ntwo\n". The last case holds an
  // escape, not a raw carriage return, and has to survive as one.
  for (Case c :
       {Case{"theme: dark\r", "theme: dark\n"}, Case{"a: x\rb: w\r", "a: x\nb: w\n"},
        Case{"a: x\r\nb: w\r\n", "a: x\nb: w\n"}, Case{"a: x\r\rb: 'w\rz'\r", "a: x\nb: w z\n"},
        Case{"a: |\r  one\r  two\r", "a: \"one\\ntwo\\n\"\n"},
        Case{"a: \"q\\r\"\r", "a: \"q\\r\"\n"}}) {
    // PrintToString shows the control characters as escapes in a failure message.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    auto one = parse_yaml(c.text);
    ASSERT_TRUE(one.has_value()) << one.error().message();
    EXPECT_EQ(emit_yaml(*one), c.emitted);
    // The text goes through the second entry point too, which converts line ends in a call of its
    // own.
    auto all = parse_yaml_documents(c.text);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_EQ(emit_yaml_documents(*all), c.emitted);
  }
}

// Keys past the readers' 1024-character limit for "key:" still read back.
TEST(YamlValue, LongKeysReadBack) {
  // 1100 is above both the writer's limit of 1000 bytes and the readers' 1024 characters.
  const std::string long_key(1100, 'k');
  YamlValue inner = YamlValue::mapping();
  inner.set(long_key, YamlValue::string("v"));
  inner.set("short", YamlValue::integer(2));
  YamlValue list = YamlValue::sequence();
  // Within the item the long key sorts before "short", so its "? " follows the dash directly and
  // its ":" has to line up under it.
  list.seq.push_back(inner);
  YamlValue doc = YamlValue::mapping();
  doc.set(long_key, inner);
  // A key of digits only is also quoted, so this one is both long and quoted.
  doc.set(std::string(1100, '1'), list);
  doc.set("a", YamlValue::integer(1));
  std::string emitted = emit_yaml(doc);
  auto back = parse_yaml(emitted);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(emit_yaml(*back), emitted);
  ASSERT_NE(back->find(long_key), nullptr);
  ASSERT_NE(back->find(long_key)->find(long_key), nullptr);
  EXPECT_EQ(back->find(long_key)->find(long_key)->text, "v");
  const YamlValue* seq = back->find(std::string(1100, '1'));
  ASSERT_NE(seq, nullptr);
  ASSERT_EQ(seq->seq.size(), 1u);
  // "short" follows the long key in the same mapping, so finding it shows that the mapping went on
  // after the ":" line.
  EXPECT_EQ(yaml_string(seq->seq[0].find("short")), "2");
  EXPECT_NE(seq->seq[0].find(long_key), nullptr);
}

TEST(YamlValue, BadDocumentsAndAliasBombs) {
  // The flow sequence is never closed, which the parser reports as an error.
  EXPECT_FALSE(parse_yaml("a: [\n").has_value());
  EXPECT_EQ(parse_yaml("   \n")->type, Type::kNull);
  // Each further line lists the one before it ten times: a holds 10 scalars, b stands for 100, and
  // so on up to j. The text stays short because each level is only ten aliases.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // Only the first alias goes without a comma, which gives "b: &b [*a, *a, ...]".
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  // The last line alone is ten to the tenth nodes; an alias inside its own
  // anchor never ends. Both are refused before anything is copied.
  for (const std::string& doc : {bomb, std::string("a: &a [x, *a]\n")}) {
    auto r = parse_yaml(doc);
    ASSERT_FALSE(r.has_value()) << doc;
    // Both texts are valid YAML, so the exact message shows that the node bound refused them and
    // not the syntax.
    EXPECT_EQ(r.error().message(), "yaml: document expands to too many nodes") << doc;
  }
  // Below the cap an alias is a copy.
  auto ok = parse_yaml("a: &a {k: [x, y]}\nb: *a\n");
  ASSERT_TRUE(ok) << ok.error().message();
  // b has a k of its own with both items, reached without going through a.
  const YamlValue* b = ok->find("b");
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->find("k"), nullptr);
  EXPECT_EQ(b->find("k")->seq.size(), 2u);
}

TEST(YamlValue, EveryDocumentIsReadAndWrittenBack) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t documents;
    // Differs from the text where the layout is not kept: a marker before the first document is
    // dropped, while the one that introduces an empty last document stays.
    const char* written;
  } cases[] = {
      {"blank", " \n", 0, ""},
      {"one", "a: 1\n", 1, "a: 1\n"},
      {"three, the last empty", "a: 1\n---\n- x\n---\n", 3, "a: 1\n---\n- x\n---\n"},
      {"leading marker", "---\na: 1\n---\nb: 2\n", 2, "a: 1\n---\nb: 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = parse_yaml_documents(c.text);
    ASSERT_TRUE(docs) << docs.error().message();
    EXPECT_EQ(docs->size(), c.documents);
    const std::string written = emit_yaml_documents(*docs);
    EXPECT_EQ(written, c.written);
    auto again = parse_yaml_documents(written);
    ASSERT_TRUE(again);
    // Reading the output again must give the same number of documents, so an empty one may not
    // vanish on the way.
    EXPECT_EQ(again->size(), c.documents);
  }
  // The node bound holds across documents.
  std::string many;
  // In each document the alias lies inside its own anchor, which is still open, so its size counts
  // as over the bound. The whole text is refused, with no list of the documents read so far.
  for (int i = 0; i < 3; ++i) many += "---\na: &a [x, *a]\n";
  auto refused = parse_yaml_documents(many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "yaml: document expands to too many nodes");
}

}  // namespace
}  // namespace tavrin::agentconfig
