// API configuration scripts in transactions: real /bin/sh runs of small
// scripts against files in a private temp tree (TMPDIR points there too),
// rollback from hand-written journals, and the refusals.

#include "desktop/agent_environment/api_config_script.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "desktop/agent_environment/api_config_transaction.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/platform/proc.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::agent_environment {
namespace {

namespace fs = std::filesystem;
namespace tx = api_config_transaction;
using nlohmann::json;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class ApiConfigScript : public ::testing::Test {
 protected:
  ApiConfigScript() : tmp_(fs::path(home_.root()) / "tmp"), files_(fs::path(home_.root()) / "f") {
    fs::create_directories(tmp_);
    fs::create_directories(files_);
    home_.apply();
    env_.set("TMPDIR", tmp_.string());
  }

  // What the daemon answers about a dead run's routing transaction; a run
  // that never ended with success only has its token released.
  tx::AskRouting ask() {
    return [this](const tx::RoutingRecord& r) {
      asked_.push_back(r.token + " " + r.agent_id + " " + r.revision +
                       (r.succeeded ? "" : " released"));
      return r.succeeded ? settled_ : tx::Settled::kNotCommitted;
    };
  }
  base::Result<nlohmann::ordered_json> run(const std::string& script, json parameters = nullptr) {
    ApiConfigScriptOptions options;
    options.ask = ask();
    options.limit_seconds = limit_seconds_;
    return execute_api_config_script({script, "shell", std::move(parameters)}, options);
  }
  // Journals live in the user's own data directory, never in a shared one.
  fs::path parent() const {
    return fs::path(home_.data_home()) / "com.maldrix.tavrin" / tx::kParentName;
  }
  std::string file(const std::string& name) const { return (files_ / name).string(); }
  // Open transactions (what a recovery set aside is not one).
  std::size_t transactions(std::string_view suffix = "") const {
    if (!fs::exists(parent())) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(parent())) {
      const std::string name = e.path().filename().string();
      if (suffix.empty() ? tx::valid_transaction_id(name) : name.ends_with(suffix)) ++n;
    }
    return n;
  }
  // The open transaction's directory after a successful run.
  fs::path dir_of(const nlohmann::ordered_json& answer) const {
    return parent() / answer.at("transactionId").get<std::string>();
  }

  testing::TempHome home_;
  testing::ScopedEnv env_;
  fs::path tmp_, files_;
  // What the daemon answers about a dead run's routing transaction.
  tx::Settled settled_ = tx::Settled::kNotCommitted;
  std::vector<std::string> asked_;
  std::uint64_t limit_seconds_ = kScriptSeconds;
};

std::vector<std::string> notices_of(const nlohmann::ordered_json& answer) {
  std::vector<std::string> out;
  if (answer.contains("notices"))
    for (const auto& n : answer["notices"]) out.push_back(n.get<std::string>());
  return out;
}

// The files beside `path` that a rollback left as the user's copy of what
// was there before ("<name>.backup-<nanoseconds>").
std::vector<std::string> kept_backups(const std::string& path) {
  std::vector<std::string> out;
  const fs::path p(path);
  if (!fs::is_directory(p.parent_path())) return out;
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    if (e.path().filename().string().starts_with(p.filename().string() + ".backup-"))
      out.push_back(testing::slurp(e.path().string()));
  }
  return out;
}

// What the user is told of a file a recovery put back that it could tell
// from an edit only by what the run's script left in it or by when it
// last changed: the file and where what it held is kept.
std::string put_back_notice(const std::string& path, const std::string& copy) {
  return "配置文件在中断后已回滚：" + path + "，回滚前的内容保留在：" + copy;
}

// The paths of those copies.
std::vector<std::string> kept_copies(const std::string& path) {
  std::vector<std::string> out;
  const fs::path p(path);
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    if (e.path().filename().string().starts_with(p.filename().string() + ".backup-"))
      out.push_back(e.path().string());
  }
  return out;
}

// When `path` last changed (its status change time).
std::optional<std::chrono::system_clock::time_point> change_time(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// Writes past `bytes` fail in this process (EFBIG), as on a disk that
// cannot take the file, until the object goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = nullptr;
};

// A settings file much larger than what the disk can still take.
std::string large_settings() {
  std::string out = "{\n";
  for (int i = 0; i < 3000; ++i) out += "  \"key" + std::to_string(i) + "\": \"value value value\",\n";
  return out + "  \"end\": true\n}\n";
}

// The desktop's side run by a helper process that a test kills: once while
// the script runs, once while the transaction is open. The next transaction
// this process starts rolls a dead holder's journal back, with the same
// checks as any rollback; a live holder's is left alone.
class ApiConfigScriptCrash : public ApiConfigScript {
 protected:
  // The helper running `script`; its answer goes to answer_.
  // With `limit_seconds`, the script's time limit is that.
  base::Child start_helper(const std::string& script, bool routed = false,
                           std::uint64_t limit_seconds = 0) {
    testing::put_file(file("script.sh"), script);
    base::SpawnOptions o;
    o.argv = {TAVRIN_SCRIPT_HELPER, file("script.sh"), answer_};
    if (routed) o.argv.push_back("tok1 codex rev1");
    if (limit_seconds > 0) o.set_env = {{"TAVRIN_SCRIPT_LIMIT", std::to_string(limit_seconds)}};
    o.in = base::Stdio::null();
    auto c = base::spawn(o);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  static void kill_hard(base::Child& helper) {
    ASSERT_TRUE(helper.signal(SIGKILL));
    auto ended = helper.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);
  }
  void expect_restored(const std::string& a, const std::string& b) {
    EXPECT_EQ(testing::slurp(a), "old");
    EXPECT_EQ(mode_of(a), 0640u);
    EXPECT_FALSE(fs::exists(b));
  }

  const std::string answer_ = file("answer");
};

TEST_F(ApiConfigScriptCrash, DesktopKilledWhileTheScriptRuns) {
  const std::string a = file("a.json"), b = file("b.json");
  testing::put_file(a, "old");
  ::chmod(a.c_str(), 0640);
  base::Child helper =
      start_helper("printf new | tavrin_write_config " + a +
                   "\nprintf made | tavrin_write_config " + b + "\necho $$ > " + file("ready") +
                   "\nwhile [ ! -e " + file("go") + " ]; do sleep 0.05; done\n");
  ASSERT_EVENTUALLY(!testing::slurp(file("ready")).empty());
  kill_hard(helper);
  // The script outlives the desktop (a session of its own) and ends.
  const pid_t script = static_cast<pid_t>(std::stol(testing::slurp(file("ready"))));
  testing::put_file(file("go"), "");
  ASSERT_EVENTUALLY(!platform::process_alive(script));
  EXPECT_EQ(testing::slurp(a), "new");
  EXPECT_EQ(testing::slurp(b), "made");
  EXPECT_FALSE(fs::exists(answer_));
  ASSERT_EQ(transactions(), 1u);

  auto next = run("true");
  ASSERT_TRUE(next) << next.error().message();
  expect_restored(a, b);
  EXPECT_EQ(transactions(), 1u);  // only the new one
  ASSERT_TRUE(finish_api_config_script((*next)["transactionId"].get<std::string>(), true));
  EXPECT_EQ(transactions(), 0u);
}

// A desktop killed while its script runs leaves the daemon holding the
// Agent's routing token: the next start settles the run without waiting
// for an apply. It ends the script, undoes its writes and releases the
// token, so the next prepare is not refused.
TEST_F(ApiConfigScriptCrash, DeadRunIsSettledAndItsRoutingTokenReleased) {
  const std::string a = file("a.toml"), b = file("b.toml");
  testing::put_file(a, "old");
  ::chmod(a.c_str(), 0640);
  base::Child helper = start_helper(
      "printf new | tavrin_write_config " + a + "\necho $$ > " + file("ready") +
          "\nwhile [ ! -e " + file("go") + " ]; do sleep 0.05; done\nprintf made | "
          "tavrin_write_config " + b + "\n",
      true);
  ASSERT_EVENTUALLY(!testing::slurp(file("ready")).empty());
  kill_hard(helper);
  const pid_t script = static_cast<pid_t>(std::stol(testing::slurp(file("ready"))));

  EXPECT_TRUE(tx::recover_abandoned(ask()).empty());
  EXPECT_FALSE(platform::process_alive(script));
  testing::put_file(file("go"), "");  // a script still running would write b now
  expect_restored(a, b);
  EXPECT_EQ(asked_, std::vector<std::string>{"tok1 codex rev1 released"});
  EXPECT_EQ(transactions(), 0u);
  // Settled once: a later start asks nothing.
  EXPECT_TRUE(tx::recover_abandoned(ask()).empty());
  EXPECT_EQ(asked_.size(), 1u);
}

// The user edits a file while the dead desktop's script still runs: the
// recovery that ends the script does not take the file as it finds it for
// what the run left, and keeps the user's edit.
TEST_F(ApiConfigScriptCrash, UsersEditAfterTheCrashIsNotTakenForTheRunsOwn) {
  const std::string conf = file("config.toml");
  testing::put_file(conf, "model = \"old\"\n");
  base::Child helper = start_helper("printf 'model = \"new\"\\n' | tavrin_write_config " + conf +
                                    "\necho $$ > " + file("ready") + "\nwhile [ ! -e " +
                                    file("go") + " ]; do sleep 0.05; done\n");
  ASSERT_EVENTUALLY(!testing::slurp(file("ready")).empty());
  kill_hard(helper);
  ASSERT_EQ(testing::slurp(conf), "model = \"new\"\n");
  testing::put_file(conf, "model = \"new\"\n[mcp_servers.mine]\n");

  auto next = run("true");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(testing::slurp(conf), "model = \"new\"\n[mcp_servers.mine]\n");
  EXPECT_EQ(notices_of(*next), std::vector<std::string>{std::string(tx::kLeftAsEdited) + conf});
  EXPECT_EQ(kept_backups(conf), std::vector<std::string>{"model = \"old\"\n"});
  ASSERT_TRUE(finish_api_config_script((*next)["transactionId"].get<std::string>(), true));
}

// The user edits two files while a dead desktop's script still runs: one
// the script wrote whole, one it changed in place. The recovery that ends
// the script cannot tell the user's bytes in the second from the script's
// (what the script left includes them), so it puts the file back as
// before the run but keeps what it held beside it; the first is left as
// the user made it, what was there before beside it. Each is told.
TEST_F(ApiConfigScriptCrash, UsersEditsBesideAScriptLeftRunningAreKept) {
  const std::string conf = file("config.toml"), settings = file("settings.json");
  testing::put_file(conf, "model = \"old\"\n");
  testing::put_file(settings, "{\"model\":\"old\"}\n");
  ::chmod(settings.c_str(), 0640);
  base::Child helper = start_helper(
      "printf 'model = \"new\"\\n' | tavrin_write_config " + conf + "\ntavrin_backup_config " +
      settings + "\nsed -i 's/old/new/' " + settings + "\necho $$ > " + file("ready") +
      "\nwhile [ ! -e " + file("go") + " ]; do sleep 0.05; done\n");
  ASSERT_EVENTUALLY(!testing::slurp(file("ready")).empty());
  kill_hard(helper);
  ASSERT_EQ(testing::slurp(settings), "{\"model\":\"new\"}\n");
  const std::string users_conf = "model = \"new\"\n[mcp_servers.mine]\n";
  const std::string users_settings = "{\"model\":\"mine\",\"theme\":\"dark\"}\n";
  testing::put_file(conf, users_conf);
  testing::put_file(settings, users_settings);

  auto next = run("true");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(testing::slurp(conf), users_conf);
  EXPECT_EQ(kept_backups(conf), std::vector<std::string>{"model = \"old\"\n"});
  EXPECT_EQ(testing::slurp(settings), "{\"model\":\"old\"}\n");
  EXPECT_EQ(mode_of(settings), 0640u);
  const auto kept = kept_copies(settings);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::slurp(kept[0]), users_settings);
  EXPECT_EQ(notices_of(*next), (std::vector<std::string>{std::string(tx::kLeftAsEdited) + conf,
                                                         put_back_notice(settings, kept[0])}));
  ASSERT_TRUE(finish_api_config_script((*next)["transactionId"].get<std::string>(), true));
}

// A dead desktop's script is the run's only for the time limit it had,
// counted from its start: an edit the user makes after that, while the
// script still runs, is the user's, as a file written whole would be:
// left as it is, what was there before kept beside it, and told.
TEST_F(ApiConfigScriptCrash, AnEditPastTheScriptsTimeLimitIsTheUsers) {
  const std::string settings = file("settings.json");
  testing::put_file(settings, "{\"model\":\"old\"}\n");
  // The script ends its desktop first thing (the parent of the prelude's
  // own shell), long before the desktop would stop it at its limit.
  constexpr std::uint64_t kLimit = 3;
  base::Child helper = start_helper(
      "kill -KILL \"$(cut -d ' ' -f 4 /proc/$PPID/stat)\"\ntavrin_backup_config " + settings +
          "\nsed -i 's/old/new/' " + settings + "\necho $$ > " + file("ready") +
          "\nwhile [ ! -e " + file("go") + " ]; do sleep 0.05; done\n",
      false, kLimit);
  ASSERT_EVENTUALLY(!testing::slurp(file("ready")).empty());
  kill_hard(helper);
  const pid_t script = static_cast<pid_t>(std::stol(testing::slurp(file("ready"))));
  // The user's edit, made again until it lands past the script's limit
  // counted from its start (before it noted it was ready), and the moment
  // a stop takes to settle.
  const std::string users = "{\"model\":\"mine\"}\n";
  const auto started = change_time(file("ready"));
  ASSERT_TRUE(started);
  ASSERT_EVENTUALLY((testing::put_file(settings, users),
                     change_time(settings) >
                         *started + std::chrono::seconds(kLimit) + std::chrono::seconds(1)));
  ASSERT_TRUE(platform::process_alive(script));

  EXPECT_EQ(tx::recover_abandoned(ask()),
            std::vector<std::string>{std::string(tx::kLeftAsEdited) + settings});
  EXPECT_FALSE(platform::process_alive(script));
  EXPECT_EQ(testing::slurp(settings), users);
  EXPECT_EQ(kept_backups(settings), std::vector<std::string>{"{\"model\":\"old\"}\n"});
  EXPECT_EQ(transactions(), 0u);
}

// A script may change a file in place once it has backed it up (a shell
// rc it appends to): after a crash that file is rolled back with the
// others, not taken for the user's edit, also when the script outlived the
// desktop and ended alone. Then only what the script left tells the
// recovery that the file is the run's, so what it held is kept beside it,
// and told.
TEST_F(ApiConfigScriptCrash, FileChangedInPlaceIsRolledBackWithTheOthers) {
  const std::string rc = file("bashrc"), conf = file("config.toml"), go = file("go");
  for (bool script_outlives : {false, true}) {
    SCOPED_TRACE(script_outlives ? "the script ends after the desktop died" : "after success");
    fs::remove(answer_);
    fs::remove(go);
    testing::put_file(rc, "export A=1\n");
    ::chmod(rc.c_str(), 0640);
    testing::put_file(conf, "old");
    if (!script_outlives) testing::put_file(go, "");
    base::Child helper = start_helper(
        "tavrin_backup_config " + rc + "\nprintf 'export B=2\\n' >> " + rc + "\necho > " +
        file("mid") + "\nwhile [ ! -e " + go + " ]; do sleep 0.02; done\nprintf new | "
        "tavrin_write_config " + conf + "\necho > " + file("end") + "\n");
    if (script_outlives) {
      ASSERT_EVENTUALLY(fs::exists(file("mid")));
      kill_hard(helper);
      testing::put_file(go, "");
      ASSERT_EVENTUALLY(fs::exists(file("end")));
      // Its last commands (the end of the shell) may still be running.
      ASSERT_EVENTUALLY(testing::slurp(conf) == "new");
    } else {
      ASSERT_EVENTUALLY(fs::exists(answer_));
      kill_hard(helper);
    }
    ASSERT_EQ(testing::slurp(rc), "export A=1\nexport B=2\n");

    const auto told = tx::recover_abandoned(ask());
    EXPECT_EQ(testing::slurp(rc), "export A=1\n");
    EXPECT_EQ(mode_of(rc), 0640u);
    EXPECT_EQ(testing::slurp(conf), "old");
    const auto kept = kept_copies(rc);
    if (script_outlives) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(testing::slurp(kept[0]), "export A=1\nexport B=2\n");
      EXPECT_EQ(told, std::vector<std::string>{put_back_notice(rc, kept[0])});
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(told.empty());
    }
    EXPECT_EQ(transactions(), 0u);
    for (const auto& k : kept) fs::remove(k);
    fs::remove(file("mid"));
    fs::remove(file("end"));
  }
}

// A file the run backed up is the run's own for every change its script
// made while it lived, whatever ends the script: the recovery ending a dead
// desktop's script mid-change (one that ends on the terminate signal, one
// that ignores it, one with an EXIT trap of its own), a script with its
// own EXIT trap that ends by itself after the desktop died, one that a
// terminate signal from elsewhere (the system's shutdown) ends then, and
// one a logout ends (the terminate signal and right behind it the hang-up
// signal to every process of the user's session). Both
// files are put back. The run holds the one changed in place only by what
// its script left there or by when it last changed, which an edit of the
// user's while the script lived would share: what it held is kept beside
// it, and told.
TEST_F(ApiConfigScriptCrash, ChangeInPlaceIsTheRunsHoweverTheScriptEnds) {
  const std::string rc = file("bashrc"), conf = file("config.toml"), go = file("go");
  enum class Ends { kByTheRecovery, kByItself, kByATerminateSignal, kByALogout };
  struct Case {
    const char* name;
    std::string head;  // the script's first lines
    Ends ends;         // after the desktop died
  } cases[] = {
      {"ended by the recovery", "", Ends::kByTheRecovery},
      {"ignores the terminate signal", "trap '' TERM\n", Ends::kByTheRecovery},
      {"an EXIT trap of its own", "trap 'rm -f " + file("scratch") + "' EXIT\n",
       Ends::kByTheRecovery},
      {"an EXIT trap of its own, ends by itself", "trap 'rm -f " + file("scratch") + "' EXIT\n",
       Ends::kByItself},
      {"ended by a terminate signal from elsewhere", "", Ends::kByATerminateSignal},
      {"ended by a logout", "", Ends::kByALogout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : {answer_, go, file("ready"), file("end")}) fs::remove(f);
    testing::put_file(rc, "export A=1\n");
    ::chmod(rc.c_str(), 0640);
    testing::put_file(conf, "old");
    base::Child helper = start_helper(
        c.head + "printf new | tavrin_write_config " + conf + "\ntavrin_backup_config " + rc +
        "\nsed -i 's/A=1/A=2/' " + rc + "\necho $$ > " + file("ready") + "\nwhile [ ! -e " + go +
        " ]; do sleep 0.05; done\necho > " + file("end") + "\n");
    ASSERT_EVENTUALLY(!testing::slurp(file("ready")).empty());
    kill_hard(helper);
    const pid_t script = static_cast<pid_t>(std::stol(testing::slurp(file("ready"))));
    auto session = platform::process_session(script);
    ASSERT_TRUE(session) << session.error().message();
    if (c.ends == Ends::kByItself) testing::put_file(go, "");
    if (c.ends == Ends::kByATerminateSignal || c.ends == Ends::kByALogout) {
      ASSERT_EQ(::kill(-*session, SIGTERM), 0);
    }
    if (c.ends == Ends::kByALogout) {
      ASSERT_EQ(::kill(-*session, SIGHUP), 0);
    }
    if (c.ends != Ends::kByTheRecovery) {
      ASSERT_EVENTUALLY(!platform::process_alive(*session));
    }
    ASSERT_EQ(testing::slurp(rc), "export A=2\n");

    const auto told = tx::recover_abandoned(ask());
    EXPECT_FALSE(platform::process_alive(script));
    EXPECT_EQ(testing::slurp(rc), "export A=1\n");
    EXPECT_EQ(mode_of(rc), 0640u);
    EXPECT_EQ(testing::slurp(conf), "old");
    const auto kept = kept_copies(rc);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(testing::slurp(kept[0]), "export A=2\n");
    EXPECT_EQ(told, std::vector<std::string>{put_back_notice(rc, kept[0])});
    EXPECT_TRUE(kept_backups(conf).empty());
    EXPECT_EQ(transactions(), 0u);
    fs::remove(kept[0]);
    if (platform::process_alive(script)) ::kill(script, SIGKILL);
  }
}

// A recovery that ends a dead desktop's script in the middle of a write
// (its temporary file made and being filled) leaves nothing beside the
// file: the temporary file is named in the run's records before it exists.
TEST_F(ApiConfigScriptCrash, ScriptEndedMidWriteLeavesNothingBesideTheFile) {
  const std::string conf = file("config.toml"), bin = file("bin"), ready = file("ready");
  testing::put_file(conf, "old");
  fs::create_directories(bin);
  // Stand-ins that do their work and then hang, as a slow disk would.
  for (const char* name : {"mktemp", "cat"}) {
    auto real = base::look_path(name);
    ASSERT_TRUE(real) << real.error().message();
    const std::string stand_in = bin + "/" + name;
    testing::put_file(stand_in, "#!/bin/sh\n" + *real + " \"$@\" || exit\necho > " + ready +
                                    "\nwhile :; do sleep 0.05; done\n");
    ::chmod(stand_in.c_str(), 0755);
  }
  base::Child helper =
      start_helper("PATH=" + bin + ":$PATH\nprintf new | tavrin_write_config " + conf + "\n");
  ASSERT_EVENTUALLY(fs::exists(ready));
  kill_hard(helper);

  EXPECT_EQ(tx::recover_abandoned(ask()), std::vector<std::string>{});
  EXPECT_EQ(testing::slurp(conf), "old");
  for (const auto& e : fs::directory_iterator(files_))
    EXPECT_EQ(e.path().filename().string().find(".tavrin-"), std::string::npos) << e.path();
  EXPECT_EQ(transactions(), 0u);
}

// A lasting program the script started in a session of its own (an
// Agent's background server) is not the run's: the recovery after a crash
// ends nothing of it, though it holds whatever the script held.
TEST_F(ApiConfigScriptCrash, ALastingProgramTheScriptStartedOutlivesTheRun) {
  const std::string conf = file("config.toml");
  testing::put_file(conf, "old");
  base::Child helper = start_helper("printf new | tavrin_write_config " + conf +
                                    "\nsetsid sleep 60 </dev/null >/dev/null 2>&1 &\necho $! > " +
                                    file("server") + "\n");
  ASSERT_EVENTUALLY(fs::exists(answer_));
  kill_hard(helper);
  const pid_t server = static_cast<pid_t>(std::stol(testing::slurp(file("server"))));
  ASSERT_TRUE(platform::process_alive(server));

  EXPECT_EQ(tx::recover_abandoned(ask()), std::vector<std::string>{});
  EXPECT_EQ(testing::slurp(conf), "old");
  EXPECT_EQ(transactions(), 0u);
  EXPECT_TRUE(platform::process_alive(server));
  ::kill(server, SIGKILL);
}

// A recovery of a file the run wrote twice that was cut after it had put
// some of the file's states back: the next one finishes it without taking
// the half-way state for the user's edit, and keeps no stray copy.
TEST_F(ApiConfigScriptCrash, CutRecoveryOfAFileWrittenTwiceIsFinished) {
  const std::string a = file("a.yaml");
  for (const char* cut_at : {"mid", "old"}) {  // what the cut recovery had put back
    SCOPED_TRACE(cut_at);
    fs::remove(answer_);
    testing::put_file(a, "old");
    ::chmod(a.c_str(), 0640);
    base::Child helper = start_helper("printf mid | tavrin_write_config " + a +
                                      "\nprintf new | tavrin_write_config " + a + "\n");
    ASSERT_EVENTUALLY(fs::exists(answer_));
    kill_hard(helper);
    testing::put_file(a, cut_at);

    EXPECT_TRUE(tx::recover_abandoned(ask()).empty());
    EXPECT_EQ(testing::slurp(a), "old");
    EXPECT_TRUE(kept_backups(a).empty());
    EXPECT_EQ(transactions(), 0u);
  }
}

TEST_F(ApiConfigScriptCrash, LeftoversThatAreNotOwnRealDirectoriesAreNotReplayed) {
  ASSERT_TRUE(tx::begin("1-9"));
  ASSERT_TRUE(tx::finish("1-9", true));
  testing::put_file(file("victim"), "keep");
  const fs::path elsewhere = fs::path(home_.root()) / "elsewhere" / "9-9";
  testing::put_file((elsewhere / "journal").string(),
                    base::base64_encode(file("victim")) + "\t0\n");
  fs::create_directory_symlink(elsewhere, parent() / "9-9");
  if (::geteuid() == 0) {
    fs::create_directories(parent() / "8-8");
    testing::put_file((parent() / "8-8" / "journal").string(),
                      base::base64_encode(file("victim")) + "\t0\n");
    ASSERT_EQ(::chown((parent() / "8-8").c_str(), 65534, 65534), 0);
  }
  auto next = run("true");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(testing::slurp(file("victim")), "keep");
  EXPECT_TRUE(fs::exists(elsewhere / "journal"));
  EXPECT_TRUE(fs::is_symlink(parent() / "9-9"));
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(parent() / "8-8" / "journal"));
  }
  ASSERT_TRUE(finish_api_config_script((*next)["transactionId"].get<std::string>(), true));
}

TEST_F(ApiConfigScriptCrash, DesktopKilledWithTheTransactionOpen) {
  const std::string a = file("a.json"), b = file("b.json");
  testing::put_file(a, "old");
  ::chmod(a.c_str(), 0640);
  base::Child helper = start_helper("printf new | tavrin_write_config " + a +
                                    "\nprintf made | tavrin_write_config " + b + "\n");
  ASSERT_EVENTUALLY(fs::exists(answer_));
  ASSERT_NE(testing::slurp(answer_).find("\"transactionId\""), std::string::npos)
      << testing::slurp(answer_);

  // Its holder still runs: the open transaction is not touched.
  auto beside = run("true");
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(testing::slurp(a), "new");
  EXPECT_EQ(transactions(), 2u);
  ASSERT_TRUE(finish_api_config_script((*beside)["transactionId"].get<std::string>(), true));

  kill_hard(helper);
  auto next = run("true");
  ASSERT_TRUE(next) << next.error().message();
  expect_restored(a, b);
  EXPECT_EQ(transactions(), 1u);
  ASSERT_TRUE(finish_api_config_script((*next)["transactionId"].get<std::string>(), true));
}

// The desktop is killed at each step of a transaction that writes a and b,
// the user may edit a file afterwards, and the next run recovers: each file
// ends as it was before, as the transaction left it, or as the user made
// it, and nothing of the dead run goes on changing files.
TEST_F(ApiConfigScriptCrash, KilledAtEveryStepLeavesBeforeAfterOrTheUsersEdit) {
  const std::string a = file("a.toml"), b = file("b.toml");
  enum class Kill { kBeforeWrites, kMidScript, kMidScriptThenScriptEnds, kAfterSuccess };
  struct Case {
    const char* name;
    Kill kill;
    tx::Settled daemon;        // the routing transaction, asked about after success
    const char* user_edits;    // "" or the file the user changes after the kill
    const char* want_a;
    const char* want_b;        // "" for no file
    bool told;                 // the user hears that an edited file was left
  } cases[] = {
      {"before the script changed anything", Kill::kBeforeWrites, tx::Settled::kNotCommitted, "",
       "oldA", "", false},
      {"mid-script, the script still running", Kill::kMidScript, tx::Settled::kNotCommitted, "",
       "oldA", "", false},
      {"mid-script, the script ended alone, a edited", Kill::kMidScriptThenScriptEnds,
       tx::Settled::kNotCommitted, "a", "userA", "", true},
      {"after success, no commit, b edited", Kill::kAfterSuccess, tx::Settled::kNotCommitted, "b",
       "oldA", "userB", true},
      {"after success, no commit, untouched", Kill::kAfterSuccess, tx::Settled::kNotCommitted, "",
       "oldA", "", false},
      {"between commit and finish, a edited", Kill::kAfterSuccess, tx::Settled::kCommitted, "a",
       "userA", "newB", false},
      {"between commit and finish", Kill::kAfterSuccess, tx::Settled::kCommitted, "", "newA",
       "newB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(files_)) fs::remove_all(e.path());
    testing::put_file(a, "oldA");
    ::chmod(a.c_str(), 0640);
    const std::string started = file("started"), mid = file("mid"), go1 = file("go1"),
                      go2 = file("go2");
    if (c.kill == Kill::kAfterSuccess) {
      testing::put_file(go1, "");
      testing::put_file(go2, "");
    }
    base::Child helper = start_helper(
        "echo $$ > " + started + "\nwhile [ ! -e " + go1 + " ]; do sleep 0.02; done\n" +
            "printf newA | tavrin_write_config " + a + "\necho > " + mid +
            "\nwhile [ ! -e " + go2 + " ]; do sleep 0.02; done\n" +
            "printf newB | tavrin_write_config " + b + "\n",
        true);
    if (c.kill == Kill::kBeforeWrites) {
      ASSERT_EVENTUALLY(!testing::slurp(started).empty());
    } else if (c.kill == Kill::kAfterSuccess) {
      ASSERT_EVENTUALLY(fs::exists(answer_));
      ASSERT_NE(testing::slurp(answer_).find("transactionId"), std::string::npos);
    } else {
      testing::put_file(go1, "");
      ASSERT_EVENTUALLY(fs::exists(mid));
    }
    kill_hard(helper);
    const pid_t script = static_cast<pid_t>(std::stol(testing::slurp(started)));
    if (c.kill == Kill::kMidScriptThenScriptEnds) {
      testing::put_file(go2, "");
      ASSERT_EVENTUALLY(!platform::process_alive(script));
      ASSERT_EQ(testing::slurp(b), "newB");
    }
    if (std::string_view(c.user_edits) == "a") testing::put_file(a, "userA");
    if (std::string_view(c.user_edits) == "b") testing::put_file(b, "userB");

    settled_ = c.daemon;
    asked_.clear();
    auto next = run("true");
    ASSERT_TRUE(next) << next.error().message();
    // Nothing of the dead run is left running to change a file later.
    EXPECT_FALSE(platform::process_alive(script));
    testing::put_file(go1, "");
    testing::put_file(go2, "");
    EXPECT_EQ(testing::slurp(a), c.want_a);
    if (*c.want_b) {
      EXPECT_EQ(testing::slurp(b), c.want_b);
    } else {
      EXPECT_FALSE(fs::exists(b));
    }
    if (std::string_view(c.want_a) == "oldA") {
      EXPECT_EQ(mode_of(a), 0640u);
    }
    if (c.kill == Kill::kAfterSuccess) {
      EXPECT_EQ(asked_, std::vector<std::string>{"tok1 codex rev1"});
    } else {
      // A run that never ended with success is undone, its token released.
      EXPECT_EQ(asked_, std::vector<std::string>{"tok1 codex rev1 released"});
    }
    const auto notices = notices_of(*next);
    if (c.told) {
      const std::string& edited = std::string_view(c.user_edits) == "a" ? a : b;
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], "配置文件在中断后已被修改，未回滚：" + edited);
      // What was there before stays beside it; b had nothing before.
      EXPECT_EQ(kept_backups(edited),
                edited == a ? std::vector<std::string>{"oldA"} : std::vector<std::string>{});
    } else {
      EXPECT_TRUE(notices.empty()) << notices[0];
    }
    EXPECT_EQ(transactions(), 1u);  // only the new one
    ASSERT_TRUE(finish_api_config_script((*next)["transactionId"].get<std::string>(), true));
    for (const auto& e : fs::directory_iterator(files_))
      EXPECT_EQ(e.path().filename().string().find(".tavrin-"), std::string::npos) << e.path();
  }
}

// A dead run whose recovery cannot write a file back (the disk is full)
// keeps the file whole, is reported once with the file and where its
// backup is kept, and is tried again at the next start, which finishes it.
TEST_F(ApiConfigScriptCrash, RecoveryThatCannotWriteIsRetriedAtTheNextStart) {
  const std::string settings = file("settings.json");
  const std::string before = large_settings();
  testing::put_file(settings, before);
  ::chmod(settings.c_str(), 0640);
  base::Child helper = start_helper("printf '{}' | tavrin_write_config " + settings + "\n");
  ASSERT_EVENTUALLY(fs::exists(answer_));
  kill_hard(helper);
  {
    FileSizeLimit full(4096);
    const auto told = tx::recover_abandoned(ask());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(std::string(tx::kRecoveryFailed) + settings + "，备份保留在："))
        << told[0];
    EXPECT_TRUE(told[0].ends_with("/0.bak")) << told[0];
    EXPECT_EQ(testing::slurp(settings).substr(0, 64), "{}");
    // Told once, not at every start while it still cannot finish.
    EXPECT_TRUE(tx::recover_abandoned(ask()).empty());
    EXPECT_EQ(testing::slurp(settings).substr(0, 64), "{}");
  }
  EXPECT_TRUE(tx::recover_abandoned(ask()).empty());
  EXPECT_EQ(testing::slurp(settings).size(), before.size());
  EXPECT_TRUE(testing::slurp(settings) == before);
  EXPECT_EQ(mode_of(settings), 0640u);
  EXPECT_EQ(transactions(), 0u);
  EXPECT_EQ(transactions(".set-aside"), 0u);
}

// A dead run's rollback that cannot put a file back is reported once and
// kept: each later start tries that file again (never the ones it already
// put back, so nothing is replayed over what later runs committed), and
// finishes it once the file can be written.
TEST_F(ApiConfigScriptCrash, RollbackThatCannotFinishIsReportedOnceAndRetried) {
  const std::string conf = file("settings.json"), y = file("y.conf");
  const std::string before = large_settings();
  testing::put_file(conf, before);
  testing::put_file(y, "oldY");
  base::Child helper = start_helper("printf newC | tavrin_write_config " + conf +
                                    "\nprintf newY | tavrin_write_config " + y + "\n");
  ASSERT_EVENTUALLY(fs::exists(answer_));
  kill_hard(helper);
  {
    FileSizeLimit full(4096);  // the large file cannot be written back
    auto second = run("printf T2 | tavrin_write_config " + y);
    ASSERT_TRUE(second) << second.error().message();
    const auto told = notices_of(*second);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(std::string(tx::kRecoveryFailed) + conf + "，备份保留在："))
        << told[0];
    ASSERT_TRUE(finish_api_config_script((*second)["transactionId"].get<std::string>(), true));
    EXPECT_EQ(testing::slurp(y), "T2");

    for (int i = 0; i < 2; ++i) {
      auto later = run("true");
      ASSERT_TRUE(later) << later.error().message();
      EXPECT_TRUE(notices_of(*later).empty());
      ASSERT_TRUE(finish_api_config_script((*later)["transactionId"].get<std::string>(), true));
      EXPECT_EQ(testing::slurp(y), "T2");
      EXPECT_TRUE(kept_backups(y).empty());
      EXPECT_EQ(testing::slurp(conf), "newC");
      EXPECT_EQ(transactions(), 1u);  // the dead run, kept for the next try
    }
  }
  EXPECT_TRUE(tx::recover_abandoned(ask()).empty());
  EXPECT_TRUE(testing::slurp(conf) == before);
  EXPECT_EQ(testing::slurp(y), "T2");
  EXPECT_EQ(transactions(), 0u);
}

// A file changed in place that a recovery is to put back only once it has
// kept what the file holds (an edit of the user's may be in it): when that
// copy cannot be made (the disk is full), the file stays as it is, told
// once with where its backup is kept, and the next start finishes it.
TEST_F(ApiConfigScriptCrash, RecoveryThatCannotKeepWhatAFileHeldLeavesItAsItIs) {
  const std::string settings = file("settings.json");
  const std::string before = large_settings();
  testing::put_file(settings, before);
  ::chmod(settings.c_str(), 0640);
  base::Child helper = start_helper("tavrin_backup_config " + settings +
                                    "\nsed -i 's/value value/value/' " + settings + "\necho $$ > " +
                                    file("ready") + "\nwhile [ ! -e " + file("go") +
                                    " ]; do sleep 0.05; done\n");
  ASSERT_EVENTUALLY(!testing::slurp(file("ready")).empty());
  kill_hard(helper);
  const std::string changed = testing::slurp(settings);
  ASSERT_NE(changed, before);
  {
    FileSizeLimit full(4096);
    const auto told = tx::recover_abandoned(ask());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(std::string(tx::kRecoveryFailed) + settings + "，备份保留在："))
        << told[0];
    EXPECT_TRUE(testing::slurp(settings) == changed);
    EXPECT_TRUE(kept_copies(settings).empty());
    EXPECT_TRUE(tx::recover_abandoned(ask()).empty());  // told once
    EXPECT_TRUE(testing::slurp(settings) == changed);
  }
  const auto told = tx::recover_abandoned(ask());
  EXPECT_TRUE(testing::slurp(settings) == before);
  EXPECT_EQ(mode_of(settings), 0640u);
  const auto kept = kept_copies(settings);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(testing::slurp(kept[0]) == changed);
  EXPECT_EQ(told, std::vector<std::string>{put_back_notice(settings, kept[0])});
  EXPECT_EQ(transactions(), 0u);
}

// A script stopped at its time limit in the middle of a write leaves no
// temporary file holding part of the new content beside the config.
TEST_F(ApiConfigScript, ScriptStoppedAtItsLimitLeavesNoTemporaryFile) {
  const std::string auth = file("auth.json");
  testing::put_file(auth, "old");
  // Long enough for the write to have begun on a loaded machine: a stop
  // between mktemp and the record of its name leaves an empty file.
  limit_seconds_ = 3;
  auto got = run("{ printf '{\"key\":\"sk-part'; sleep 20; } | tavrin_write_config " + auth);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kScriptFailed);
  EXPECT_EQ(testing::slurp(auth), "old");
  for (const auto& e : fs::directory_iterator(files_))
    EXPECT_EQ(e.path().filename(), "auth.json") << e.path();
  EXPECT_EQ(transactions(), 0u);
}

// Another user's name in the shared temporary directory cannot stop the
// configuration scripts of this one.
TEST_F(ApiConfigScript, ForeignNameInTheTemporaryDirectoryIsNotUsed) {
  testing::put_file((tmp_ / tx::kParentName).string(), "someone else's");
  auto got = run("true");
  ASSERT_TRUE(got) << got.error().message();
  const fs::path dir = dir_of(*got);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(parent()), 0700u);
  ASSERT_TRUE(finish_api_config_script((*got)["transactionId"].get<std::string>(), true));
  EXPECT_EQ(testing::slurp((tmp_ / tx::kParentName).string()), "someone else's");
}

TEST_F(ApiConfigScript, FailedScriptRestoresChangedFilesAndRemovesNewOnes) {
  const std::string a = file("a.json"), b = file("b.json");
  testing::put_file(a, "old");
  ::chmod(a.c_str(), 0640);
  auto got = run("printf new | tavrin_write_config " + a + "\nprintf made | tavrin_write_config " +
                 b + "\nexit 1\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kScriptFailed);
  EXPECT_EQ(testing::slurp(a), "old");
  EXPECT_EQ(mode_of(a), 0640u);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(transactions(), 0u);
  for (const auto& e : fs::directory_iterator(tmp_))  // the script file is gone as well
    EXPECT_EQ(e.path().filename(), tx::kParentName);
}

TEST_F(ApiConfigScript, OpenTransactionRollsBackToTheFirstState) {
  const std::string a = file("a"), c = file("c");
  testing::put_file(a, "first");
  auto got =
      run("test \"$(cat \"$TAVRIN_CONFIG_PARAMETERS\")\" = '{\"a\":1,\"b\":[true]}'\n"
          "printf second | tavrin_write_config " +
              a + "\nprintf third | tavrin_write_config " + a +
              "\nprintf x | tavrin_write_config " + c + "\nprintf y | tavrin_write_config " + c,
          json{{"b", {true}}, {"a", 1}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->dump(), R"({"ok":true,"status":0,"transactionId":")" +
                             (*got)["transactionId"].get<std::string>() + "\"}");
  const fs::path dir = dir_of(*got);
  EXPECT_EQ(mode_of(parent()), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(testing::slurp(a), "third");
  EXPECT_EQ(mode_of(a), 0600u);
  EXPECT_EQ(testing::slurp((dir / "journal").string()),
            base::base64_encode(a) + "\t1\n" + base::base64_encode(a) + "\t1\n" +
                base::base64_encode(c) + "\t0\n" + base::base64_encode(c) + "\t1\n");
  EXPECT_EQ(testing::slurp((dir / "0.bak").string()), "first");
  EXPECT_EQ(testing::slurp((dir / "1.bak").string()), "second");

  ASSERT_TRUE(finish_api_config_script((*got)["transactionId"].get<std::string>(), false));
  EXPECT_EQ(testing::slurp(a), "first");
  EXPECT_FALSE(fs::exists(c));
  EXPECT_FALSE(fs::exists(dir));
}

// A configuration file that is a symbolic link is replaced by the script's
// write; rollback puts the link itself back, with the same link text, and
// the file it points to was never touched.
TEST_F(ApiConfigScript, RollbackRestoresALinkAsALink) {
  const std::string link = file("config.json"), dangling = file("dangling.json");
  testing::put_file(file("real/config.json"), "target");
  fs::create_symlink("real/config.json", link);
  fs::create_symlink("missing/config.json", dangling);
  auto got = run("printf new | tavrin_write_config " + link +
                 "\nprintf new | tavrin_write_config " + dangling + "\nexit 1\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kScriptFailed);
  for (const auto& [path, text] :
       {std::pair{link, "real/config.json"}, std::pair{dangling, "missing/config.json"}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), text);
  }
  EXPECT_EQ(testing::slurp(file("real/config.json")), "target");
  EXPECT_FALSE(fs::exists(file("missing")));
  EXPECT_EQ(transactions(), 0u);

  // Written through the link instead: the content comes back through it.
  auto through = run("tavrin_backup_config " + link + "\nprintf changed > " + link + "\nexit 1\n");
  ASSERT_FALSE(through);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::slurp(file("real/config.json")), "target");
}

TEST_F(ApiConfigScript, CommitKeepsTheWrittenFiles) {
  const std::string a = file("a");
  auto got = run("printf new | tavrin_write_config " + a);
  ASSERT_TRUE(got);
  ASSERT_TRUE(finish_api_config_script((*got)["transactionId"].get<std::string>(), true));
  EXPECT_EQ(testing::slurp(a), "new");
  EXPECT_EQ(transactions(), 0u);

  auto untouched = run("true");
  ASSERT_TRUE(untouched);
  const fs::path dir = dir_of(*untouched);
  EXPECT_TRUE(fs::exists(dir / "parameters.json"));
  EXPECT_EQ(testing::slurp((dir / "parameters.json").string()), "null");
  EXPECT_FALSE(fs::exists(dir / "journal"));
  ASSERT_TRUE(finish_api_config_script((*untouched)["transactionId"].get<std::string>(), false));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ApiConfigScript, BackupOfARelativePathOrADirectoryEndsTheScript) {
  fs::create_directories(files_ / "d");
  for (std::string target : {std::string("relative/x"), file("d")}) {
    SCOPED_TRACE(target);
    auto got = run("tavrin_backup_config " + target + "\necho still running > " + file("after"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kScriptFailed);
    EXPECT_FALSE(fs::exists(file("after")));
    EXPECT_EQ(transactions(), 0u);
  }
}

TEST_F(ApiConfigScript, ScriptOutputIsDrainedNotHeld) {
  // Nothing of the output is used: a script that prints 256 MiB must not
  // leave the desktop holding them (the peak of this process's resident
  // memory, in KiB, barely moves).
  rusage before{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  auto got = run("/usr/bin/head -c 268435456 /dev/zero");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(finish_api_config_script((*got)["transactionId"].get<std::string>(), true));
  rusage after{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

TEST_F(ApiConfigScript, RequestsRefusedBeforeAnythingRuns) {
  const std::string big(kMaxScriptBytes, '#');
  struct Case {
    const char* name;
    ApiConfigScriptRequest request;
    const char* want;  // null: runs
  } cases[] = {
      {"blank", {" \n\t \n", "shell", nullptr}, "API 配置脚本为空"},
      {"too large", {big + "#", "shell", nullptr}, "API 配置脚本过大"},
      {"exactly 4 MiB", {big, "shell", nullptr}, nullptr},
      {"SH with blanks", {"true", " SH ", nullptr}, nullptr},
      {"Shell", {"true", "Shell", nullptr}, nullptr},
      {"bash", {"true", "bash", nullptr}, "macOS API 配置脚本只允许 shell"},
      {"powershell", {"true", "powershell", nullptr}, "macOS API 配置脚本只允许 shell"},
      {"empty interpreter", {"true", "", nullptr}, "macOS API 配置脚本只允许 shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = execute_api_config_script(c.request);
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(finish_api_config_script((*got)["transactionId"].get<std::string>(), true));
    }
  }
  EXPECT_EQ(transactions(), 0u);
}

TEST_F(ApiConfigScript, TransactionIds) {
  for (const char* id : {"", "a/b", "1.2", "12a", "..", "1 2"}) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(finish_api_config_script(id, false));
    EXPECT_EQ(finish_api_config_script(id, true).error().message(), tx::kInvalidTransaction);
    EXPECT_EQ(tx::directory(id).error().message(), tx::kInvalidTransaction);
  }
  EXPECT_TRUE(finish_api_config_script("123-456", false));
  EXPECT_TRUE(finish_api_config_script("123-456", true));
  ASSERT_TRUE(tx::begin("7-7"));
  EXPECT_EQ(tx::begin("7-7").error().message(), tx::kCannotPrepare);  // never reused
}

// Journals written by hand: each bad line stops the rollback and keeps the
// directory; a flag other than "1" removes the file.
TEST_F(ApiConfigScript, RollbackOfHandWrittenJournals) {
  const std::string a = file("a");
  struct Case {
    const char* name;
    std::string journal;
    bool with_backup;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"flag 0 removes", base::base64_encode(a) + "\t0\n", false, ""},
      {"no flag removes", base::base64_encode(a) + "\t\r\n", false, ""},
      {"flag 1 restores", base::base64_encode(a) + "\t1\n", true, ""},
      // The message names the file and where its backup would be kept.
      {"flag 1 without backup", base::base64_encode(a) + "\t1\n", false,
       std::string(tx::kRollbackFailed) + "\n" + std::string(tx::kRecoveryFailed) + a +
           "，备份保留在：" + (parent() / "1-1" / "0.bak").string()},
      {"no tab", base::base64_encode(a) + "\n", false, std::string(tx::kInvalidJournal)},
      {"blank line", "\n", false, std::string(tx::kInvalidJournal)},
      {"not base64", "a*b\t0\n", false, std::string(tx::kInvalidBackupPath)},
      {"not UTF-8", base::base64_encode("/\xff") + "\t0\n", false,
       std::string(tx::kInvalidBackupPath)},
      {"relative", base::base64_encode("x/y") + "\t0\n", false,
       std::string(tx::kBackupPathNotAbsolute)},
      {"journal not UTF-8", "\xff\n", false, std::string(tx::kCannotReadJournal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::put_file(a, "current");
    auto dir = tx::begin("1-1");
    ASSERT_TRUE(dir);
    testing::put_file((*dir / "journal").string(), c.journal);
    if (c.with_backup) testing::put_file((*dir / "0.bak").string(), "backup");
    auto got = tx::finish("1-1", false);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      EXPECT_FALSE(fs::exists(*dir));
      if (c.with_backup) {
        EXPECT_EQ(testing::slurp(a), "backup");
      } else {
        EXPECT_FALSE(fs::exists(a));
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(fs::exists(*dir / "journal"));
      EXPECT_EQ(testing::slurp(a), "current");
      fs::remove_all(*dir);
    }
  }
}

TEST_F(ApiConfigScript, ParentMustBeThisUsersOwnPrivateDirectory) {
  // A looser mode is tightened.
  fs::create_directories(parent());
  ::chmod(parent().c_str(), 0755);
  ASSERT_TRUE(tx::begin("1-2"));
  EXPECT_EQ(mode_of(parent()), 0700u);
  fs::remove_all(parent());

  // A link in its place, or another user's directory, is refused, and an
  // existing transaction below it is neither replayed nor removed.
  const fs::path elsewhere = fs::path(home_.root()) / "elsewhere";
  fs::create_directories(elsewhere / "3-3");
  testing::put_file((elsewhere / "3-3" / "journal").string(),
                    base::base64_encode(file("victim")) + "\t0\n");
  testing::put_file(file("victim"), "keep");
  fs::create_directory_symlink(elsewhere, parent());
  EXPECT_EQ(tx::begin("1-3").error().message(), tx::kCannotPrepare);
  EXPECT_EQ(run("true").error().message(), tx::kCannotPrepare);
  EXPECT_EQ(tx::finish("3-3", false).error().message(), tx::kCannotReadJournal);
  EXPECT_TRUE(tx::finish("3-3", true));
  EXPECT_TRUE(fs::exists(elsewhere / "3-3" / "journal"));
  EXPECT_EQ(testing::slurp(file("victim")), "keep");

  if (::geteuid() == 0) {
    fs::remove(parent());
    fs::create_directories(parent() / "3-3");
    ASSERT_EQ(::chown(parent().c_str(), 65534, 65534), 0);
    EXPECT_EQ(tx::begin("1-4").error().message(), tx::kCannotPrepare);
    EXPECT_EQ(tx::finish("3-3", false).error().message(), tx::kCannotReadJournal);
  }
}

}  // namespace
}  // namespace tavrin::agent_environment
