/*
 * Pins the rules and text formats of the flag parser: duration and float conversion, argument
 * parsing, usage layout and exit codes. Table tests run their rows under SCOPED_TRACE, so a
 * failure names its row. Where parser output is checked it is captured through set_output, while
 * the exit tests let it reach stderr in a child process.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationParse, Cases) {
  struct Case {
    const char* name;
    const char* in;
    // Empty when the input must be refused; err then holds the full expected message.
    std::optional<Duration> want;
    const char* err;
  };
  // max and min sit at the int64 limits, and one more than max is refused. "1.0000000001s" has a
  // fraction of 1 over 10^10, a tenth of a nanosecond, which is cut to nothing. "1 s" fails on the
  // unit, because the space is read as part of it.
  const Case cases[] = {
      {"zero alone", "0", 0ns, nullptr},
      {"signed zero", "-0", 0ns, nullptr},
      {"seconds", "90s", 90s, nullptr},
      {"combined", "1h2m3.5s", 1h + 2min + 3500ms, nullptr},
      {"fraction only", ".5s", 500ms, nullptr},
      {"trailing dot", "1.s", 1s, nullptr},
      {"micro sign", "3\xc2\xb5s", 3us, nullptr},
      {"greek mu", "3\xce\xbcs", 3us, nullptr},
      {"us", "3us", 3us, nullptr},
      {"negative", "-1.5h", -90min, nullptr},
      {"plus", "+5ms", 5ms, nullptr},
      {"ns", "7ns", 7ns, nullptr},
      {"long fraction", "1.0000000001s", 1s, nullptr},
      {"max", "9223372036854775807ns", Duration(INT64_MAX), nullptr},
      {"min", "-9223372036854775808ns", Duration(INT64_MIN), nullptr},
      {"empty", "", std::nullopt, "time: invalid duration \"\""},
      {"no unit", "90", std::nullopt, "time: missing unit in duration \"90\""},
      {"unknown unit", "1d", std::nullopt, "time: unknown unit \"d\" in duration \"1d\""},
      {"bare dot", ".s", std::nullopt, "time: invalid duration \".s\""},
      {"letters", "x", std::nullopt, "time: invalid duration \"x\""},
      {"overflow", "9223372036854775808ns", std::nullopt,
       "time: invalid duration \"9223372036854775808ns\""},
      {"space", "1 s", std::nullopt, "time: unknown unit \" s\" in duration \"1 s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_duration(c.in);
    // Stops on a mismatch, because the code below relies on it when reading the value or the
    // error.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().message());
    if (got)
      EXPECT_EQ(got->count(), c.want->count());
    else
      EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(DurationFormat, Cases) {
  struct Case {
    const char* name;
    Duration in;
    const char* want;
  };
  // Zero parts below the largest unit are kept ("1h0m0s") while trailing zeros of a fraction are
  // not ("2.2ms"). The min row has a magnitude of 2^63, one more than a positive int64 can hold.
  const Case cases[] = {
      {"zero", 0ns, "0s"},
      {"nanos", 1ns, "1ns"},
      {"micros", 1100ns, "1.1\xc2\xb5s"},
      {"millis", 2200us, "2.2ms"},
      {"seconds", 3300ms, "3.3s"},
      {"minutes", 4min + 5s, "4m5s"},
      {"hours", 5h + 6min + 7001ms, "5h6m7.001s"},
      {"whole hour", 1h, "1h0m0s"},
      {"negative", -1500ms, "-1.5s"},
      {"min", Duration(INT64_MIN), "-2562047h47m16.854775808s"},
      {"max", Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_duration(c.in), c.want);
    // The text must parse back to the same count. For min the fraction .854775808 has nine digits,
    // so its factor is 10^9 / 10^9 = 1 and no nanosecond is lost in floating point.
    auto back = parse_duration(format_duration(c.in));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), c.in.count());
  }
}

TEST(FormatFloatG, Cases) {
  struct Case {
    double in;
    const char* want;
  };
  // The layout switches at two edges: 123456 has exponent 5 and stays plain while 1e6 does not,
  // and 0.0001 has exponent -4 and stays plain while 1e-5 does not.
  const Case cases[] = {{1.0, "1"},         {0.5, "0.5"},     {1e21, "1e+21"},
                        {123456, "123456"}, {1e6, "1e+06"},   {1e-5, "1e-05"},
                        {0.0001, "0.0001"}, {-2.25, "-2.25"}, {1234567.0, "1.234567e+06"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_float_g(c.in), c.want);
  }
}

// A flag set like a subcommand's, writing into `out`.
struct Fixture {
  // Must come first: members are built in declaration order, and the references below are bound by
  // calls on fs.
  FlagSet fs{"task"};
  std::string out;
  std::string& endpoint = fs.add_string("endpoint", "", "daemon `socket` path");
  bool& verbose = fs.add_bool("verbose", false, "log more");
  int& n = fs.add_int("n", 3, "how many");
  Duration& timeout = fs.add_duration("timeout", 30s, "request timeout");
  Fixture() {
    // The lambda keeps this, so a Fixture must stay where it was built. Its FlagSet member can't
    // be copied, which makes Fixture uncopyable too.
    fs.set_output([this](std::string_view s) { out += s; });
  }
};

TEST(FlagSetParse, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string endpoint;
    bool verbose;
    int n;
    std::vector<std::string> positional;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // Several rows show where a value comes from: "-endpoint -x" takes the next argument, while
  // "-verbose false" leaves it positional. After the first positional or a bare "--", later flags
  // are plain text. 99999999999 fits 64 bits but not a 32-bit int, so it reaches the narrowing
  // check.
  const Case cases[] = {
      {"empty", {}, O::kOk, "", false, 3, {}, ""},
      {"one dash equals", {"-endpoint=/s"}, O::kOk, "/s", false, 3, {}, ""},
      {"two dashes next arg", {"--endpoint", "/s"}, O::kOk, "/s", false, 3, {}, ""},
      {"value may start with dash", {"-endpoint", "-x"}, O::kOk, "-x", false, 3, {}, ""},
      {"empty value", {"-endpoint="}, O::kOk, "", false, 3, {}, ""},
      {"bare bool", {"-verbose", "pos"}, O::kOk, "", true, 3, {"pos"}, ""},
      {"bool false", {"-verbose=false"}, O::kOk, "", false, 3, {}, ""},
      {"bool does not take next arg", {"-verbose", "false"}, O::kOk, "", true, 3, {"false"}, ""},
      {"stop at positional", {"a", "-n", "5"}, O::kOk, "", false, 3, {"a", "-n", "5"}, ""},
      {"double dash ends flags",
       {"-n", "5", "--", "-verbose"},
       O::kOk,
       "",
       false,
       5,
       {"-verbose"},
       ""},
      {"single dash is positional", {"-", "-n=1"}, O::kOk, "", false, 3, {"-", "-n=1"}, ""},
      {"hex int", {"-n=0x10"}, O::kOk, "", false, 16, {}, ""},
      {"negative int", {"-n", "-4"}, O::kOk, "", false, -4, {}, ""},
      {"undefined", {"-x"}, O::kError, "", false, 3, {}, "flag provided but not defined: -x"},
      {"missing value",
       {"-endpoint"},
       O::kError,
       "",
       false,
       3,
       {},
       "flag needs an argument: -endpoint"},
      {"bad int",
       {"-n", "x"},
       O::kError,
       "",
       false,
       3,
       {},
       "invalid value \"x\" for flag -n: parse error"},
      {"int out of range",
       {"-n", "99999999999"},
       O::kError,
       "",
       false,
       3,
       {},
       "invalid value \"99999999999\" for flag -n: value out of range"},
      {"bad bool",
       {"-verbose=maybe"},
       O::kError,
       "",
       false,
       3,
       {},
       "invalid boolean value \"maybe\" for -verbose: parse error"},
      {"bad duration",
       {"-timeout=5"},
       O::kError,
       "",
       false,
       3,
       {},
       "invalid value \"5\" for flag -timeout: parse error"},
      {"three dashes", {"---n=1"}, O::kError, "", false, 3, {}, "bad flag syntax: ---n=1"},
      {"help", {"-h"}, O::kHelp, "", false, 3, {}, ""},
      {"long help", {"--help"}, O::kHelp, "", false, 3, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, because parsed values and the record of set flags stay in a FlagSet.
    Fixture f;
    EXPECT_EQ(f.fs.parse(c.args), c.outcome);
    EXPECT_EQ(f.fs.error(), c.error);
    if (c.outcome != O::kOk) {
      // Help carries no error, so usage alone is expected; a bad flag puts its message on a line
      // above. The value columns are not compared for these rows.
      std::string want = c.error.empty() ? f.fs.usage() : c.error + "\n" + f.fs.usage();
      EXPECT_EQ(f.out, want);
      continue;
    }
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.endpoint, c.endpoint);
    EXPECT_EQ(f.verbose, c.verbose);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.fs.positional(), c.positional);
  }
}

TEST(FlagSetParse, WasSetTellsGivenFromDefault) {
  Fixture f;
  // -n=3 repeats the default, so the value alone could not show that the flag was given.
  ASSERT_EQ(f.fs.parse({"-n=3", "-timeout", "1m30s"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(f.fs.was_set("n"));
  EXPECT_TRUE(f.fs.was_set("timeout"));
  EXPECT_FALSE(f.fs.was_set("endpoint"));
  EXPECT_EQ(f.timeout, 90s);
}

TEST(FlagSetParse, RepeatedListFlagKeepsEveryValueInOrder) {
  FlagSet fs("demo");
  auto& headers = fs.add_string_list("header", "a header");
  auto& url = fs.add_string("url", "", "u");
  // Mixes one and two dashes, values after '=' and values in the next argument, with another flag
  // in between; the list must still follow command-line order.
  ASSERT_EQ(fs.parse({"--header", "A: 1", "-url=x", "-header=B: 2", "--header", "A: 3", "rest"}),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(headers, (std::vector<std::string>{"A: 1", "B: 2", "A: 3"}));
  EXPECT_EQ(url, "x");
  EXPECT_EQ(fs.positional(), std::vector<std::string>{"rest"});
  // Built after parsing, when url is already "x": usage goes by the stored default, which is empty
  // and so not shown.
  EXPECT_EQ(fs.usage(),
            "Usage of demo:\n  -header value\n    \ta header\n  -url string\n    \tu\n");
  fs.set_output([](std::string_view) {});
  // The flag comes last, so there is no next argument to take.
  EXPECT_EQ(fs.parse({"-header"}), FlagSet::Outcome::kError);
}

TEST(FlagSetUsage, MatchesGoLayout) {
  FlagSet fs("demo");
  fs.add_string("endpoint", "", "daemon `socket` path");
  fs.add_string("mode", "fast", "run mode");
  fs.add_bool("v", false, "verbose");
  fs.add_bool("dry-run", true, "only print\nwhat would run");
  fs.add_int("n", 0, "count");
  fs.add_uint("u", 7, "unsigned");
  fs.add_float64("ratio", 0.5, "a ratio");
  fs.add_duration("timeout", std::chrono::seconds(30), "wait");
  fs.add_duration("delay", Duration(0), "pause");
  // Flags appear in name order, not in the order defined. Defaults equal to the type's zero are
  // left out, so dry-run shows true and n shows nothing. The newline in the dry-run usage is
  // indented again, and -v is short enough to share a line with its text.
  EXPECT_EQ(fs.usage(),
            "Usage of demo:\n"
            "  -delay duration\n"
            "    \tpause\n"
            "  -dry-run\n"
            "    \tonly print\n"
            "    \twhat would run (default true)\n"
            "  -endpoint socket\n"
            "    \tdaemon socket path\n"
            "  -mode string\n"
            "    \trun mode (default \"fast\")\n"
            "  -n int\n"
            "    \tcount\n"
            "  -ratio float\n"
            "    \ta ratio (default 0.5)\n"
            "  -timeout duration\n"
            "    \twait (default 30s)\n"
            "  -u uint\n"
            "    \tunsigned (default 7)\n"
            "  -v\tverbose\n");
}

TEST(FlagSetParseArgs, HelpAndBadFlagsAreMarkedErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // kNone marks the row that must succeed.
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"ok", {"-n", "3"}, ErrorKind::kNone, ""},
      {"help", {"-h"}, ErrorKind::kHelp, "flag: help requested"},
      {"undefined", {"-nope"}, ErrorKind::kUsage, "flag provided but not defined: -nope"},
      {"bad value", {"-n", "x"}, ErrorKind::kUsage, "invalid value \"x\" for flag -n: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagSet fs("task");
    fs.add_int("n", 0, "count");
    std::string out;
    fs.set_output([&](std::string_view s) { out += s; });
    auto r = fs.parse_args(c.args);
    if (c.kind == ErrorKind::kNone) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(c.kind));
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_NE(out.find("Usage of task:"), std::string::npos) << out;
  }
}

TEST(FlagSetParseOrExit, ExitStatuses) {
  std::vector<std::string> bad{"-nope"};
  // EXPECT_EXIT runs the block in a child process and searches its stderr for the pattern. No
  // set_output is called, so this also covers the write to descriptor 2. The newline in the
  // pattern checks that usage follows the message.
  EXPECT_EXIT(
      {
        FlagSet fs("task");
        fs.parse_or_exit(bad);
      },
      ::testing::ExitedWithCode(2), "flag provided but not defined: -nope\nUsage of task:");
  std::vector<std::string> help{"-help"};
  EXPECT_EXIT(
      {
        FlagSet fs("task");
        fs.parse_or_exit(help);
      },
      ::testing::ExitedWithCode(0), "Usage of task:");
}

}  // namespace
}  // namespace tavrin::base
