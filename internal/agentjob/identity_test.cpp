// The job's device identity file: derived from the machine id, stable
// across runs, replaced when broken.

#include "internal/agentjob/identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/platform/system.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::agentjob {
namespace {

const std::string kMachine = "0123456789abcdef0123456789abcdef";

std::vector<std::string> machine_hashes() { return {base::sha256_hex("platform:" + kMachine)}; }
std::vector<std::string> no_hashes() { return {}; }

class IdentityFile : public ::testing::Test {
 protected:
  std::string path() { return IdentityPath(home_.root()); }
  std::string file() { return *base::read_file(path(), 1 << 16); }
  testing::TempHome home_;
};

TEST_F(IdentityFile, DerivedFromTheMachineAndStable) {
  auto first = LoadIdentityAt(home_.root(), machine_hashes);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string hash = base::sha256_hex("platform:" + kMachine);
  EXPECT_EQ(first->deviceId, "device-" + hash);
  EXPECT_EQ(first->userId, "desktop-" + hash);
  EXPECT_EQ(file(), R"({"deviceId":"device-)" + hash + R"(","userId":"desktop-)" + hash +
                        R"(","fingerprintHashes":[")" + hash + R"("],"mode":"machine"})");
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_.root() + "/Tavrin/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = LoadIdentityAt(home_.root(), no_hashes);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->deviceId, first->deviceId);
}

TEST_F(IdentityFile, WithoutMachineIdARandomIdThatStays) {
  auto first = LoadIdentityAt(home_.root(), no_hashes);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->deviceId.size(), std::string("device-").size() + 32);
  EXPECT_EQ(file().find("fingerprintHashes"), std::string::npos);

  // A later run that can read the machine id keeps the stored ids but
  // still reports the fresh hash, without rewriting the file.
  const std::string before = file();
  auto second = LoadIdentityAt(home_.root(), machine_hashes);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->deviceId, first->deviceId);
  EXPECT_EQ(second->fingerprintHashes, machine_hashes());
  EXPECT_EQ(file(), before);
}

TEST_F(IdentityFile, BrokenFilesAreReplaced) {
  // The last one would decode, but is larger than an identity can be.
  const std::string broken[] = {
      R"({"deviceId":"device-x","userId":""})", "{", R"({"deviceId":5})", "[]",
      R"({"deviceId":"device-big","userId":"desktop-big"})" + std::string(64 * 1024, ' ')};
  for (const std::string& text : broken) {
    SCOPED_TRACE(text.substr(0, 60));
    ASSERT_TRUE(base::make_dirs(home_.root() + "/Tavrin/state").has_value());
    ASSERT_TRUE(base::write_file(path(), text).has_value());
    auto id = LoadIdentityAt(home_.root(), machine_hashes);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->deviceId, "device-" + machine_hashes()[0]);
    EXPECT_TRUE(file().starts_with(R"({"deviceId":"device-)" + machine_hashes()[0]));
  }
}

// A named pipe where the file should be is not waited on, not read and not
// replaced: the load fails at once and says why. A writer stands ready so
// that a load that does open the pipe reads an identity instead of hanging.
TEST_F(IdentityFile, ANamedPipeIsNeverOpenedForTheIdentity) {
  ASSERT_TRUE(base::make_dirs(home_.root() + "/Tavrin/state").has_value());
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  // The load may open and close the pipe before the writer writes: that
  // write must fail, not end the test with SIGPIPE, as in our programs.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread writer([p = path()] {
    auto fd = base::open_file(p, O_WRONLY);
    if (fd)
      (void)base::write_all(fd->get(), R"({"deviceId":"device-pipe","userId":"desktop-pipe"})");
  });
  auto id = LoadIdentityAt(home_.root(), machine_hashes);
  // Let the writer go, whatever the load did: it opens once a reader is there.
  auto release = base::open_file(path(), O_RDONLY | O_NONBLOCK);
  writer.join();
  ASSERT_FALSE(id.has_value()) << "loaded " << id->deviceId;
  EXPECT_EQ(id.error().message(), "open " + path() + ": not a regular file");
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(IdentityFile, DeviceIdOfThisMachine) {
  auto machine = platform::machine_id();
  if (!machine) GTEST_SKIP() << "no machine id here: " << machine.error().message();
  auto first = LoadIdentityAt(home_.root());
  auto second = LoadIdentityAt(home_.root());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->deviceId, "device-" + base::sha256_hex("platform:" + *machine));
  EXPECT_EQ(second->deviceId, first->deviceId);
}

TEST_F(IdentityFile, LocalAppDataWinsOverTheConfigDirectory) {
  home_.apply();
  testing::ScopedEnv env;
  env.set("LOCALAPPDATA", home_.root() + "/local");
  ASSERT_TRUE(LoadIdentity().has_value());
  EXPECT_TRUE(base::path_exists(home_.root() + "/local/Tavrin/state/identity.json"));
  env.set("LOCALAPPDATA", "");
  ASSERT_TRUE(LoadIdentity().has_value());
  EXPECT_TRUE(base::path_exists(home_.config_home() + "/Tavrin/state/identity.json"));
}

}  // namespace
}  // namespace tavrin::agentjob
