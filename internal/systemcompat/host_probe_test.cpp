// Probing node and npm on a PATH of our own: a tool that runs, a script
// that only runs through the shell, a missing tool, long output.

#include "internal/systemcompat/host_probe.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::systemcompat {
namespace {

class HostProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.root() + "/bin";
    ASSERT_TRUE(base::make_dirs(bin_).has_value());
    env_.set("PATH", bin_).set("TMPDIR", home_.root());
  }
  void tool(const std::string& name, const std::string& text) {
    std::string path = bin_ + "/" + name;
    ASSERT_TRUE(base::write_file(path, text, 0755).has_value());
    chmod(path.c_str(), 0755);
  }

  testing::TempHome home_;
  std::string bin_;
  testing::ScopedEnv env_;
};

TEST_F(HostProbe, NodeAndShellOnlyNpm) {
  tool("node", "#!/bin/sh\necho '  v20.11.1'\necho warning >&2\n");
  // No interpreter line: only "/bin/sh npm --version" runs it.
  tool("npm", "echo 10.2.4\n");
  auto report = InspectRuntimeVersions(base::Context::background());
  EXPECT_TRUE(report.node.found);
  EXPECT_EQ(report.node.path, bin_ + "/node");
  EXPECT_EQ(report.node.version, "v20.11.1\nwarning");
  EXPECT_EQ(report.npm.version, "10.2.4");
}

// Each probe runs in an empty directory of its own, gone afterwards: a
// directory someone else made under a name we would use (with an .npmrc
// that npm would read as its project's) is never entered.
TEST_F(HostProbe, EachProbeRunsInAPrivateEmptyDirectory) {
  const std::string shared = home_.root() + "/tavrin-command";
  ASSERT_TRUE(base::make_dirs(shared, 0777).has_value());
  ASSERT_TRUE(base::write_file(shared + "/.npmrc", "prefix=/elsewhere\n").has_value());
  tool("node", "#!/bin/sh\npwd\n/usr/bin/stat -c %a .\n/bin/ls -A\n");
  tool("npm", "#!/bin/sh\npwd\n");
  auto report = InspectRuntimeVersions(base::Context::background());
  const std::string& out = report.node.version;
  const std::string dir = out.substr(0, out.find('\n'));
  EXPECT_NE(dir, shared);
  EXPECT_TRUE(dir.starts_with(home_.root() + "/tavrin-probe-")) << out;
  EXPECT_EQ(out, dir + "\n700");
  EXPECT_NE(report.npm.version, dir);
  EXPECT_TRUE(report.npm.version.starts_with(home_.root() + "/tavrin-probe-"));
  struct stat st {};
  EXPECT_NE(stat(dir.c_str(), &st), 0);
  EXPECT_NE(stat(report.npm.version.c_str(), &st), 0);
  EXPECT_TRUE(base::path_exists(shared + "/.npmrc"));
}

TEST_F(HostProbe, MissingToolAndLongOutput) {
  tool("npm", "#!/bin/sh\nprintf '%0300d' 0\n");
  auto report = InspectRuntimeVersions(base::Context::background());
  EXPECT_FALSE(report.node.found);
  EXPECT_EQ(report.node.version, "");
  EXPECT_EQ(report.npm.version.size(), 259u);
  EXPECT_TRUE(report.npm.version.ends_with("0..."));
}

TEST_F(HostProbe, FailingToolKeepsTheShellRunsOutput) {
  tool("node", "#!/bin/sh\necho broken; exit 3\n");
  EXPECT_EQ(ProbeTool(base::Context::background(), {"node"}).version, "broken");
}

}  // namespace
}  // namespace tavrin::systemcompat
