// The job's device identity file: derived from the machine id, stable
// across runs, replaced when broken.

#include "internal/agentjob/identity.h"

#include <sys/stat.h>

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
