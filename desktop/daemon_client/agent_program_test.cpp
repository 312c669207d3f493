/*
 * Checks the helper search, the daemon's paths and endpoint record, the spawning of a daemon, and
 * the identity and readiness rules of TaskStore. Each test has its own TempApp, whose root acts as
 * the resource directory, so the files laid down there decide what the code finds. The spawn tests
 * use a small shell script or a file that cannot be run in place of a real daemon. Later steps of
 * a test build on files and values left by earlier ones, so their order matters.
 */
#include "desktop/daemon_client/agent_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/daemon_client/task_store.h"
#include "testing/desktop/temp_app.h"

namespace tavrin::daemon_client {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempApp;
using testing::write_text;

// Candidates are added from the lowest priority to the highest. The earlier ones stay in place, so
// each check shows the new file winning over them.
TEST(AgentProgram, SearchOrderOfHelperExecutable) {
  TempApp t;
  const fs::path res = t.root();
  // The directory of the test program is searched too, so this check needs it to hold no agent.
  EXPECT_EQ(helper_executable(t.app()).error().message(),
            "应用运行组件不可用，请重新下载 Tavrin。");

  fs::create_directories(res / "tavrin-agent");  // a directory does not count
  write_text(res / "binaries" / "tavrin-agent-x86_64-apple-darwin", "x");
  EXPECT_EQ(*helper_executable(t.app()),
            (res / "binaries" / "tavrin-agent-x86_64-apple-darwin").string());
  write_text(res / "tavrin-agent-aarch64-apple-darwin", "x");
  EXPECT_EQ(*helper_executable(t.app()), (res / "tavrin-agent-aarch64-apple-darwin").string());
  // The plain name in "binaries" beats a suffixed name directly in the root: the name counts
  // before the directory.
  write_text(res / "binaries" / "tavrin-agent", "x");
  EXPECT_EQ(*helper_executable(t.app()), (res / "binaries" / "tavrin-agent").string());
  // The directory has to go before a link can take its name. The link then shows that links are
  // followed and that the root comes before "binaries".
  fs::remove(res / "tavrin-agent");
  fs::create_symlink(res / "binaries" / "tavrin-agent", res / "tavrin-agent");
  EXPECT_EQ(*helper_executable(t.app()), (res / "tavrin-agent").string());
}

TEST(AgentProgram, PathsComeFromTheDataDirectoryAlone) {
  TempApp t;
  auto paths = task_daemon_paths(t.app());
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->state_dir, t.data() / "task-daemon");
  EXPECT_EQ(paths->endpoint, (t.data() / "task-daemon" / "tasks.sock").string());
  // Records a different endpoint on purpose, to show that task_daemon_paths does not take its
  // answer from endpoint.json.
  ASSERT_TRUE(persist_daemon_endpoint(paths->state_dir, "/elsewhere.sock", 42).has_value());
  EXPECT_EQ(task_daemon_paths(t.app())->endpoint, paths->endpoint);

  desktop_shell::AppDirs dirs;
  desktop_shell::App no_data(std::move(dirs));
  EXPECT_TRUE(
      task_daemon_paths(no_data).error().message().starts_with("无法确定 Tavrin 数据目录："));
}

TEST(AgentProgram, EndpointRecord) {
  TempApp t;
  const fs::path dir = t.data() / "task-daemon";
  // A half-written temporary file left by an earlier attempt must be replaced, neither appended to
  // nor kept.
  write_text(dir / "endpoint.json.tmp", "half");
  ASSERT_TRUE(persist_daemon_endpoint(dir, "/s/tasks.sock", 4321).has_value());
  // The exact text pins the field order, the two-space indent and the lack of a final newline.
  EXPECT_EQ(read_text(dir / "endpoint.json"),
            "{\n  \"version\": 4,\n  \"appVersion\": \"0.2.152\",\n  \"endpoint\": "
            "\"/s/tasks.sock\",\n  \"pid\": 4321\n}");
  EXPECT_FALSE(fs::exists(dir / "endpoint.json.tmp"));
  auto back = read_daemon_endpoint(dir);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pid, 4321u);

  // An unknown field is ignored and a missing appVersion reads as empty, but the record further
  // down is refused because pid is required.
  write_text(dir / "endpoint.json", R"({"version":4,"endpoint":"e","pid":7,"extra":1})");
  ASSERT_TRUE(read_daemon_endpoint(dir).has_value());
  EXPECT_EQ(read_daemon_endpoint(dir)->appVersion, "");
  write_text(dir / "endpoint.json", R"({"version":4,"endpoint":"e"})");
  EXPECT_FALSE(read_daemon_endpoint(dir).has_value());
}

TEST(AgentProgram, SpawnAppendsToTheLogAndRotatesPastEightMiB) {
  TempApp t;
  const fs::path dir = t.data() / "task-daemon";
  // A stand-in program that prints its arguments.
  write_text(t.root() / "tavrin-agent", "#!/bin/sh\necho \"$@\"\n");
  // The script is run directly, so its owner needs execute permission.
  fs::permissions(t.root() / "tavrin-agent", fs::perms::owner_all);

  struct Case {
    const char* name;
    std::uintmax_t size;
    bool rotated;
  };
  // The cap is 8 * 1024 * 1024 = 8388608 bytes and the comparison is strict, so one byte more is
  // the smallest size that rotates.
  const Case cases[] = {{"at the cap", 8388608, false}, {"over the cap", 8388609, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir);
    // This older file shows what happened: it still reads "old" without a rotation and is replaced
    // by the large log with one.
    write_text(dir / "daemon.log.1", "old");
    write_text(dir / "daemon.log", std::string(c.size, 'x'));
    auto child = spawn_task_daemon(t.app(), "/e.sock", dir);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // The script must have ended before the log is read, or its line might not be there yet.
    ASSERT_TRUE(child->wait().has_value());
    const std::string line =
        "daemon --endpoint /e.sock --state-dir " + dir.string() + " --version 0.2.152\n";
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir / "daemon.log.1"), c.size);
      EXPECT_EQ(read_text(dir / "daemon.log"), line);
    } else {
      EXPECT_EQ(read_text(dir / "daemon.log.1"), "old");
      EXPECT_EQ(fs::file_size(dir / "daemon.log"), c.size + line.size());
    }
    // Clears the files for the next case. After the last one it also makes the spawn below create
    // the directory itself, so that the mode check sees the code's 0700.
    fs::remove_all(dir);
  }
  struct stat st {};
  ASSERT_TRUE(spawn_task_daemon(t.app(), "/e.sock", dir).has_value());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AgentProgram, SpawnFailureNamesWhatItTried) {
  TempApp t;
  // The search accepts any regular file, so this one is found and the failure comes from the
  // spawn, whose message must name the helper.
  write_text(t.root() / "tavrin-agent", "not a program");  // not executable
  const fs::path dir = t.data() / "task-daemon";
  auto child = spawn_task_daemon(t.app(), "/e.sock", dir);
  ASSERT_FALSE(child.has_value());
  const std::string& m = child.error().message();
  EXPECT_TRUE(m.starts_with("后台任务服务启动失败：")) << m;
  EXPECT_NE(m.find("; helper=" + (t.root() / "tavrin-agent").string() +
                   "; endpoint=/e.sock; stateDir=" + dir.string() +
                   "; logPath=" + (dir / "daemon.log").string()),
            std::string::npos)
      << m;
}

TEST(TaskStore, IdentityAndCache) {
  TempApp t;
  write_text(t.root() / "binaries" / "tavrin-agent", "x");
  fs::create_symlink(t.root() / "binaries" / "tavrin-agent", t.root() / "link-agent");
  DaemonResponse info;
  info.ok = true;
  // With neither a start time nor an executable the identity falls back to "legacy:".
  EXPECT_EQ(daemon_identity(info), "legacy:");
  info.version = "0.2.152";
  EXPECT_FALSE(task_daemon_identity_matches(t.app(), info));  // no executable
  // The path goes through a link to the helper, so a match shows that the comparison is not one of
  // plain path text.
  info.executable = (t.root() / "link-agent").string();
  EXPECT_TRUE(task_daemon_identity_matches(t.app(), info));
  info.version = "0.0.1";
  EXPECT_FALSE(task_daemon_identity_matches(t.app(), info));
  // The version is put right again so that only the executable's path can cause the next mismatch.
  info.version = "0.2.152";
  info.executable = (t.root() / "other" / "tavrin-agent").string();
  EXPECT_FALSE(task_daemon_identity_matches(t.app(), info));
  info.startedAt = "2026-01-01T00:00:00Z";
  EXPECT_EQ(daemon_identity(info), "2026-01-01T00:00:00Z:" + *info.executable);

  TaskStore store;
  EXPECT_FALSE(task_daemon_cached_ready(store, "/a"));
  store.readiness = DaemonReadiness{"/a", "id"};
  EXPECT_TRUE(task_daemon_cached_ready(store, "/a"));
  EXPECT_FALSE(task_daemon_cached_ready(store, "/b"));
  // Clearing for another endpoint must leave the entry for "/a" alone.
  task_daemon_cache_clear(store, "/b");
  EXPECT_TRUE(store.readiness.has_value());

  base::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "exit 0"};
  // A child that has already ended is stored as the store's own daemon. The readiness entry still
  // names "/a", so the exit alone makes the next answer false.
  store.daemon_child = std::move(*base::spawn(o));
  ASSERT_TRUE(store.daemon_child->wait().has_value());
  EXPECT_FALSE(task_daemon_cached_ready(store, "/a"));  // own daemon has exited
  task_daemon_cache_clear(store, "/a");
  EXPECT_FALSE(store.readiness.has_value());
}

}  // namespace
}  // namespace tavrin::daemon_client
