/*
 * Checks how a device identity is derived: a hardware id is trimmed, prefixed with "platform:" and
 * hashed with SHA-256, and the hash supplies both the fingerprint and the device id. When the
 * hardware id cannot be read, a random one kept in the data directory takes its place and goes
 * through the same hash. The tests steer between the two by replacing the app's machine_id service
 * before the first call.
 */
#include "desktop/desktop_shell/device_identity.h"

#include <gtest/gtest.h>

#include "testing/desktop/temp_app.h"
#include "internal/base/crypto.h"

namespace tavrin::desktop_shell {
namespace {

using testing::read_text;
using testing::TempApp;
using testing::write_text;

// Makes the hardware lookup fail, which forces the fallback to the stored identity file.
void no_hardware_identity(App& app) {
  app.services().machine_id = [] {
    return base::Result<std::string>(base::error("no machine id"));
  };
}

TEST(DeviceIdentity, DerivedFromHardwareIdentity) {
  TempApp t;
  t.app().services().machine_id = [] {
    return base::Result<std::string>("0123456789abcdef0123456789abcdef\n");
  };
  auto a = device_identity(t.app());
  ASSERT_TRUE(a) << a.error().message();
  // The id above ends in a line feed and this input does not, so the match proves trimming happens
  // before hashing.
  const std::string hash = base::sha256_hex("platform:0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a->dump(), R"({"deviceId":"device-)" + hash + R"(","fingerprintHash":")" + hash +
                           R"(","mode":"machine"})");
  EXPECT_EQ(device_identity(t.app()).value(), *a);
  // A usable hardware id must leave no fallback file behind.
  EXPECT_FALSE(std::filesystem::exists(t.data() / "device-identity"));
}

TEST(DeviceIdentity, RealMachineIsStable) {
  TempApp t;
  auto a = device_identity(t.app());
  ASSERT_TRUE(a) << a.error().message();
  // "device-" is 7 characters and a SHA-256 in hex is 64, which makes 71.
  EXPECT_EQ((*a)["deviceId"].get<std::string>().size(), 71u);
  EXPECT_EQ(device_identity(t.app()).value(), *a);
}

TEST(DeviceIdentity, RandomIdentityKeptInFile) {
  TempApp t;
  no_hardware_identity(t.app());
  auto first = device_identity(t.app());
  ASSERT_TRUE(first) << first.error().message();
  const std::string stored = read_text(t.data() / "device-identity");
  ASSERT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*first)["fingerprintHash"], base::sha256_hex("platform:" + stored));
  EXPECT_EQ((*first)["mode"], "machine");
  // The second call must reuse the stored digits; a freshly drawn identity would hash differently.
  EXPECT_EQ(device_identity(t.app()).value(), *first);
}

TEST(DeviceIdentity, StoredIdentityIsTrimmed) {
  TempApp t;
  no_hardware_identity(t.app());
  const std::string digits(64, 'a');
  write_text(t.data() / "device-identity", digits + "\n");
  auto got = device_identity(t.app());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["fingerprintHash"], base::sha256_hex("platform:" + digits));
  // Trimming affects only the value in use; the file keeps its line feed.
  EXPECT_EQ(read_text(t.data() / "device-identity"), digits + "\n");
}

TEST(DeviceIdentity, Failures) {
  TempApp t;
  no_hardware_identity(t.app());
  write_text(t.data(), "a file where the directory belongs");
  auto got = device_identity(t.app());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("无法创建设备身份目录：")) << got.error().message();

  AppDirs dirs;
  dirs.data = base::error("HOME is not set");
  App no_home(std::move(dirs));
  no_hardware_identity(no_home);
  EXPECT_EQ(device_identity(no_home).error().message(),
            "无法确定 Tavrin 数据目录：HOME is not set");
}

}  // namespace
}  // namespace tavrin::desktop_shell
