// The environment check against fake tools (small shell scripts) in a
// private temp tree, with PATH and HOME pointed at it; and the snapshot's
// freshness and reading rules as tables.

#include "desktop/agent_environment/environment_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/agent_environment/path_text.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::agent_environment {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A shell script `name` in `dir` running `body`.
std::string tool(const fs::path& dir, const std::string& name, const std::string& body) {
  // Rewriting an existing name swaps its body, which lets a test change a tool between two checks.
  // The directory is made here too, so a directory that a test names but never puts a tool in
  // stays absent from the disk.
  fs::create_directories(dir);
  const fs::path p = dir / name;
  testing::put_file(p.string(), "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// The codes keep the report's order, so a matcher on this list checks the order in which conflicts
// were raised as well as their presence.
std::vector<std::string> codes(const EnvironmentReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.conflicts) out.push_back(c.code);
  return out;
}

// The pointer leads into `r.conflicts`: it holds only while that report lives unchanged, so the
// report must be a named variable, not a temporary. Null when no conflict has the code; the first
// one when several do.
const EnvironmentConflict* conflict(const EnvironmentReport& r, std::string_view code) {
  for (const auto& c : r.conflicts)
    if (c.code == code) return &c;
  return nullptr;
}

// Gives each test its own temp home and environment changes. Members are destroyed in reverse
// order, so env_ goes before home_; keep that order, or PATH and HOME could still name a tree that
// is already gone.
class EnvironmentCheck : public ::testing::Test {
 protected:
  fs::path root() const { return home_.root(); }
  fs::path home() const { return home_.home(); }
  testing::TempHome home_;
  testing::ScopedEnv env_;
};

TEST_F(EnvironmentCheck, EffectivePathListOrderAndDuplicates) {
  // With no PATH and no home directory only the two fixed directories remain, so they are part of
  // the list on any machine.
  env_.unset("PATH").unset("HOME").unset("USERPROFILE");
  EXPECT_THAT(effective_environment_paths(), ElementsAre("/usr/local/bin", "/opt/homebrew/bin"));

  // Duplicates are found without regard to ASCII case and the first spelling stays. The fixed
  // /usr/local/bin is then not added a second time.
  env_.set("PATH", "/usr/local/bin:/USR/LOCAL/BIN");
  EXPECT_THAT(effective_environment_paths(), ElementsAre("/usr/local/bin", "/opt/homebrew/bin"));

  // The empty entry between the two colons is kept as "". HOME is still unset here, so the home
  // entries must come from USERPROFILE.
  env_.set("PATH", "/a::/b").set("USERPROFILE", home().string());
  // An nvm version directory is listed because it exists, whereas the .volta and .nvm/current
  // entries are expected though this test never creates them.
  fs::create_directories(home() / ".nvm/versions/node/v20");
  const std::string h = home().string();
  EXPECT_THAT(
      effective_environment_paths(),
      ElementsAre("/a", "", "/b", h + "/.volta/bin", h + "/.nvm/current/bin",
                  h + "/.nvm/versions/node/v20/bin", "/usr/local/bin", "/opt/homebrew/bin"));
}

// Directory a is never created, so the probe has to pass over a missing directory and settle on
// the copy in b.
TEST_F(EnvironmentCheck, ProbeReadsTheFirstCopysVersionLine) {
  const fs::path a = root() / "a", b = root() / "b";
  // `min` is the lowest major version accepted; 0 still asks for a readable number, so "uv dev" is
  // not compatible. Twenty nines exceed the 64-bit maximum 18446744073709551615 and count as
  // unreadable. The line is trimmed, standard error is read when standard output is blank, and a
  // failing exit status discards the version. The scripts call head and tr by full path because
  // the probe replaces PATH with the tested list.
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t min;
    std::optional<std::string> version;
    bool compatible;
  } cases[] = {
      {"node 16 is too old", "echo v16.0.0", 18, "v16.0.0", false},
      {"node 18 is enough", "printf ' v18.1.0 \\r\\nmore\\n'", 18, "v18.1.0", true},
      {"version on stderr only", "echo '  '; echo 'Python 3.12.1' >&2", 3, "Python 3.12.1", true},
      {"empty first line", "printf '\\nv20.0.0\\n'", 18, std::nullopt, false},
      {"no digits", "echo uv dev", 0, "uv dev", false},
      {"exit status 1", "echo v20.0.0; exit 1", 18, std::nullopt, false},
      {"first number too big", "echo 99999999999999999999.1", 0, "99999999999999999999.1", false},
      {"a version line past the cap is cut there",
       "/usr/bin/head -c 100000 /dev/zero | /usr/bin/tr '\\0' 7", 0,
       std::string(kProbeKeepBytes, '7'), false},
      {"64 MiB after the version line",
       "echo 'git version 2.39.3'; /usr/bin/head -c 67108864 /dev/zero", 0, "git version 2.39.3",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = tool(b, "t", c.body);
    // This later copy would satisfy each `min` in the table. It must not be chosen even when the
    // copy in b is too old, prints nothing useful or fails.
    tool(root() / "c", "t", "echo v99");
    auto got = probe_environment_tool_in_paths("t", c.min,
                                               {a.string(), b.string(), (root() / "c").string()});
    // Found means that a copy exists, so it stays true when running that copy yields no version.
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.path, first);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.compatible, c.compatible);
  }
  // A tool that is nowhere on the list leaves all four fields at their defaults.
  auto missing = probe_environment_tool_in_paths("absent", 0, {a.string(), b.string()});
  EXPECT_FALSE(missing.found || missing.version || missing.path || missing.compatible);
}

TEST_F(EnvironmentCheck, ProbeSetsPathToTheListAndStopsAHangingTool) {
  const fs::path dir = root() / "bin";
  tool(dir, "showpath", "echo \"$PATH\"");
  // The tool sees the given list joined with ":" instead of the PATH of this process, and /x stays
  // in it though nothing was created there.
  auto got = probe_environment_tool_in_paths("showpath", 0, {dir.string(), "/x"});
  EXPECT_EQ(got.version, dir.string() + ":/x");

  tool(dir, "hang", "exec sleep 30");
  auto hung = probe_environment_tool_in_paths("hang", 0, {dir.string()});
  EXPECT_TRUE(hung.found);
  EXPECT_FALSE(hung.version);
}

TEST_F(EnvironmentCheck, EveryCopyIsListedOnceWithLinksCountingAsCopies) {
  const fs::path a = root() / "a", b = root() / "b";
  const std::string p3 = tool(a, "python3", "true"), p = tool(a, "python", "true");
  fs::create_directories(b);
  fs::create_symlink(p3, b / "python3");
  // Names form the outer order and directories the inner one: both python3 copies come before
  // python. The link is listed under its own path, not its target's, and the repeated directory a
  // adds nothing.
  EXPECT_THAT(
      find_environment_tool_paths({"python3", "python"}, {a.string(), b.string(), a.string()}),
      ElementsAre(p3, (b / "python3").string(), p));
  fs::create_directories(a / "node");  // a directory is no copy
  EXPECT_TRUE(find_environment_tool_paths({"node"}, {a.string()}).empty());
}

// The major version is the first run of digits in the text. 18446744073709551615 is the largest
// 64-bit value and is read; one more gives none, and the search does not move on to the later 5.
TEST(EnvironmentVersionMajor, Cases) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"v18.19.0", 18},
      {"Python 3.12.1", 3},
      {"git version 2.39.3 (Apple Git-145)", 2},
      {"no digits", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616 then 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(environment_version_major(c.in), c.want) << c.in;
}

// Letter case counts here, unlike in the duplicate check of the PATH list, and a rooted path never
// equals a relative one. parent_path rebuilds its result from components, so the double slash in
// "/a//b/node" comes out single.
TEST(PathText, ComparedByComponents) {
  EXPECT_TRUE(same_path("/a//b", "/a/b"));
  EXPECT_TRUE(same_path("/a/./b/", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_FALSE(same_path("/A/b", "/a/b"));
  EXPECT_EQ(parent_path("/a//b/node"), "/a/b");
  EXPECT_EQ(parent_path("node"), "");
  EXPECT_EQ(join_path_text("", "node"), "node");
  EXPECT_EQ(join_path_text("/x/", "node"), "/x/node");
}

// A whole check over fake node, npm and pythons, with the home empty.
TEST_F(EnvironmentCheck, WholeCheckRaisesTheConflictsInOrder) {
  // Each tool is set up to raise a conflict: node is too old and lives in another directory than
  // npm, python3 reports a 2.x version beside a second python, the npm prefix is not on PATH, and
  // PATH names a twice.
  const fs::path a = root() / "a", b = root() / "b", prefix = root() / "prefix";
  const std::string node = tool(a, "node", "echo v16.0.0");
  // Answers both questions the check puts to npm: the prefix when the first argument is "prefix",
  // padded with spaces that must be trimmed off, and a version otherwise.
  const std::string npm =
      tool(b, "npm",
           "if [ \"$1\" = prefix ]; then echo ' " + prefix.string() + " '; else echo 10.2.0; fi");
  const std::string py3 = tool(a, "python3", "echo Python 2.7.18");
  const std::string py = tool(a, "python", "echo Python 3.11.0");
  env_.set("PATH", a.string() + ":" + b.string() + ":" + a.string()).set("HOME", home().string());

  EnvironmentReport r = environment_check_blocking();
  EXPECT_EQ(r.node.version, "v16.0.0");
  EXPECT_EQ(r.npm.path, npm);
  // python3 is preferred to python, even though python would have reported the newer 3.11.0.
  EXPECT_EQ(r.python.version, "Python 2.7.18");
  EXPECT_EQ(r.npmPrefix, prefix.string());
  EXPECT_EQ(r.architecture, "x86_64");
  EXPECT_EQ(r.pathEntries, 6u);  // a, b, .volta/bin, .nvm/current/bin and the two fixed ones
  EXPECT_TRUE(r.pathUsable);
  // The check itself leaves this list empty; the preflight fills it from an Agent's configuration.
  EXPECT_TRUE(r.requiredTools.empty());

  // Tools elsewhere on this machine may add copies; ours come first.
  std::vector<std::string> want = {"node_version_incompatible",     "node_npm_path_mismatch",
                                   "multiple_python_installations", "python_version_incompatible",
                                   "npm_prefix_not_on_path",        "path_duplicates"};
  std::vector<std::string> got = codes(r);
  // A real node in one of the fixed directories would raise this code, so it is taken out before
  // the exact comparison.
  std::erase(got, "multiple_node_installations");
  EXPECT_THAT(got, ElementsAreArray(want));
  EXPECT_THAT(conflict(r, "node_version_incompatible")->paths, ElementsAre(node));
  EXPECT_EQ(conflict(r, "node_version_incompatible")->severity, "error");
  EXPECT_THAT(conflict(r, "node_npm_path_mismatch")->paths, ElementsAre(node, npm));
  EXPECT_EQ(conflict(r, "multiple_python_installations")->paths.at(0), py3);
  EXPECT_EQ(conflict(r, "multiple_python_installations")->paths.at(1), py);
  EXPECT_THAT(conflict(r, "npm_prefix_not_on_path")->paths, ElementsAre(prefix.string()));
  EXPECT_EQ(conflict(r, "npm_prefix_not_on_path")->message,
            "npm 全局安装位置不在当前 PATH 中；本次任务会临时补充它");
  // The threshold itself is not enough: free space must be greater than kDiskEnoughAbove. Unknown
  // free space counts as not compatible.
  EXPECT_EQ(r.diskCompatible, r.diskFreeBytes && *r.diskFreeBytes > kDiskEnoughAbove);
}

TEST_F(EnvironmentCheck, MissingNodeAndNpmAndAPrefixOnThePath) {
  const fs::path a = root() / "a", prefix = root() / "prefix";
  env_.set("PATH", a.string()).set("HOME", home().string());
  fs::create_directories(a);
  EnvironmentReport none = environment_check_blocking();
  // The fixed directories are searched whatever PATH says, so a real node or npm there makes the
  // missing case impossible to stage.
  if (none.node.found || none.npm.found) GTEST_SKIP() << "node or npm in a fixed directory";
  EXPECT_THAT(codes(none), ElementsAre("node_missing", "npm_missing"));
  EXPECT_FALSE(none.npmPrefix);
  EXPECT_EQ(conflict(none, "node_missing")->message, "没有找到可用的 Node.js");

  tool(a, "node", "echo v20.1.0");
  // This npm prints the prefix whatever it is asked, which is enough for the prefix query.
  tool(a, "npm", "echo " + prefix.string());
  // Having the prefix's bin directory on PATH settles the prefix conflict. Neither directory was
  // created, so their presence on disk plays no part.
  env_.set("PATH", a.string() + ":" + (prefix / "bin").string());
  EXPECT_TRUE(codes(environment_check_blocking()).empty());

  // An npm that fails still counts as found: the conflict is about its prefix, not npm_missing,
  // and names the npm that was asked.
  tool(a, "npm", "exit 3");
  auto broken = environment_check_blocking();
  EXPECT_THAT(codes(broken), ElementsAre("npm_prefix_unavailable"));
  EXPECT_THAT(conflict(broken, "npm_prefix_unavailable")->paths, ElementsAre((a / "npm").string()));
}

// Goes through the writer and the parser, so the cases start from the form a snapshot is stored
// in, with absent optionals as null.
json stored_report() { return json::parse(base::strict::write(to_json(EnvironmentReport{}))); }

TEST(EnvironmentSnapshot, FreshnessAndReading) {
  // Ages are measured from this fixed time in milliseconds. A report is fresh below 300,000 ms:
  // 299,999 passes and 300,000 does not. A time in the future passes too, while a fraction or a
  // text is refused however recent its value.
  const std::int64_t now = 1'000'000'000;
  json full = stored_report();
  // A required key that is gone makes the whole report unreadable, in contrast to the two optional
  // keys erased below.
  json no_disk_flag = full;
  no_disk_flag.erase("diskCompatible");
  json no_optionals = full;
  no_optionals.erase("npmPrefix");
  no_optionals.erase("diskFreeBytes");
  struct Case {
    const char* name;
    json snapshot;
    bool fresh;
  } cases[] = {
      {"299,999 ms old", {{"updatedAt", now - 299'999}, {"value", full}}, true},
      {"300,000 ms old", {{"updatedAt", now - 300'000}, {"value", full}}, false},
      {"in the future", {{"updatedAt", now + 5'000'000}, {"value", full}}, true},
      {"fraction", {{"updatedAt", 999'999'999.5}, {"value", full}}, false},
      {"negative", {{"updatedAt", -1}, {"value", full}}, false},
      {"text", {{"updatedAt", "999999999"}, {"value", full}}, false},
      {"no value", {{"updatedAt", now}}, false},
      {"not an object", json::array({now, full}), false},
      {"lacks diskCompatible", {{"updatedAt", now}, {"value", no_disk_flag}}, false},
      {"lacks npmPrefix and diskFreeBytes", {{"updatedAt", now}, {"value", no_optionals}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fresh_snapshot_report(c.snapshot, now);
    EXPECT_EQ(got.has_value(), c.fresh);
    if (got) {
      // The default report has neither value, so a stored null and a missing key must both read
      // back as none.
      EXPECT_FALSE(got->npmPrefix || got->diskFreeBytes);
    }
  }
}

TEST(EnvironmentSnapshot, ReportWritesEveryKeyInOrder) {
  EnvironmentReport r;
  r.node = {true, "v20.0.0", "/n/node", true};
  r.conflicts.push_back(environment_conflict("node_missing", "error", {}, "m"));
  const std::string tool_null = R"({"found":false,"version":null,"path":null,"compatible":false})";
  // Compared as text, because parsing the output first would hide a change in key order.
  EXPECT_EQ(base::strict::write(to_json(r)),
            R"({"node":{"found":true,"version":"v20.0.0","path":"/n/node","compatible":true},)"
            R"("npm":)" +
                tool_null + R"(,"python":)" + tool_null + R"(,"uv":)" + tool_null + R"(,"git":)" +
                tool_null + R"(,"ffmpeg":)" + tool_null + R"(,"ripgrep":)" + tool_null +
                R"(,"requiredTools":[],"architecture":"","pathEntries":0,"pathUsable":false,)"
                R"("npmPrefix":null,"conflicts":[{"code":"node_missing","severity":"error",)"
                R"("paths":[],"message":"m"}],"diskFreeBytes":null,"diskCompatible":false})");
}

}  // namespace
}  // namespace tavrin::agent_environment
