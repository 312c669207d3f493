// The session host's command line and its program's environment.

#include "internal/sessionhost/host_options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/process.h"

namespace tavrin::sessionhost {
namespace {

std::vector<std::string> argv_of(std::initializer_list<std::string> rest) {
  std::vector<std::string> v{"tavrin-session-host"};
  v.insert(v.end(), rest);
  return v;
}

TEST(HostOptions, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {"both missing", argv_of({}), "--program is required"},
      {"program as the last argument", argv_of({"--token", "T", "--program"}),
       "--program is required"},
      {"no equals form", argv_of({"--program=/bin/sh", "--token", "T"}), "--program is required"},
      {"token missing", argv_of({"--program", "/bin/sh"}), "--token is required"},
      {"args not JSON", argv_of({"--program", "p", "--args", "[", "--token", "T"}),
       "invalid --args: "},
      {"args with a number", argv_of({"--program", "p", "--args", "[1]", "--token", "T"}),
       "invalid --args: "},
      {"env element with one string",
       argv_of({"--program", "p", "--env", R"([["A"]])", "--token", "T"}), "invalid --env: "},
      {"env as an object", argv_of({"--program", "p", "--env", R"({"A":"1"})", "--token", "T"}),
       "invalid --env: "},
      {"remove-env of numbers", argv_of({"--program", "p", "--remove-env", "[1]", "--token", "T"}),
       "invalid --remove-env: "},
      {"bad args reported before a missing token", argv_of({"--program", "p", "--args", "{}"}),
       "invalid --args: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_host_options(c.argv);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST(HostOptions, Sizes) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::uint16_t cols;
  };
  const Case cases[] = {
      {"absent", {}, 120},
      {"negative", {"--cols", "-5"}, 120},
      {"letters", {"--cols", "abc"}, 120},
      {"too large", {"--cols", "70000"}, 120},
      {"no value", {"--cols"}, 120},
      {"plus sign", {"--cols", "+80"}, 80},
      {"zero", {"--cols", "0"}, 0},
      {"sign alone", {"--cols", "+"}, 120},
      {"largest", {"--cols", "65535"}, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto argv = argv_of({"--program", "p", "--token", "T"});
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto r = parse_host_options(argv);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->cols, c.cols);
    EXPECT_EQ(r->rows, 40);
  }
}

TEST(HostOptions, FirstOccurrenceWinsAndValuesAreKept) {
  auto r = parse_host_options(
      argv_of({"stray", "--program", "/bin/a", "--program", "/bin/b", "--args", R"(["-c","x y"])",
               "--token", "T1", "--cwd", "/tmp", "--log-path", "/tmp/l", "--session-id", "s1"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->program, "/bin/a");
  EXPECT_EQ(r->args, (std::vector<std::string>{"-c", "x y"}));
  EXPECT_EQ(r->token, "T1");
  EXPECT_EQ(r->cwd, "/tmp");
  EXPECT_EQ(r->log_path, "/tmp/l");
  EXPECT_EQ(r->session_id, "s1");
}

std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& env,
                                  const std::string& name) {
  auto it = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first == name; });
  if (it == env.end()) return std::nullopt;
  return it->second;
}

TEST(HostEnvironment, Rules) {
  std::vector<std::pair<std::string, std::string>> base = {
      {"HOME", "/home/u"}, {"TERM", "xterm"}, {"COLORTERM", "truecolor"}, {"NO_COLOR", "1"}};
  HostOptions o;
  o.env = {{"COLORTERM", "x"}, {"A", "1"}, {"A", "2"}, {"TERM_PROGRAM", "Other"}};
  o.remove_env = {"TERM_PROGRAM", "HOME"};
  auto env = build_environment(base, o);
  EXPECT_EQ(lookup(env, "A"), "2");
  EXPECT_EQ(lookup(env, "COLORTERM"), std::nullopt);
  EXPECT_EQ(lookup(env, "NO_COLOR"), std::nullopt);
  EXPECT_EQ(lookup(env, "HOME"), std::nullopt);
  EXPECT_EQ(lookup(env, "TERM"), "xterm");
  EXPECT_EQ(lookup(env, "TERM_PROGRAM"), "Apple_Terminal");
  EXPECT_EQ(base::kTerminalIdentityEnv.size(), 17u);
}

TEST(HostOptions, Numbers) {
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_u64("+5"), 5u);
  EXPECT_EQ(parse_u64("-5"), std::nullopt);
  EXPECT_EQ(parse_u16("65536"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::sessionhost
