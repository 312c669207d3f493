// A full disk under the user's files: HOME is a small tmpfs mounted inside
// the test's own mount namespace (the namespace runner gives one), then
// filled. State writes through the daemon, settings saves, configuration
// writes and downloads must each fail with a clear error and leave the
// previous file as it was, with nothing half-written beside it.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/agent_environment/api_config_script.h"
#include "desktop/agent_environment/api_config_transaction.h"
#include "desktop/agent_environment/runtime_config_files.h"
#include "desktop/desktop_shell/app.h"
#include "desktop/desktop_shell/app_paths.h"
#include "desktop/desktop_shell/settings.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/agent_run.h"
#include "testing/daemon_call.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/served_file.h"
#include "testing/temp_home.h"
#include "testing/test_ca.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using namespace std::chrono_literals;
using tavrin::base::Child;
using tavrin::base::RunOutput;
using tavrin::base::SpawnOptions;
using tavrin::base::Stdio;
using tavrin::testing::slurp;

constexpr int kProtocol = 17;

// Names in a directory.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = home_tree_.home();
    ASSERT_EQ(::mount("tavrin-full-disk", home_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      "size=1m,mode=0700"),
              0)
        << "mount a tmpfs on HOME (the test needs its own mount namespace): "
        << std::strerror(errno);
    mounted_ = true;
    for (const auto& d : {home_tree_.config_home(), home_tree_.cache_home(), home_tree_.data_home(),
                          home_tree_.state_home()})
      fs::create_directories(d);
  }
  void TearDown() override {
    if (daemon_ && !daemon_->reaped()) (void)daemon_->terminate(5s);
    if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
  }

  // Takes every free byte of the file system.
  void fill() {
    tavrin::base::UniqueFd fd(
        ::open((home_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    std::string chunk(65536, 'f');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd.get(), chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ASSERT_EQ(::write(fd.get(), "f", 1), -1);
    ASSERT_EQ(errno, ENOSPC);
  }
  void unfill() { fs::remove(home_ + "/filler"); }

  tavrin::testing::TempHome home_tree_;
  std::string home_;
  bool mounted_ = false;
  std::optional<Child> daemon_;
};

class FullDiskDaemon : public FullDisk {
 protected:
  void start_daemon() {
    dir_ = home_tree_.state_home() + "/task-daemon";
    endpoint_ = dir_ + "/tasks.sock";
    auto c = tavrin::testing::start_agent_daemon(endpoint_, dir_, home_tree_,
                                                 home_tree_.root() + "/daemon.log", kProtocol);
    ASSERT_TRUE(c) << c.error().message();
    daemon_.emplace(std::move(*c));
  }

  std::optional<json::Value> call(json::Value req) {
    return tavrin::testing::daemon_call(endpoint_, std::move(req), kProtocol);
  }

  std::string dir_, endpoint_;
};

TEST_F(FullDiskDaemon, StateWriteFailsAndTheStoredValueStays) {
  start_daemon();
  // Keys in the order the daemon answers them (sorted).
  const json::Value first = {{"n", 1}, {"theme", "dark"}};
  auto put = call({{"action", "state_put"}, {"key", "prefs"}, {"value", first}});
  ASSERT_TRUE(put && (*put)["ok"] == true) << (put ? put->dump() : "no answer");

  fill();
  const json::Value big = {{"theme", "light"}, {"text", std::string(300 * 1024, 'x')}};
  auto refused = call({{"action", "state_put"}, {"key", "prefs"}, {"value", big}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);
  const std::string error = (*refused).value("error", "");
  EXPECT_NE(error.find("full"), std::string::npos) << error;
  auto fresh = call({{"action", "state_put"}, {"key", "other"}, {"value", big}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["ok"], false);

  // The daemon goes on answering, with the value it had.
  auto got = call({{"action", "state_get"}, {"key", "prefs"}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["value"], first);
  auto none = call({{"action", "state_get"}, {"key", "other"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->contains("value")) << none->dump();

  unfill();
  const json::Value later = {{"theme", "light"}};
  auto again = call({{"action", "state_put"}, {"key", "prefs"}, {"value", later}});
  ASSERT_TRUE(again && (*again)["ok"] == true) << (again ? again->dump() : "no answer");
  ASSERT_TRUE(daemon_->terminate(10s));
  SpawnOptions check;
  check.argv = {"sqlite3", dir_ + "/state.db", "PRAGMA integrity_check;"};
  EXPECT_EQ(tavrin::testing::run_to_end(check).out, "ok\n");
  daemon_.reset();
  start_daemon();
  auto kept = call({{"action", "state_get"}, {"key", "prefs"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["value"], later);
}

TEST_F(FullDisk, SettingsSaveFailsAndTheFileStays) {
  tavrin::desktop_shell::AppDirs dirs;
  dirs.data = fs::path(home_tree_.data_home()) / "com.maldrix.tavrin";
  dirs.log = fs::path(home_tree_.data_home()) / "com.maldrix.tavrin" / "logs";
  dirs.cache = fs::path(home_tree_.cache_home()) / "com.maldrix.tavrin";
  tavrin::desktop_shell::App app(dirs);
  const tavrin::desktop_shell::PersistentSettings first{false, "kitty"};
  ASSERT_TRUE(tavrin::desktop_shell::save_persistent_settings(app, first));
  auto data = tavrin::desktop_shell::tavrin_data_dir(app);
  ASSERT_TRUE(data);
  const std::string file = (*data / tavrin::desktop_shell::kSettingsFile).string();
  const std::string before = slurp(file);
  const auto names = names_in(data->string());

  fill();
  // Longer than before, so it cannot fit where the old text was.
  auto saved = tavrin::desktop_shell::save_persistent_settings(app, {true, std::string(8192, 'w')});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("无法保存诊断日志设置："))
      << saved.error().message();
  EXPECT_NE(saved.error().message().find("No space left on device"), std::string::npos)
      << saved.error().message();
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(names_in(data->string()), names);
  EXPECT_EQ(tavrin::desktop_shell::load_persistent_settings(app), first);

  unfill();
  ASSERT_TRUE(tavrin::desktop_shell::save_persistent_settings(app, {true, "wezterm"}));
  EXPECT_EQ(tavrin::desktop_shell::load_persistent_settings(app),
            (tavrin::desktop_shell::PersistentSettings{true, "wezterm"}));
}

TEST_F(FullDisk, ConfigurationWriteFailsAndTheFileStays) {
  auto write = [&](const json::Value& input) {
    json::Value request = {
        {"agent", "x"},
        {"adapter", {{"id", "i"}, {"kind", "json-provider-list"}, {"paths", {"$HOME/c/a.json"}}}},
        {"operation", "write"},
        {"input", input}};
    SpawnOptions o = tavrin::testing::agent_command({"config", "--stdin"}, home_tree_);
    o.cwd = home_tree_.root();
    return tavrin::testing::run_to_end(std::move(o), json::marshal(request));
  };
  RunOutput first = write({{"model", "claude-sonnet-4"}});
  ASSERT_EQ(first.status.code, 0) << first.err;
  const std::string dir = home_ + "/c";
  const std::string before = slurp(dir + "/a.json");
  const auto names = names_in(dir);

  fill();
  RunOutput refused = write({{"model", "claude-opus-4"}, {"notes", std::string(64 * 1024, 'n')}});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("No space left on device"), std::string::npos) << refused.err;
  EXPECT_EQ(slurp(dir + "/a.json"), before);
  EXPECT_EQ(names_in(dir), names);

  unfill();
  RunOutput later = write({{"model", "claude-opus-4"}});
  ASSERT_EQ(later.status.code, 0) << later.err;
  EXPECT_NE(slurp(dir + "/a.json").find("claude-opus-4"), std::string::npos);
}

// Runtime configuration files: every write fails with the system's reason
// and leaves no file, empty or partial, behind, so that a later identical
// call cannot take an empty file for a written one.
TEST_F(FullDisk, RuntimeConfigurationWritesLeaveNoPartialFile) {
  namespace ae = tavrin::agent_environment;
  tavrin::testing::ScopedEnv env;
  env.set("HOME", home_).unset("USERPROFILE");
  const std::string dir = home_ + "/.agent";
  fs::create_directories(dir);
  const std::string kept(16 * 1024, 'k');
  tavrin::testing::put_file(dir + "/kept.json", kept);
  const auto names = names_in(dir);
  const std::string content(64 * 1024, 'n');
  auto apply = [&](const std::string& name, const char* word) {
    ae::RuntimeConfigFileOperation op{"logical", "~/.agent/" + name, word,
                                      content,   std::nullopt,       nullptr};
    return ae::apply_runtime_config_files_blocking({op}, {}, {"~/.agent"});
  };
  struct Case {
    const char* name;
    const char* file;
    const char* word;
    const char* prefix;
  } cases[] = {
      {"write-if-missing", "new.json", "write-if-missing", "写入配置文件失败："},
      {"the same call again", "new.json", "write-if-missing", "写入配置文件失败："},
      {"the backup of a changed file", "kept.json", "write", "备份配置文件失败："},
      {"a new file's temporary file", "fresh.json", "write", "写入临时配置失败："},
  };
  fill();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = apply(c.file, c.word);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
    EXPECT_NE(got.error().message().find("No space left on device"), std::string::npos)
        << got.error().message();
    EXPECT_EQ(names_in(dir), names);
    EXPECT_EQ(slurp(dir + "/kept.json"), kept);
  }

  unfill();
  auto later = apply("new.json", "write-if-missing");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_TRUE(later->at(0).changed);
  EXPECT_EQ(slurp(dir + "/new.json"), content);
}

// A configuration script whose file cannot be written leaves no part of it
// in the temporary directory.
TEST_F(FullDisk, ConfigurationScriptFileLeavesNothingBehind) {
  namespace ae = tavrin::agent_environment;
  const std::string tmp = home_ + "/tmp";
  fs::create_directories(tmp);
  tavrin::testing::ScopedEnv env("TMPDIR", tmp.c_str());
  // The journals live in the app data directory: keep it in the test's tree.
  home_tree_.apply();
  const std::string runs =
      home_tree_.data_home() + "/com.maldrix.tavrin/" + std::string(ae::api_config_transaction::kParentName);
  fill();
  auto got =
      ae::execute_api_config_script({std::string(64 * 1024, '#') + "\ntrue\n", "shell", nullptr});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("无法写入 API 配置脚本: "))
      << got.error().message();
  EXPECT_NE(got.error().message().find("No space left on device"), std::string::npos)
      << got.error().message();
  EXPECT_TRUE(names_in(tmp).empty());
  if (fs::exists(runs)) {
    EXPECT_TRUE(names_in(runs).empty());
  }
}

// A configuration rollback on a full disk: the large settings file the
// disk cannot take back stays whole as the run left it (never a part of
// the backup), the failure names the file and where its backup is kept,
// and the rollback finishes, with the file's mode, once there is room.
TEST_F(FullDisk, ConfigurationRollbackKeepsTheFileWholeUntilThereIsRoom) {
  namespace ae = tavrin::agent_environment;
  namespace tx = ae::api_config_transaction;
  const std::string tmp = home_ + "/tmp";
  fs::create_directories(tmp);
  tavrin::testing::ScopedEnv env("TMPDIR", tmp.c_str());
  home_tree_.apply();
  const std::string dir = home_ + "/.claude";
  const std::string settings = dir + "/settings.json";
  std::string before = "{\n";
  for (int i = 0; before.size() < 102'000; ++i)
    before += "  \"permission" + std::to_string(i) + "\": \"allow read and write\",\n";
  before += "  \"end\": true\n}\n";
  tavrin::testing::put_file(settings, before);
  ::chmod(settings.c_str(), 0640);
  auto ran = ae::execute_api_config_script(
      {"printf '{}' | tavrin_write_config " + settings + "\n", "shell", nullptr});
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string id = (*ran)["transactionId"].get<std::string>();

  fill();
  auto rolled = ae::finish_api_config_script(id, false);
  ASSERT_FALSE(rolled);
  const std::string told = rolled.error().message();
  EXPECT_TRUE(told.starts_with(std::string(tx::kRollbackFailed) + "\n" +
                               std::string(tx::kRecoveryFailed) + settings + "，备份保留在："))
      << told;
  EXPECT_TRUE(told.ends_with("/0.bak")) << told;
  EXPECT_EQ(slurp(settings), "{}");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"settings.json"});

  unfill();
  ASSERT_TRUE(ae::finish_api_config_script(id, false));
  EXPECT_EQ(slurp(settings).size(), before.size());
  EXPECT_TRUE(slurp(settings) == before);
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"settings.json"});
}

// Configuration runs of the desktop on the full disk: the temporary
// directory and the app data below HOME, and a large settings file that
// the full disk cannot take back.
class FullDiskConfigRuns : public FullDisk {
 protected:
  void SetUp() override {
    FullDisk::SetUp();
    fs::create_directories(home_ + "/tmp");
    env_.set("TMPDIR", home_ + "/tmp");
    home_tree_.apply();
    before_ = "{\n";
    for (int i = 0; before_.size() < 120'000; ++i)
      before_ += "  \"permission" + std::to_string(i) + "\": \"allow read and write\",\n";
    before_ += "  \"end\": true\n}\n";
  }

  tavrin::testing::ScopedEnv env_;
  std::string dir_ = home_tree_.home() + "/.claude";
  std::string settings_ = dir_ + "/settings.json";
  std::string runs_ = home_tree_.data_home() + "/com.maldrix.tavrin/" +
                      std::string(tavrin::agent_environment::api_config_transaction::kParentName);
  std::string before_;
};

// A rollback that failed on a full disk is tried again, once there is
// room, before the next apply's script runs: that script finds the old
// file, and rolling the new run back leaves the old file too, with no run
// left behind.
TEST_F(FullDiskConfigRuns, ARollbackThatFailedIsTriedAgainBeforeTheNextApply) {
  namespace ae = tavrin::agent_environment;
  const std::string found = home_ + "/found";
  tavrin::testing::put_file(settings_, before_);
  const ae::ApiConfigScriptRequest apply{"wc -c < " + settings_ + " > " + found +
                                             "\nprintf '{}' | tavrin_write_config " + settings_ +
                                             "\n",
                                         "shell", nullptr};
  auto ran = ae::execute_api_config_script(apply);
  ASSERT_TRUE(ran) << ran.error().message();
  fill();
  ASSERT_FALSE(ae::finish_api_config_script((*ran)["transactionId"].get<std::string>(), false));
  unfill();

  auto again = ae::execute_api_config_script(apply);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(slurp(found), std::to_string(before_.size()) + "\n");
  EXPECT_FALSE(again->contains("notices")) << again->dump();
  EXPECT_EQ(names_in(runs_), std::set<std::string>{(*again)["transactionId"].get<std::string>()});
  ASSERT_TRUE(ae::finish_api_config_script((*again)["transactionId"].get<std::string>(), false));
  EXPECT_TRUE(slurp(settings_) == before_);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
  EXPECT_TRUE(names_in(runs_).empty());
}

// A rollback that failed on a full disk, then a re-apply of the same
// configuration in the same desktop, committed: the failed rollback is
// tried again before the re-apply's script runs, and the next start never
// puts the old file back over the committed write, whether there was room
// for the retry or not.
TEST_F(FullDiskConfigRuns, ARollbackThatFailedNeverUndoesALaterCommittedApply) {
  namespace ae = tavrin::agent_environment;
  namespace tx = ae::api_config_transaction;
  const ae::ApiConfigScriptRequest apply{"printf '{}' | tavrin_write_config " + settings_ + "\n",
                                         "shell", nullptr};
  struct Case {
    const char* name;
    bool room_for_the_retry;
  } cases[] = {{"room freed before the re-apply", true},
               {"room for the re-apply only", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::testing::put_file(settings_, before_);
    // One desktop: the apply, its rollback on the full disk, the re-apply
    // committed; then it ends.
    const pid_t desktop = ::fork();
    ASSERT_GE(desktop, 0);
    if (desktop == 0) {
      auto ran = ae::execute_api_config_script(apply);
      if (!ran) ::_exit(10);
      fill();
      if (ae::finish_api_config_script((*ran)["transactionId"].get<std::string>(), false))
        ::_exit(11);
      unfill();
      if (!c.room_for_the_retry) {
        fill();
        // Room for a small run's records, not for the large file.
        if (::truncate((home_ + "/filler").c_str(),
                       static_cast<off_t>(fs::file_size(home_ + "/filler")) - 96 * 1024) != 0)
          ::_exit(12);
      }
      auto again = ae::execute_api_config_script(apply);
      if (!again) ::_exit(13);
      if (slurp(settings_) != "{}") ::_exit(14);
      if (!ae::finish_api_config_script((*again)["transactionId"].get<std::string>(), true))
        ::_exit(15);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(desktop, &status, 0), desktop);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unfill();

    // The next start.
    EXPECT_EQ(tx::recover_abandoned(nullptr), std::vector<std::string>{});
    EXPECT_EQ(slurp(settings_), "{}");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
    EXPECT_TRUE(names_in(runs_).empty());
  }
}

TEST_F(FullDisk, DownloadFailsAndThePreviousFileStays) {
  const std::string work = home_tree_.root() + "/tls";
  fs::create_directories(work);
  auto ca = tavrin::testing::TestCa::create(work);
  ASSERT_TRUE(ca) << ca.error().message();
  tavrin::testing::HttpServerOptions tls;
  tls.tls = true;
  tls.cert_file = ca->cert_file;
  tls.key_file = ca->key_file;
  auto server = tavrin::testing::HttpServer::start(tls);
  ASSERT_TRUE(server) << server.error().message();
  std::string data(3 * 1024 * 1024, 'd');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  (*server)->route("GET", "/pkg.tar", tavrin::testing::ServedFile(data, "\"p1\"").handler());

  const std::string dir = home_ + "/downloads";
  const std::string dest = dir + "/pkg.tar";
  tavrin::testing::put_file(dest, "the previous package");
  const auto names = names_in(dir);

  SpawnOptions o;
  o.argv = {tavrin::testing::agent_path(),
            "download",
            "--url",
            (*server)->url("/pkg.tar"),
            "--output",
            dest,
            "--sha256",
            tavrin::base::sha256_hex(data)};
  o.set_env = home_tree_.env();
  o.set_env.emplace_back("SSL_CERT_FILE", ca->ca_file);
  o.unset_env = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",     "https_proxy",
                 "NO_PROXY",   "no_proxy",   "TAVRIN_PROXY_URL"};
  RunOutput r = tavrin::testing::run_to_end(o);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_TRUE(r.err.starts_with("file download failed: ")) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dest), "the previous package");
  // Beside it only the download's own resume state, which a later run
  // continues from once there is room.
  auto after = names_in(dir);
  for (const char* side : {"pkg.tar.download", "pkg.tar.download.json", "pkg.tar.download.lock"})
    after.erase(side);
  EXPECT_EQ(after, names);
}

}  // namespace
