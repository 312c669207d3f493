/*
 * Pins down how a category is validated, how a requested name is resolved through its mappings,
 * how a single pattern matches, and which JSON texts and errors the records give. Small builders
 * make a valid category, and each table row changes a fresh copy or supplies its own mappings, so
 * a failure points at that change alone. Validation runs on the category in place, and later
 * checks read the trimmed fields back from the same object. Resolution is tested without
 * validating first.
 */
#include "internal/modelcatalog/category.h"

#include <gtest/gtest.h>

namespace tavrin::modelcatalog {
namespace {

// Leaves displayName empty on purpose: the trimming test relies on Validate to fill it from the
// id.
Model model(std::string id, bool enabled = true) {
  Model m;
  m.id = std::move(id);
  m.enabled = enabled;
  return m;
}

// Visible and enabled unless a test edits the result, and without kind, priority or match type
// unless they are passed. The first four parameters are all strings, so a swapped pair still
// compiles; keep the order id, source, target, kind.
Mapping mapping(std::string id, std::string source, std::string target, std::string kind = "",
                std::int64_t priority = 0, std::string match = "") {
  Mapping m;
  m.id = std::move(id);
  m.source = std::move(source);
  m.target = std::move(target);
  m.kind = std::move(kind);
  m.priority = priority;
  m.matchType = std::move(match);
  m.visibility = "visible";
  m.enabled = true;
  return m;
}

// Passes Validate as it stands, which the "plain" row proves, so an error in another row comes
// from that row's edit. "old" is the one disabled model, for the rows about disabled targets.
Type category() {
  Type t;
  t.key = "claude";
  t.displayName = "Claude";
  t.enabled = true;
  t.models = {model("claude-sonnet-4"), model("claude-opus-4"), model("old", false)};
  return t;
}

TEST(Validate, Cases) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(Type&);
    const char* error;  // nullptr: passes
  };
  // Limits are tried at the edge: a key of 64 letters passes and 65 fails, and a model ID of 257
  // bytes is one over the 256 that the error text names. The " claude-opus-4 " row shows that IDs
  // are trimmed before they are compared, since the padded one counts as a duplicate and the
  // message quotes it without spaces.
  const Case cases[] = {
      {"plain", [](Type&) {}, nullptr},
      {"one letter key", [](Type& t) { t.key = "a"; }, nullptr},
      {"64 letter key", [](Type& t) { t.key = std::string(64, 'a'); }, nullptr},
      {"65 letter key", [](Type& t) { t.key = std::string(65, 'a'); },
       "a stable lowercase category key and display name are required"},
      {"digit first", [](Type& t) { t.key = "1abc"; },
       "a stable lowercase category key and display name are required"},
      {"upper case", [](Type& t) { t.key = "aBc"; },
       "a stable lowercase category key and display name are required"},
      {"blank display name", [](Type& t) { t.displayName = "  "; },
       "a stable lowercase category key and display name are required"},
      {"long description", [](Type& t) { t.description = std::string(6001, 'x'); },
       "category content exceeds the supported size"},
      {"model with star", [](Type& t) { t.models.push_back(model("gpt-*")); },
       "models must be exact nonempty IDs up to 256 bytes"},
      {"model too long", [](Type& t) { t.models.push_back(model(std::string(257, 'm'))); },
       "models must be exact nonempty IDs up to 256 bytes"},
      {"duplicate model", [](Type& t) { t.models.push_back(model(" claude-opus-4 ")); },
       "duplicate model \"claude-opus-4\""},
      {"duplicate mapping id",
       [](Type& t) {
         // The sources differ, so only the shared ID can be refused.
         t.mappings = {mapping("m", "a", "claude-opus-4"), mapping("m", "b", "claude-opus-4")};
       },
       "mapping IDs must be nonempty and unique"},
      {"empty source", [](Type& t) { t.mappings = {mapping("m", " ", "claude-opus-4")}; },
       "mapping source must contain 1 to 256 bytes"},
      {"bad visibility",
       [](Type& t) {
         // The value is compared with case: "visible" passes in the other rows, "Visible" does
         // not.
         t.mappings = {mapping("m", "a", "claude-opus-4")};
         t.mappings[0].visibility = "Visible";
       },
       "mapping visibility must be hidden or visible"},
      {"foreign target", [](Type& t) { t.mappings = {mapping("m", "a", "gpt-4o")}; },
       "mapping target \"gpt-4o\" is not in this category"},
      {"enabled to disabled", [](Type& t) { t.mappings = {mapping("m", "a", "old")}; },
       "enabled mapping target \"old\" is disabled"},
      {"disabled to disabled",
       [](Type& t) {
         // The mapping of the row before, switched off: a disabled target is an error only for an
         // enabled mapping.
         t.mappings = {mapping("m", "a", "old")};
         t.mappings[0].enabled = false;
       },
       nullptr},
      {"same kind and source",
       [](Type& t) {
         // Different IDs and different targets, yet refused: an enabled source may appear once
         // within a kind.
         t.mappings = {mapping("m1", "a", "claude-opus-4", "k"),
                       mapping("m2", "a", "claude-sonnet-4", "k")};
       },
       "duplicate enabled mapping source \"a\""},
      {"different kinds",
       [](Type& t) {
         // The same source under kinds "k" and "j" is no clash.
         t.mappings = {mapping("m1", "a", "claude-opus-4", "k"),
                       mapping("m2", "a", "claude-sonnet-4", "j")};
       },
       nullptr},
      {"one of them disabled",
       [](Type& t) {
         t.mappings = {mapping("m1", "a", "claude-opus-4", "k"),
                       mapping("m2", "a", "claude-sonnet-4", "k")};
         // Only enabled mappings compete for a source, so switching one off removes the clash.
         t.mappings[1].enabled = false;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Type t = category();
    c.edit(t);
    auto got = Validate(t);
    if (c.error == nullptr) {
      // The message is streamed only when the expectation fails, so error() is not asked of a
      // result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // Has to be an ASSERT: it leaves the test before error() is read from a successful result.
      // The rows after it are then not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Validate rewrites the category it is given, so the checks read t itself and not a returned copy.
TEST(Validate, TrimsAndFillsDisplayName) {
  Type t = category();
  t.key = " claude ";
  t.models[0].id = "  claude-sonnet-4 ";
  // The target and the model ID are padded differently and still meet, so both are trimmed before
  // the target is looked up.
  t.mappings = {mapping(" m ", " sonnet ", " claude-sonnet-4 ")};
  ASSERT_TRUE(Validate(t));
  EXPECT_EQ(t.key, "claude");
  EXPECT_EQ(t.models[0].id, "claude-sonnet-4");
  // Filled from the trimmed ID, not from the padded one that was set above.
  EXPECT_EQ(t.models[0].displayName, "claude-sonnet-4");
  EXPECT_EQ(t.mappings[0].id, "m");
  EXPECT_EQ(t.mappings[0].source, "sonnet");
  EXPECT_EQ(t.mappings[0].target, "claude-sonnet-4");
}

TEST(Resolve, Cases) {
  struct Case {
    const char* name;
    std::vector<Mapping> mappings;
    const char* requested;
    const char* target;  // nullptr: error
    // The ID of the mapping that decided, or "" when the requested name was itself an enabled
    // model.
    const char* rule;
  };
  // Priority runs in opposite directions: with kind "k" priority 1 beats 5, without a kind 5 beats
  // 1. Without a kind a literal source comes before priority, so "claude-3" at 0 beats "claude-*"
  // at 100. At equal priority "claude*" beats "c*", having six literal letters against one. With a
  // kind and equal priority, "exact" beats "glob".
  const Case cases[] = {
      {"no mapping, enabled model", {}, "claude-opus-4", "claude-opus-4", ""},
      {"no mapping, unknown model", {}, "gpt-4o", nullptr, ""},
      {"no mapping, disabled model", {}, "old", nullptr, ""},
      {"kinded: lower priority wins",
       {mapping("p5", "claude-*", "claude-opus-4", "k", 5),
        mapping("p1", "claude-*x", "claude-sonnet-4", "k", 1, "glob")},
       "claude-3x",
       "claude-sonnet-4",
       "p1"},
      {"unkinded: higher priority wins",
       {mapping("p1", "claude-*", "claude-opus-4", "", 1),
        mapping("p5", "c*", "claude-sonnet-4", "", 5)},
       "claude-3",
       "claude-sonnet-4",
       "p5"},
      {"unkinded: a literal source beats any wildcard",
       {mapping("w", "claude-*", "claude-opus-4", "", 100),
        mapping("lit", "claude-3", "claude-sonnet-4", "", 0)},
       "claude-3",
       "claude-sonnet-4",
       "lit"},
      {"unkinded: longer literal part first",
       {mapping("short", "c*", "claude-opus-4"), mapping("long", "claude*", "claude-sonnet-4")},
       "claude-3",
       "claude-sonnet-4",
       "long"},
      {"kinded: exact before glob at equal priority",
       {mapping("g", "claude-?", "claude-opus-4", "k", 1, "glob"),
        mapping("e", "claude-3", "claude-sonnet-4", "k", 1, "exact")},
       "claude-3",
       "claude-sonnet-4",
       "e"},
      {"hidden resolves like visible",
       [] {
         // Built in a lambda called on the spot, because mapping() has no parameter for
         // visibility.
         auto m = mapping("h", "sonnet", "claude-sonnet-4");
         m.visibility = "hidden";
         return std::vector<Mapping>{m};
       }(),
       "sonnet", "claude-sonnet-4", "h"},
      {"disabled mapping ignored",
       [] {
         // With its mapping off, "sonnet" is looked up as a model ID, and the category has none by
         // that name.
         auto m = mapping("d", "sonnet", "claude-sonnet-4");
         m.enabled = false;
         return std::vector<Mapping>{m};
       }(),
       "sonnet", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Type t = category();
    t.mappings = c.mappings;
    auto got = Resolve(t, c.requested);
    if (c.target == nullptr) {
      ASSERT_FALSE(got.has_value());
      // Only this part of the message is checked, so the same check serves every failing row.
      EXPECT_NE(got.error().message().find("is not enabled in category \"claude\""),
                std::string::npos);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->target, c.target);
      EXPECT_EQ(got->rule, c.rule);
    }
  }
}

TEST(Resolve, DisabledCategory) {
  Type t = category();
  // The requested model is enabled, so only the category's own switch can cause the refusal.
  t.enabled = false;
  auto got = Resolve(t, "claude-opus-4");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "model category \"claude\" is disabled");
}

TEST(Match, Cases) {
  struct Case {
    const char* match;
    const char* pattern;
    const char* value;
    bool want;
  };
  // With an empty match type only * is a wildcard and ? stands for itself; "glob" gives both a
  // meaning, and "exact" neither. "ab*ba" refuses "aba" because the head and the tail may not
  // share the middle b: together they need four bytes and there are three. A * may stand for
  // nothing, so it matches "". In "模?" the ? takes one whole character, which is three bytes in
  // UTF-8.
  const Case cases[] = {
      {"glob", "gpt-?o", "gpt-4o", true},
      {"glob", "gpt-?o", "gpt-4oo", false},
      {"", "gpt-?o", "gpt-4o", false},
      {"", "gpt-?o", "gpt-?o", true},
      {"", "claude-*-sonnet*", "claude-3-5-sonnet-latest", true},
      {"", "ab*ba", "aba", false},
      {"", "ab*ba", "abba", true},
      {"", "*", "", true},
      {"", "a*b*c", "axxbyyc", true},
      {"", "a*b*c", "axxcyyb", false},
      {"glob", "*", "", true},
      {"glob", "a*c", "abbbc", true},
      {"glob", "a*c", "abbbd", false},
      {"glob", "模?", "模型", true},
      {"glob", "*", "a*b", true},
      {"glob", "a*", "a*", true},
      {"exact", "gpt-*", "gpt-4o", false},
      {"exact", "gpt-4o", "gpt-4o", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.match) + " " + c.pattern + " " + c.value);
    // The target "t" names no model; matching looks at one mapping without its category.
    Mapping m = mapping("m", c.pattern, "t", "", 0, c.match);
    EXPECT_EQ(mappingMatch(c.value, m), c.want);
  }
}

TEST(TypeJson, RoundTripKeepsPublishedForm) {
  Type t = category();
  t.mappings = {mapping("m", "sonnet", "claude-sonnet-4", "tier", 2, "exact")};
  auto v = to_json(t);
  // Compared as text, so the order of the members is pinned too: kind and matchType come before
  // id.
  EXPECT_EQ(
      base::json::marshal(v.at("mappings")[0]),
      R"({"kind":"tier","matchType":"exact","id":"m","source":"sonnet","target":"claude-sonnet-4","visibility":"visible","priority":2,"enabled":true})");
  EXPECT_FALSE(v.contains("protocols"));
  auto back = type_from_json(v);
  ASSERT_TRUE(back);
  // The text made from the parsed copy must equal the first text, so a member lost in either
  // direction shows up.
  EXPECT_EQ(base::json::marshal(to_json(*back)), base::json::marshal(v));

  // The expected error is about "enabled" alone; the upper-case KEY brings none of its own.
  auto bad = type_from_json(base::json::Value::parse(R"({"KEY":"x","enabled":"yes"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal string into Go struct field Type.enabled of type bool");
}

// The published forms member by member, and Go's texts inside nested records.
TEST(TypeJson, FormsAndNestedErrors) {
  auto text = [](const base::json::Value& v) { return base::json::marshal(v); };
  // Empty lists are written as [], while unset protocols, defaultProtocol, kind, matchType and
  // sourceUrl are left out altogether.
  EXPECT_EQ(text(to_json(Type{})),
            R"({"key":"","displayName":"","description":"","vendor":"","enabled":false,)"
            R"("sortOrder":0,"models":[],"mappings":[]})");
  EXPECT_EQ(text(to_json(Model{})), R"({"id":"","displayName":"","enabled":false,"sortOrder":0})");
  EXPECT_EQ(text(to_json(Mapping{})),
            R"({"id":"","source":"","target":"","visibility":"","priority":0,"enabled":false})");
  // Sets the optional members as well and lists them in published order, since the result is
  // compared with this very text.
  const std::string full =
      R"({"protocols":["anthropic-messages"],"defaultProtocol":"anthropic-messages","key":"k",)"
      R"("displayName":"K","description":"d","vendor":"v","enabled":true,"sortOrder":-2,)"
      R"("models":[{"id":"m","displayName":"M","enabled":true,"sortOrder":1,"sourceUrl":"u"}],)"
      R"("mappings":[{"kind":"tier","matchType":"glob","id":"x","source":"s*","target":"m",)"
      R"("visibility":"hidden","priority":3,"enabled":true}]})";
  auto back = type_from_json(base::json::Value::parse(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(text(to_json(*back)), full);

  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  // An error inside a list names the record type and then the path, as in Model.models.sortOrder,
  // without the index. In the mappings row the null entry is passed over, and the error comes from
  // the entry after it.
  const Case cases[] = {
      {"not an object", "[]",
       "json: cannot unmarshal array into Go value of type modelcatalog.Type"},
      {"models not a list", R"({"models":{}})",
       "json: cannot unmarshal object into Go struct field Type.models of type []Model"},
      {"a model not an object", R"({"models":[1]})",
       "json: cannot unmarshal number into Go struct field Type.models of type Model"},
      {"inside a model", R"({"models":[{"sortOrder":1.5}]})",
       "json: cannot unmarshal number 1.5 into Go struct field Model.models.sortOrder of type "
       "int64"},
      {"inside a mapping", R"({"mappings":[null,{"enabled":0}]})",
       "json: cannot unmarshal number into Go struct field Mapping.mappings.enabled of type bool"},
      {"protocols", R"({"protocols":[true]})",
       "json: cannot unmarshal bool into Go struct field Type.protocols of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = type_from_json(base::json::Value::parse(c.doc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::modelcatalog
