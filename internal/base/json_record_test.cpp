// Declared records: one member list drives reading and writing. The cases
// check the written bytes, Go's reading rules and Go's error texts for
// every member kind, and the two reading rules a record may ask for.

#include "internal/base/json_record.h"

#include <gtest/gtest.h>

namespace tavrin::base::json {
namespace {

// Gives two names because error texts need both: kGoName starts the path of a failing member, as
// in "Limit.max", while kGoType stands for the record when the top-level value itself has the
// wrong kind, as in "pkg.Limit".
struct Limit {
  std::string name;
  std::uint16_t max = 0;
  static constexpr std::string_view kGoName = "Limit";
  static constexpr std::string_view kGoType = "pkg.Limit";
  static constexpr auto go_fields() {
    return std::tuple{field("name", &Limit::name), omitempty("max", &Limit::max)};
  }
};

// Covers the member kinds side by side, so one document can mix text, numbers, lists, a map,
// nested records and raw values. Adding a member changes the expected text of the cases that write
// a whole Box, unless it is omitempty and left unset.
struct Box {
  std::string id;
  std::string note;
  bool open = false;
  std::int64_t count = 0;
  std::int32_t small = 0;
  std::int64_t level = 0;
  double weight = 0;
  std::string at;
  std::vector<std::string> tags;
  std::vector<std::int64_t> sizes;
  std::map<std::string, std::string> labels;
  std::vector<Limit> limits;
  std::optional<Limit> cap;
  Limit base;
  std::optional<Value> extra;
  std::optional<Value> other;
  static constexpr std::string_view kGoName = "Box";
  static constexpr std::string_view kGoType = "pkg.Box";
  static constexpr auto go_fields() {
    using T = Box;
    // The order of this tuple is the order of the written members and also the order in which they
    // are read, so it decides which of two bad members is reported. go_type("int") changes the
    // type named in an error; level and sizes still hold 64-bit integers.
    return std::tuple{field("id", &T::id),
                      omitempty("note", &T::note),
                      omitempty("open", &T::open),
                      field("count", &T::count),
                      field("small", &T::small),
                      omitempty("level", &T::level).go_type("int"),
                      omitempty("weight", &T::weight),
                      field("at", &T::at).time(),
                      field("tags", &T::tags),
                      omitempty("sizes", &T::sizes).go_type("int"),
                      omitempty("labels", &T::labels),
                      omitempty("limits", &T::limits),
                      field("cap", &T::cap),
                      field("base", &T::base),
                      field("extra", &T::extra),
                      omitempty("other", &T::other)};
  }
};

// The same members read the way records that decode themselves read.
struct Part {
  std::string id;
  std::int64_t n = 0;
  static constexpr std::string_view kGoName = "Part";
  static constexpr std::string_view kGoType = "pkg.Part";
  // With standalone set, an error inside a Part starts its path at Part, so a bad id in a list
  // reads "Part.id" and not "Part.parts.id". With whole_floats set, an integer member takes 3.0 or
  // 1e3, which Box.count refuses.
  static constexpr GoRules kGoRules{.standalone = true, .whole_floats = true};
  static constexpr auto go_fields() {
    return std::tuple{field("id", &Part::id), field("n", &Part::n)};
  }
};

// Holds the standalone record both in a list and as an optional, since the two report a wrong kind
// differently: the list itself is named as the field Whole.parts, but a bad element or a bad main
// is reported as a plain value of pkg.Part.
struct Whole {
  std::vector<Part> parts;
  std::optional<Part> main;
  static constexpr std::string_view kGoName = "Whole";
  static constexpr std::string_view kGoType = "pkg.Whole";
  static constexpr auto go_fields() {
    return std::tuple{field("parts", &Whole::parts), omitempty("main", &Whole::main)};
  }
};

// Sub-documents carried as text, and a second table over the same members.
struct Envelope {
  std::int64_t version = 0;
  // The optional separates a member that was never set from one holding the text null. Here an
  // explicit null is kept and written back.
  std::optional<std::string> value;
  std::optional<std::string> job;
  std::vector<std::string> items;
  std::string note;
  static constexpr std::string_view kGoName = "Envelope";
  static constexpr std::string_view kGoType = "pkg.Envelope";
  static constexpr auto go_fields() {
    using T = Envelope;
    // A raw member without go_type takes any JSON value, so value may be a number or null. Naming
    // a record type narrows job and items to objects: an array for job is an error, a null job
    // stays unset, and a null inside items is kept as an element.
    return std::tuple{field("version", &T::version), omitempty("value", &T::value).raw(),
                      omitempty("job", &T::job).raw().go_type("pkg.Job"),
                      omitempty("items", &T::items).raw().go_type("pkg.Item"),
                      omitempty("note", &T::note)};
  }
};

// Inherits the storage of Envelope but hides its names and its table, so reading and writing
// through this type touch just the two members listed here.
struct EnvelopePart : Envelope {
  static constexpr std::string_view kGoName = "part";
  static constexpr std::string_view kGoType = "pkg.part";
  static constexpr auto go_fields() {
    using T = Envelope;
    // The order is reversed and value is a plain field here, so note is written first and value is
    // not subject to the omitempty rule it has in Envelope.
    return std::tuple{omitempty("note", &T::note), field("value", &T::value).raw()};
  }
};

// Returns text for failures too, so success and error cases fit one table of strings. The prefix
// tells the stages apart: "syntax: " when the document does not decode, "error: " when it decodes
// but does not fit the record.
template <class T>
std::string round_trip(std::string_view doc) {
  // Number text has to be kept here: the error cases quote literals such as 2.0 and 1e19 as they
  // were spelled, and a raw value such as 1.50 must come back unchanged.
  auto v = decode_all(doc, {.keep_number_text = true});
  if (!v) return "syntax: " + v.error().message();
  auto r = read_record<T>(*v);
  if (!r) return "error: " + r.error().message();
  return marshal(to_value(*r));
}

// A default Box shows which members survive being empty: plain fields are written, with an empty
// list as [] and an unset optional as null, while the omitempty ones vanish. An unset time is
// written as Go's zero time, year 1.
TEST(JsonRecordWrite, DeclaredOrderAndOmitEmpty) {
  EXPECT_EQ(marshal(to_value(Box{})),
            R"({"id":"","count":0,"small":0,"at":"0001-01-01T00:00:00Z","tags":[],"cap":null,)"
            R"("base":{"name":""},"extra":null})");
  Box b;
  b.id = "b<1>";
  b.note = "n";
  b.open = true;
  // This is -(2^53 + 1), which a double cannot hold exactly, so a detour through floating point
  // would change the last digit to 2.
  b.count = -9007199254740993;
  b.small = 7;
  b.level = 2;
  b.weight = 1.5;
  b.at = "2025-01-02T03:04:05Z";
  b.tags = {"x", ""};
  b.sizes = {3, 4};
  // Given out of order on purpose; the output has a before z because the map iterates by key.
  b.labels = {{"z", "1"}, {"a", "2"}};
  // Omitting applies to the members of an element, not to the element: the default Limit still
  // takes its place in the list, without its max.
  b.limits = {Limit{"l", 9}, Limit{}};
  b.cap = Limit{"c", 0};
  // 65535 is the largest value of the 16-bit max, the upper edge for writing; one more is refused
  // when reading.
  b.base.max = 65535;
  // A set optional holding JSON null is written just like an unset one, because extra is a plain
  // field. The written text alone cannot tell the two apart.
  b.extra = Value(nullptr);
  b.other = Value::parse(R"({"k":[1]})");
  EXPECT_EQ(marshal(to_value(b)),
            R"({"id":"b\u003c1\u003e","note":"n","open":true,"count":-9007199254740993,)"
            R"("small":7,"level":2,"weight":1.5,"at":"2025-01-02T03:04:05Z","tags":["x",""],)"
            R"("sizes":[3,4],"labels":{"a":"2","z":"1"},"limits":[{"name":"l","max":9},)"
            R"({"name":""}],"cap":{"name":"c"},"base":{"name":"","max":65535},"extra":null,)"
            R"("other":{"k":[1]}})");
}

// Checks reading through what is written back, so an expected text also lists the plain fields the
// input never mentioned, at their defaults. A null leaves a member at its default instead of
// failing.
TEST(JsonRecordRead, GoRules) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // The results are computed while this table is built, before the loop runs. In the first case
  // NAME and Name both match name, so "a" is replaced by "b". In the number case 2147483647 is the
  // largest 32-bit value, and 2.5e-3 lands in a double, so it returns as 0.0025, unlike the raw
  // 5e9 that keeps its spelling.
  const Case cases[] = {
      {"keys in any case; the last match wins; unknown keys ignored",
       round_trip<Limit>(R"({"NAME":"a","Name":"b","MAX":3,"zzz":[1]})"),
       R"({"name":"b","max":3})"},
      {"null record", round_trip<Limit>("null"), R"({"name":""})"},
      {"null members keep defaults",
       round_trip<Box>(R"({"id":null,"tags":null,"cap":null,"base":null,"labels":null})"),
       R"({"id":"","count":0,"small":0,"at":"0001-01-01T00:00:00Z","tags":[],"cap":null,)"
       R"("base":{"name":""},"extra":null})"},
      {"null elements are empty",
       round_trip<Box>(R"({"tags":[null,"t"],"limits":[null],"labels":{"k":null}})"),
       R"({"id":"","count":0,"small":0,"at":"0001-01-01T00:00:00Z","tags":["","t"],)"
       R"("labels":{"k":""},"limits":[{"name":""}],"cap":null,"base":{"name":""},"extra":null})"},
      {"a raw null is kept; raw values pass as written",
       round_trip<Box>(R"({"extra":null,"other":{"b":5e9,"a":1.50}})"),
       R"({"id":"","count":0,"small":0,"at":"0001-01-01T00:00:00Z","tags":[],"cap":null,)"
       R"("base":{"name":""},"extra":null,"other":{"b":5e9,"a":1.50}})"},
      {"the zero time and a time with a zone",
       round_trip<Box>(R"({"at":"2025-01-02T03:04:05+08:00"})"),
       R"({"id":"","count":0,"small":0,"at":"2025-01-02T03:04:05+08:00","tags":[],"cap":null,)"
       R"("base":{"name":""},"extra":null})"},
      {"numbers at the edges of their types",
       round_trip<Box>(R"({"count":-9223372036854775808,"small":2147483647,"weight":2.5e-3})"),
       R"({"id":"","count":-9223372036854775808,"small":2147483647,"weight":0.0025,)"
       R"("at":"0001-01-01T00:00:00Z","tags":[],"cap":null,"base":{"name":""},"extra":null})"},
      {"whole floats where the record takes them",
       round_trip<Whole>(R"({"parts":[{"n":3.0},{"n":1e3}]})"),
       R"({"parts":[{"id":"","n":3},{"id":"","n":1000}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(JsonRecordRead, GoErrorTexts) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // The literal is quoted only when a number was expected but does not fit: "1" for count gives
  // just "string", while 1.5 gives "number 1.5". 2147483648 and 65536 are one past their types,
  // and 1e19 is whole but above the 64-bit maximum of about 9.22e18. In the last case tags comes
  // first in the document, yet id is reported because it is declared first.
  const Case cases[] = {
      {"not an object", round_trip<Box>("[]"),
       "error: json: cannot unmarshal array into Go value of type pkg.Box"},
      {"text", round_trip<Box>(R"({"id":1})"),
       "error: json: cannot unmarshal number into Go struct field Box.id of type string"},
      {"bool", round_trip<Box>(R"({"open":"y"})"),
       "error: json: cannot unmarshal string into Go struct field Box.open of type bool"},
      {"float", round_trip<Box>(R"({"weight":true})"),
       "error: json: cannot unmarshal bool into Go struct field Box.weight of type float64"},
      {"integer kind", round_trip<Box>(R"({"count":"1"})"),
       "error: json: cannot unmarshal string into Go struct field Box.count of type int64"},
      {"integer fraction", round_trip<Box>(R"({"count":1.5})"),
       "error: json: cannot unmarshal number 1.5 into Go struct field Box.count of type int64"},
      {"whole float where the record does not take them", round_trip<Box>(R"({"count":2.0})"),
       "error: json: cannot unmarshal number 2.0 into Go struct field Box.count of type int64"},
      {"integer range", round_trip<Box>(R"({"small":2147483648})"),
       "error: json: cannot unmarshal number 2147483648 into Go struct field Box.small of type "
       "int32"},
      {"named Go type", round_trip<Box>(R"({"level":[]})"),
       "error: json: cannot unmarshal array into Go struct field Box.level of type int"},
      {"unsigned below zero", round_trip<Limit>(R"({"max":-1})"),
       "error: json: cannot unmarshal number -1 into Go struct field Limit.max of type uint16"},
      {"unsigned range", round_trip<Limit>(R"({"max":65536})"),
       "error: json: cannot unmarshal number 65536 into Go struct field Limit.max of type uint16"},
      {"time kind", round_trip<Box>(R"({"at":5})"),
       "error: json: cannot unmarshal number into Go struct field Box.at of type time.Time"},
      {"time text", round_trip<Box>(R"({"at":"later"})"),
       R"(error: parsing time "later" as "2006-01-02T15:04:05Z07:00")"},
      {"list kind", round_trip<Box>(R"({"tags":"t"})"),
       "error: json: cannot unmarshal string into Go struct field Box.tags of type []string"},
      {"list element", round_trip<Box>(R"({"tags":[1]})"),
       "error: json: cannot unmarshal number into Go struct field Box.tags of type string"},
      {"named element type", round_trip<Box>(R"({"sizes":{}})"),
       "error: json: cannot unmarshal object into Go struct field Box.sizes of type []int"},
      {"named element", round_trip<Box>(R"({"sizes":["1"]})"),
       "error: json: cannot unmarshal string into Go struct field Box.sizes of type int"},
      {"map kind", round_trip<Box>(R"({"labels":[]})"),
       "error: json: cannot unmarshal array into Go struct field Box.labels of type "
       "map[string]string"},
      {"map element", round_trip<Box>(R"({"labels":{"a":1}})"),
       "error: json: cannot unmarshal number into Go struct field Box.labels of type string"},
      {"nested record kind", round_trip<Box>(R"({"cap":"c"})"),
       "error: json: cannot unmarshal string into Go struct field Box.cap of type Limit"},
      {"nested record member", round_trip<Box>(R"({"base":{"name":false}})"),
       "error: json: cannot unmarshal bool into Go struct field Limit.base.name of type string"},
      {"record list kind", round_trip<Box>(R"({"limits":{}})"),
       "error: json: cannot unmarshal object into Go struct field Box.limits of type []Limit"},
      {"record list element", round_trip<Box>(R"({"limits":[{},{"max":"m"}]})"),
       "error: json: cannot unmarshal string into Go struct field Limit.limits.max of type "
       "uint16"},
      {"standalone list kind", round_trip<Whole>(R"({"parts":"p"})"),
       "error: json: cannot unmarshal string into Go struct field Whole.parts of type "
       "[]pkg.Part"},
      {"standalone element kind", round_trip<Whole>(R"({"parts":[1]})"),
       "error: json: cannot unmarshal number into Go value of type pkg.Part"},
      {"standalone element member", round_trip<Whole>(R"({"parts":[{"id":2}]})"),
       "error: json: cannot unmarshal number into Go struct field Part.id of type string"},
      {"standalone optional kind", round_trip<Whole>(R"({"main":[]})"),
       "error: json: cannot unmarshal array into Go value of type pkg.Part"},
      {"standalone whole float out of range", round_trip<Whole>(R"({"main":{"n":1e19}})"),
       "error: json: cannot unmarshal number 1e19 into Go struct field Part.n of type int64"},
      {"the first error in declared order", round_trip<Box>(R"({"tags":1,"id":2})"),
       "error: json: cannot unmarshal number into Go struct field Box.id of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(JsonRecordRaw, TextKeptAndWrittenVerbatim) {
  // Goes through decode_record, which has the source text at hand, and not through round_trip,
  // whose records are read from an already decoded value.
  auto text = [](std::string_view doc) {
    auto r = decode_record<Envelope>(doc);
    return r ? marshal(to_value(*r)) : "error: " + r.error().message();
  };
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"source text compacted, spelling kept",
       text(R"({"value": {"n": 1.50, "s": "\u00e9", "h": "<"}, "JOB": {"a": 1.0}})"),
       R"({"version":0,"value":{"n":1.50,"s":"\u00e9","h":"\u003c"},"job":{"a":1.0}})"},
      {"a null value is kept, a null record left unset", text(R"({"value":null,"job":null})"),
       R"({"version":0,"value":null})"},
      {"record lists are re-encoded", text(R"({"items":[{"b": 2.0},null]})"),
       R"({"version":0,"items":[{"b":2},null]})"},
      {"a record that is not an object", text(R"({"job":[1]})"),
       "error: json: cannot unmarshal array into Go struct field Envelope.job of type pkg.Job"},
      {"a list that is not a list", text(R"({"items":{}})"),
       "error: json: cannot unmarshal object into Go struct field Envelope.items of type "
       "[]pkg.Item"},
      {"a list element that is not an object", text(R"({"items":[1]})"),
       "error: json: cannot unmarshal number into Go struct field Envelope.items of type "
       "pkg.Item"},
      {"only the first value is read", text(R"({"value":1} {"value":2})"),
       R"({"version":0,"value":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }

  // Filled by hand, raw members can hold text no reader would have produced. Writing compacts what
  // parses and puts null in place of what does not, so one bad item does not spoil the whole
  // document.
  Envelope e;
  e.value = "";
  e.job = R"({ "x" : [1, 2] })";
  e.items = {R"({"i":1})", "not json"};
  EXPECT_EQ(marshal(to_value(e)), R"({"version":0,"job":{"x":[1,2]},"items":[{"i":1},null]})");
  // Broken text in a set member is written as null, not left out, even though job is omitempty.
  e.job = "{";
  EXPECT_EQ(marshal(to_value(e)), R"({"version":0,"job":null,"items":[{"i":1},null]})");

  // Read from a decoded value, a raw member is the value re-encoded.
  auto from_value = read_record<Envelope>(*decode_all(R"({"value":{"a":1.0}})"));
  ASSERT_TRUE(from_value);
  // The number 1.0 was decoded as a float without its spelling, and a whole float is written
  // without a fraction, hence 1.
  EXPECT_EQ(*from_value->value, R"({"a":1})");
}

TEST(JsonRecordRaw, SecondTableOverTheSameMembers) {
  auto part = decode_record<EnvelopePart>(R"({"version":5,"note":"n","value":[true]})");
  ASSERT_TRUE(part) << part.error().message();
  // The document has version 5, but this table does not list it, so it counts as an unknown key
  // and the inherited member keeps its default.
  EXPECT_EQ(part->version, 0);
  EXPECT_EQ(part->note, "n");
  EXPECT_EQ(*part->value, "[true]");
  EXPECT_EQ(marshal(to_value(*part)), R"({"note":"n","value":[true]})");
  // The member error takes its prefix from kGoName of the derived type, "part", and the next check
  // takes kGoType, which shows that neither name leaks in from Envelope.
  EXPECT_EQ(decode_record<EnvelopePart>(R"({"note":1})").error().message(),
            "json: cannot unmarshal number into Go struct field part.note of type string");
  EXPECT_EQ(decode_record<EnvelopePart>("[]").error().message(),
            "json: cannot unmarshal array into Go value of type pkg.part");
}

TEST(JsonRecordRead, PathsListsAndDocuments) {
  // The second argument is the path at which the record sits in a larger one. It goes between the
  // record name and the member: Limit, then job.limit, then name.
  auto nested = read_record<Limit>(*decode_all(R"({"name":3})"), "job.limit");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "json: cannot unmarshal number into Go struct field Limit.job.limit.name of type "
            "string");

  // A null element yields a default record and is not skipped, so positions in the result match
  // those in the document.
  auto list = read_records<Limit>(*decode_all(R"([{"name":"a"},null])"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_TRUE(read_records<Limit>(Value(nullptr))->empty());
  // A wrong kind for the whole list names the slice type, and a wrong element names the record
  // type, without saying which element it was.
  EXPECT_EQ(read_records<Limit>(*decode_all("{}")).error().message(),
            "json: cannot unmarshal object into Go value of type []pkg.Limit");
  EXPECT_EQ(read_records<Limit>(*decode_all(R"([{},"x"])")).error().message(),
            "json: cannot unmarshal string into Go value of type pkg.Limit");

  // The first value of a document, what follows ignored.
  auto doc = decode_record<Limit>(R"( {"name":"d"} trailing)");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->name, "d");
  // With no value to read, the result is EOF as from a stream, not the "unexpected end of JSON
  // input" that decode_all gives for the same text.
  EXPECT_EQ(decode_record<Limit>("").error().message(), "EOF");
}

}  // namespace
}  // namespace tavrin::base::json
