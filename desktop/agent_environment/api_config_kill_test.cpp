// Crash tests of the desktop's own file calls around a configuration
// apply. The apply driver (testing/file_call_kill) runs under the file-call
// kill library: a first run counts its file calls, then one run per call
// number is killed there, each in a tree of its own (HOME, TMPDIR and the
// daemon stand-in), a few at a time. After each kill a fresh driver
// recovers, as the next desktop start does, and every Agent config must be
// all-before, all-after or the user's later edit, with its mode and links,
// and the daemon's route must agree with it. Some rows send a signal that
// asks the desktop to end at each call instead (the terminate, hang-up or
// interrupt signal, or a logout's terminate and hang-up at once), which
// the driver, with the desktop's own hook, ends by as its window's close
// ends it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "desktop/agent_environment/api_config_transaction.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/configscript/recovery.h"
#include "internal/platform/proc.h"
#include "testing/eventually.h"
#include "testing/files.h"

namespace tavrin::agent_environment {
namespace {

namespace fs = std::filesystem;
namespace tx = api_config_transaction;

constexpr int kParallel = 4;

// One Agent config: where it lives below HOME, what it holds before and
// after the apply, and how the script changes it.
struct Config {
  std::string path;
  std::string before, after;
  enum Kind { kWrite, kInPlace, kLinkedWrite } kind = kWrite;
};

const std::vector<Config>& configs() {
  static const std::vector<Config> all = {
      {".codex/config.toml", "model = \"old\"\n", "model = \"new\"\n"},
      {".claude/settings.json", "{\"model\":\"old\"}\n", "{\"model\":\"new\"}\n"},
      {".gemini/settings.yaml", "model: old\n", "model: new\n"},
      {".bashrc", "export A=1\n", "export A=1\nexport MODEL=new\n", Config::kInPlace},
      {".agent/settings.json", "{\"agent\":\"old\"}\n", "{\"agent\":\"new\"}\n",
       Config::kLinkedWrite},
  };
  return all;
}

constexpr mode_t kBeforeMode = 0640;
constexpr std::string_view kLinkText = "../dotfiles/agent.json";

std::string apply_script(const std::vector<Config>& files) {
  std::string s;
  for (const auto& c : files) {
    const std::string path = "\"$HOME/" + c.path + "\"";
    if (c.kind == Config::kInPlace) {
      s += "tavrin_backup_config " + path + "\nprintf 'export MODEL=new\\n' >> " + path + "\n";
    } else {
      s += "printf '%s' '" + c.after + "' | tavrin_write_config " + path + "\n";
    }
  }
  return s;
}

// A private tree for one run: home/, tmp/, daemon/.
class Tree {
 public:
  Tree(const fs::path& root, const std::vector<Config>& files,
       const std::vector<Config>& others = {})
      : root_(root), files_(files), others_(others) {
    fs::create_directories(home() / ".local/share");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(daemon());
    fs::create_directories(home() / "dotfiles");
    std::vector<Config> all = files_;
    all.insert(all.end(), others_.begin(), others_.end());
    for (const auto& c : all) {
      const fs::path p = home() / c.path;
      fs::create_directories(p.parent_path());
      if (c.kind == Config::kLinkedWrite) {
        const fs::path target = p.parent_path() / kLinkText;
        testing::put_file(target.string(), c.before);
        ::chmod(target.c_str(), kBeforeMode);
        fs::create_symlink(std::string(kLinkText), p);
      } else {
        testing::put_file(p.string(), c.before);
        ::chmod(p.c_str(), kBeforeMode);
      }
    }
    testing::put_file((root_ / "apply.sh").string(), apply_script(files_));
    testing::put_file((root_ / "apply-other.sh").string(), apply_script(others_));
  }

  fs::path home() const { return root_ / "home"; }
  fs::path daemon() const { return root_ / "daemon"; }
  fs::path script() const { return root_ / "apply.sh"; }
  fs::path parent() const { return home() / ".local/share/com.maldrix.tavrin" / tx::kParentName; }

  std::vector<std::pair<std::string, std::string>> env(long kill_at,
                                                       const std::string& signal) const {
    return {{"TAVRIN_KILL_SIGNAL", signal},
            {"HOME", home().string()},
            {"XDG_DATA_HOME", (home() / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"XDG_STATE_HOME", (home() / ".local/state").string()},
            {"TMPDIR", (root_ / "tmp").string()},
            {"LD_PRELOAD", TAVRIN_FILE_CALL_KILL},
            {"ASAN_OPTIONS", "verify_asan_link_order=0:handle_sigill=1:detect_leaks=0"},
            {"TAVRIN_KILL_AT", std::to_string(kill_at)}};
  }

  // The driver with `args`, killed at file call `kill_at` (0: none), or
  // sent the terminate signal there when `signal` is "TERM".
  base::Result<base::Child> start(std::vector<std::string> args, long kill_at,
                                  const std::string& signal = "KILL") const {
    base::SpawnOptions o;
    o.argv = {TAVRIN_APPLY_DRIVER};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.set_env = env(kill_at, signal);
    o.in = base::Stdio::null();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::null();
    return base::spawn(o);
  }
  std::vector<std::string> apply_args(const std::string& outcome,
                                      const std::string& arm = "") const {
    std::vector<std::string> a = {"apply",    script().string(), "tok1", "codex",
                                  "rev-tok1", daemon().string(), outcome};
    if (!arm.empty()) a.push_back(arm);
    return a;
  }
  // The second desktop's apply: the other files, for another Agent.
  std::vector<std::string> other_apply_args() const {
    return {"apply",    (root_ / "apply-other.sh").string(),
            "tok2",     "claude",
            "rev-tok2", daemon().string(),
            "commit"};
  }
  std::vector<std::string> recover_args() const { return {"recover", daemon().string()}; }
  // An apply whose rollback fails, then the same apply again, committed
  // (ROOM "freed" or "short": whether the failed rollback can finish by
  // then).
  std::vector<std::string> reapply_args(const std::string& room) const {
    return {"reapply", script().string(), daemon().string(), room};
  }

  // What one config holds now, as the checks compare it.
  struct State {
    bool exists = false, link = false;
    std::string content;  // through a link
    mode_t mode = 0;      // of the file itself (the link's target for a link)
  };
  State state(const Config& c) const {
    State s;
    const fs::path p = home() / c.path;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return s;
    s.exists = true;
    s.link = S_ISLNK(st.st_mode);
    if (::stat(p.c_str(), &st) == 0) s.mode = st.st_mode & 0777;
    s.content = testing::slurp(p.string());
    return s;
  }
  bool is_before(const Config& c) const {
    const State s = state(c);
    if (c.kind == Config::kLinkedWrite) {
      std::error_code ec;
      return s.link && fs::read_symlink(home() / c.path, ec) == kLinkText &&
             s.content == c.before && s.mode == kBeforeMode;
    }
    return s.exists && !s.link && s.content == c.before && s.mode == kBeforeMode;
  }
  bool is_after(const Config& c) const {
    const State s = state(c);
    if (c.kind == Config::kInPlace) return !s.link && s.content == c.after && s.mode == kBeforeMode;
    // A write replaces the file (or the link) by a new private one.
    return s.exists && !s.link && s.content == c.after && s.mode == 0600;
  }

  std::string daemon_file(const std::string& name) const {
    std::error_code ec;
    return fs::exists(daemon() / name, ec) ? testing::slurp((daemon() / name).string()) : "";
  }
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  fs::path root_;
  std::vector<Config> files_, others_;
};

// How a run ended: killed (or ended by the terminate signal), or the
// calls it counted when it ended by itself.
struct Ran {
  bool killed = false;
  long calls = 0;
  std::string out;
};

Ran wait_run(base::Child& child) {
  Ran r;
  auto out = base::read_all(child.stdout_pipe().get(), 1 << 20);
  if (out) r.out = *out;
  auto ended = child.wait();
  r.killed = ended && !ended->exited &&
             (ended->signal == SIGKILL || ended->signal == SIGTERM || ended->signal == SIGHUP ||
              ended->signal == SIGINT);
  if (auto at = r.out.rfind("calls "); at != std::string::npos)
    r.calls = std::stol(r.out.substr(at + 6));
  return r;
}

class ApplyKilledAtEveryFileCall : public ::testing::Test {
 protected:
  ApplyKilledAtEveryFileCall() {
    std::string tmpl = (fs::temp_directory_path() / "tavrin-kill-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~ApplyKilledAtEveryFileCall() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // One scenario: `prepare` readies a fresh tree (a dead run to recover,
  // for instance); `victim` is the run killed at each of its calls;
  // `between` acts after the kill (a user's edit); then a recovery, and
  // `check` on the tree. The calls are counted once, on a run that is not
  // killed.
  struct Scenario {
    std::string name;
    std::vector<Config> files;
    std::function<void(const Tree&)> prepare;
    std::function<std::vector<std::string>(const Tree&)> victim;
    std::function<void(const Tree&)> between;
    std::function<void(const Tree&, long point)> check;
    std::vector<Config> others = {};  // files of a second desktop applying at once
    // Or "TERM", "HUP", "INT", "TERM+HUP": that signal at each call, which
    // the desktop ends by (file_call_kill.c).
    std::string signal = "KILL";
  };

  void run_scenario(const Scenario& s) {
    SCOPED_TRACE(s.name);
    const fs::path base = root_ / s.name;
    long points = 0;
    {
      Tree t(base / "count", s.files, s.others);
      if (s.prepare) s.prepare(t);
      auto c = t.start(s.victim(t), 0, s.signal);
      ASSERT_TRUE(c) << c.error().message();
      Ran r = wait_run(*c);
      ASSERT_FALSE(r.killed) << r.out;
      points = r.calls;
      ASSERT_GT(points, 0) << r.out;
    }
    // One past the last point: the run that is never killed. This test's
    // part of them: every parts_-th from part_ on.
    std::vector<long> mine;
    for (long k = 1; k <= points + 1; ++k) {
      if ((k - 1) % parts_ == part_) mine.push_back(k);
    }
    for (std::size_t first = 0; first < mine.size(); first += kParallel) {
      const std::vector<long> batch(
          mine.begin() + static_cast<std::ptrdiff_t>(first),
          mine.begin() + static_cast<std::ptrdiff_t>(std::min(first + kParallel, mine.size())));
      std::vector<std::pair<long, std::unique_ptr<Tree>>> trees;
      std::vector<std::optional<base::Child>> runs, others;
      std::vector<std::unique_ptr<Tree>> made;
      for (long k : batch)
        made.push_back(std::make_unique<Tree>(base / std::to_string(k), s.files, s.others));
      if (s.prepare) {  // side by side: preparing is most of a point's time
        std::vector<std::thread> preparing;
        for (auto& t : made) preparing.emplace_back([&s, &t] { s.prepare(*t); });
        for (auto& p : preparing) p.join();
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const long k = batch[i];
        auto t = std::move(made[i]);
        auto c = t->start(s.victim(*t), k, s.signal);
        ASSERT_TRUE(c) << c.error().message();
        runs.emplace_back(std::move(*c));
        if (!s.others.empty()) {
          auto other = t->start(t->other_apply_args(), 0);
          ASSERT_TRUE(other) << other.error().message();
          others.emplace_back(std::move(*other));
        }
        trees.emplace_back(k, std::move(t));
      }
      for (auto& o : others) {
        Ran r = wait_run(*o);
        EXPECT_FALSE(r.killed) << r.out;
      }
      std::vector<std::optional<base::Child>> recoveries;
      for (std::size_t i = 0; i < runs.size(); ++i) {
        Ran r = wait_run(*runs[i]);
        // Killed there, or ended before it (beside a second desktop the
        // number of calls can vary a little).
        EXPECT_TRUE(r.killed || r.calls < trees[i].first) << "point " << trees[i].first << r.out;
        // A desktop that ends by a signal ends its script first.
        if (s.signal != "KILL") {
          EXPECT_TRUE(scripts_of(*trees[i].second).empty()) << "point " << trees[i].first;
        }
        note_token_unrecorded(*trees[i].second);
        // The user's edit comes after the run: once nothing of its script
        // (which outlives a killed desktop) runs any more.
        if (s.between) {
          ASSERT_EVENTUALLY(scripts_of(*trees[i].second).empty());
          s.between(*trees[i].second);
        }
        auto c = trees[i].second->start(trees[i].second->recover_args(), 0);
        ASSERT_TRUE(c) << c.error().message();
        recoveries.emplace_back(std::move(*c));
      }
      for (std::size_t i = 0; i < recoveries.size(); ++i) {
        Ran r = wait_run(*recoveries[i]);
        EXPECT_FALSE(r.killed) << r.out;
        SCOPED_TRACE("point " + std::to_string(trees[i].first) + " " + r.out);
        s.check(*trees[i].second, trees[i].first);
        std::error_code ec;
        fs::remove_all(trees[i].second->root_, ec);
      }
    }
  }

  // Whether the desktop died holding no record of the daemon's token: the
  // moments before its run's directory (with the token) appears, and after
  // a rollback threw its records away but before the interface released
  // the token. Only the daemon's expiry ends such a token.
  static void note_token_unrecorded(const Tree& t) {
    for (const std::string token : {"tok1", "tok2"}) {
      std::error_code ec;
      bool recorded = false;
      for (const auto& e : fs::directory_iterator(t.parent(), ec)) {
        const fs::path routing = e.path() / "routing";
        recorded = recorded || (fs::exists(routing, ec) &&
                                testing::slurp(routing.string()).starts_with(token + "\n"));
      }
      if (!recorded) testing::put_file((t.root_ / ("token-unrecorded-" + token)).string(), "");
    }
  }

  // The processes still running a script of the tree's runs.
  static std::vector<pid_t> scripts_of(const Tree& t) {
    std::vector<pid_t> out;
    for (const auto& [pid, value] : platform::pids_marked(configscript::kTransactionVariable)) {
      if (value.starts_with(t.parent().string() + "/")) out.push_back(pid);
    }
    return out;
  }

  // The rule: every config all-before or all-after (the user's edit aside),
  // the daemon's route agreeing, nothing of the run left behind.
  // Settled, and as the apply asked: committed by the daemon's word, or
  // every config as before.
  static void expect_ended_as_asked(const Tree& t, bool commit);

  static void expect_settled(const Tree& t, const std::set<std::string>& edited = {}) {
    bool all_before = true, all_after = true;
    for (const auto& c : t.files_) {
      if (edited.contains(c.path)) continue;
      all_before = all_before && t.is_before(c);
      all_after = all_after && t.is_after(c);
    }
    std::string states;
    for (const auto& c : t.files_) {
      const auto s = t.state(c);
      states += c.path + (s.link ? " (link)" : "") + " mode " + std::to_string(s.mode) + ": " +
                s.content + "\n";
    }
    EXPECT_TRUE(all_before || all_after) << states;
    // The route: the daemon committed this run exactly when its files are
    // the new ones. It holds no token of the run any more, unless one it
    // committed (the next prepare takes that one's place).
    const bool committed = t.daemon_file("active-codex") == "rev-tok1";
    if (all_before || all_after) {
      EXPECT_EQ(committed, all_after && !all_before) << states;
    }
    std::error_code ec;
    const bool unrecorded = fs::exists(t.root_ / "token-unrecorded-tok1", ec);
    for (const auto& name : t.names_in(t.daemon())) {
      if (name != "pending-tok1") continue;
      EXPECT_TRUE(committed || (unrecorded && all_before)) << name;
    }
    EXPECT_TRUE(t.names_in(t.parent()).empty()) << t.names_in(t.parent()).front();
    expect_nothing_beside(t, edited);
  }

  // Nothing beside a config but the copy a recovery keeps: of what was
  // there before a file the user edited, or of what a file changed in
  // place held when it was put back on the word only of what its dead
  // desktop's script left there (which an edit of the user's would share).
  static void expect_nothing_beside(const Tree& t, const std::set<std::string>& edited = {}) {
    for (const auto& c : t.files_) {
      const fs::path dir = (t.home() / c.path).parent_path();
      for (const auto& name : t.names_in(dir)) {
        EXPECT_EQ(name.find(".tavrin-"), std::string::npos) << name;
        if (edited.contains(c.path) ||
            !name.starts_with(fs::path(c.path).filename().string() + ".backup-"))
          continue;
        const std::string kept = testing::slurp((dir / name).string());
        EXPECT_TRUE(c.kind == Config::kInPlace && kept == c.after) << name << ": " << kept;
      }
    }
  }

  // The copies kept beside `c`.
  static std::vector<std::string> copies_beside(const Tree& t, const Config& c) {
    std::vector<std::string> out;
    const fs::path p = t.home() / c.path;
    for (const auto& name : t.names_in(p.parent_path())) {
      if (name.starts_with(p.filename().string() + ".backup-"))
        out.push_back(testing::slurp((p.parent_path() / name).string()));
    }
    return out;
  }

  fs::path root_;
  long part_ = 0, parts_ = 1;
};

std::vector<Config> without_in_place() {
  std::vector<Config> out;
  for (const auto& c : configs()) {
    if (c.kind != Config::kInPlace) out.push_back(c);
  }
  return out;
}

// What the user does between the kill and the next start: a line added to
// the TOML config, whatever it holds then (kept in "user-left").
void user_edits(const Tree& t) {
  const fs::path toml = t.home() / ".codex/config.toml";
  const std::string now = testing::slurp(toml.string()) + "\n[mcp_servers.mine]\n";
  testing::put_file(toml.string(), now);
  testing::put_file((t.root_ / "user-left").string(), now);
}
const std::set<std::string> kEdited = {".codex/config.toml"};

void expect_users_edit_kept(const Tree& t) {
  EXPECT_EQ(testing::slurp((t.home() / ".codex/config.toml").string()),
            testing::slurp((t.root_ / "user-left").string()));
}

// A desktop that died with its transaction open after the script ran: the
// daemon had committed the plan (`committed`) or not.
void dead_run(const Tree& t, bool committed) {
  auto c = t.start(t.apply_args("open"), 0);
  ASSERT_TRUE(c) << c.error().message();
  std::string out;
  for (char ch;
       out.find("open\n") == std::string::npos && ::read(c->stdout_pipe().get(), &ch, 1) == 1;)
    out += ch;
  ASSERT_NE(out.find("open\n"), std::string::npos) << out;
  ASSERT_TRUE(c->signal(SIGKILL));
  ASSERT_TRUE(c->wait());
  if (committed) testing::put_file((t.daemon() / "active-codex").string(), "rev-tok1");
}

// Every config all-before or all-after, by the daemon's word.
void expect_as_committed(const Tree& t, const std::set<std::string>& edited = {}) {
  const bool committed = t.daemon_file("active-codex") == "rev-tok1";
  for (const auto& c : t.files_) {
    if (edited.contains(c.path)) continue;
    EXPECT_TRUE(committed ? t.is_after(c) : t.is_before(c)) << c.path << " committed " << committed;
  }
}

void ApplyKilledAtEveryFileCall::expect_ended_as_asked(const Tree& t, bool commit) {
  expect_settled(t);
  if (commit) {
    expect_as_committed(t);
  } else {
    for (const auto& c : t.files_) EXPECT_TRUE(t.is_before(c)) << c.path;
  }
}

// Each row of a table below is split in tests of their own (each its part
// of the row's points), so that they run side by side.
constexpr long kParts = 2;
class Rows : public ApplyKilledAtEveryFileCall,
             public ::testing::WithParamInterface<std::tuple<std::string, long>> {
 protected:
  Rows() {
    part_ = std::get<1>(GetParam());
    parts_ = kParts;
  }
  std::string row() const { return std::get<0>(GetParam()); }
  bool row_has(std::string_view word) const { return row().find(word) != std::string::npos; }
};
std::string row_name(const ::testing::TestParamInfo<std::tuple<std::string, long>>& info) {
  return std::get<0>(info.param) + "_part" + std::to_string(std::get<1>(info.param) + 1);
}
#define TAVRIN_KILL_ROWS(suite, ...)                                                             \
  INSTANTIATE_TEST_SUITE_P(                                                                      \
      , suite, ::testing::Combine(::testing::Values(__VA_ARGS__), ::testing::Range(0L, kParts)), \
      row_name)

class ApplyAndCommit : public Rows {};
TEST_P(ApplyAndCommit, KilledAtEveryFileCall) {
  const bool edit = row_has("edited");
  run_scenario({row(), configs(), nullptr, [](const Tree& t) { return t.apply_args("commit"); },
                edit ? std::function<void(const Tree&)>(user_edits) : nullptr,
                [edit](const Tree& t, long) {
                  expect_settled(t, edit ? kEdited : std::set<std::string>{});
                  expect_as_committed(t, edit ? kEdited : std::set<std::string>{});
                  if (edit) expect_users_edit_kept(t);
                }});
}
TAVRIN_KILL_ROWS(ApplyAndCommit, "commit", "commit_edited");

// The daemon refuses the commit: the desktop rolls the files back, killed
// at each call of that as well.
class ApplyAndRollback : public Rows {};
TEST_P(ApplyAndRollback, KilledAtEveryFileCall) {
  const bool edit = row_has("edited");
  run_scenario({row(), configs(), nullptr, [](const Tree& t) { return t.apply_args("rollback"); },
                edit ? std::function<void(const Tree&)>(user_edits) : nullptr,
                [edit](const Tree& t, long) {
                  expect_settled(t, edit ? kEdited : std::set<std::string>{});
                  for (const auto& c : t.files_) {
                    if (!edit || !kEdited.contains(c.path)) {
                      EXPECT_TRUE(t.is_before(c)) << c.path;
                    }
                  }
                  if (edit) expect_users_edit_kept(t);
                }});
}
TAVRIN_KILL_ROWS(ApplyAndRollback, "rollback", "rollback_edited");

// The next start's recovery of a dead run, killed at each of its own
// calls, then a further start: the daemon's word decides, committed or not.
class Recovery : public Rows {};
TEST_P(Recovery, KilledAtEveryFileCall) {
  const bool edit = row_has("edited"), committed = row_has("committed");
  run_scenario({row(), configs(), [committed](const Tree& t) { dead_run(t, committed); },
                [](const Tree& t) { return t.recover_args(); },
                edit ? std::function<void(const Tree&)>(user_edits) : nullptr,
                [edit](const Tree& t, long) {
                  expect_settled(t, edit ? kEdited : std::set<std::string>{});
                  expect_as_committed(t, edit ? kEdited : std::set<std::string>{});
                  if (edit) expect_users_edit_kept(t);
                }});
}
TAVRIN_KILL_ROWS(Recovery, "recover", "recover_edited", "recover_committed",
                 "recover_committed_edited");

// Two desktops apply at once, to different Agents: one is killed at each
// of its calls while the other finishes (and settles the dead one's run
// before its own, when it comes to that first).
TEST_F(ApplyKilledAtEveryFileCall, TwoDesktopsApplyingAtOnce) {
  const std::vector<Config> others = {
      {".other/config.toml", "model = \"old\"\n", "model = \"new\"\n"},
      {".other/settings.json", "{\"model\":\"old\"}\n", "{\"model\":\"new\"}\n"},
  };
  Scenario s{"two-desktops",
             configs(),
             nullptr,
             [](const Tree& t) { return t.apply_args("commit"); },
             nullptr,
             [](const Tree& t, long) {
               expect_settled(t);
               expect_as_committed(t);
               for (const auto& c : t.others_) EXPECT_TRUE(t.is_after(c)) << c.path;
               EXPECT_EQ(t.daemon_file("active-claude"), "rev-tok2");
               EXPECT_EQ(t.daemon_file("pending-tok2"), "");
             }};
  s.others = others;
  run_scenario(s);
}

// A kill anywhere in the removal of a committed transaction's records never
// rolls back the apply the daemon committed.
TEST_F(ApplyKilledAtEveryFileCall, CommitNeverUndoneByTheNextStart) {
  run_scenario({"commit", without_in_place(), nullptr,
                [](const Tree& t) { return t.apply_args("commit", "commit"); }, nullptr,
                [](const Tree& t, long) {
                  expect_settled(t);
                  for (const auto& c : t.files_) EXPECT_TRUE(t.is_after(c)) << c.path;
                }});
}

// One config of each kind (a write, a change in place, a write through a
// link): the rows below, which test one seam each, at fewer calls.
std::vector<Config> one_of_each_kind() {
  std::vector<Config> out;
  for (const auto& c : configs()) {
    const bool first =
        std::none_of(out.begin(), out.end(), [&](const Config& o) { return o.kind == c.kind; });
    if (first) out.push_back(c);
  }
  return out;
}

// A signal that asks the desktop to end, at each of its calls: the
// terminate signal (a newer start, the shutdown), the hang-up signal (its
// terminal closed), the interrupt signal (Ctrl-C there), a logout's
// terminate signal and at once its hang-up. The desktop ends as its
// window's close does, leaving no script running, and the next start
// settles what is left, committed or rolled back, its token released.
class TerminatedAtEveryStep : public Rows {};
TEST_P(TerminatedAtEveryStep, ThenAStart) {
  const bool commit = row_has("commit");
  const std::string signal = row_has("logout") ? "TERM+HUP"
                             : row_has("hup")  ? "HUP"
                             : row_has("int")  ? "INT"
                                               : "TERM";
  Scenario s{row(),
             one_of_each_kind(),
             // A script that outlives its desktop runs on, as a slow one
             // would (until the next start ends it); with its desktop alive
             // it ends at once.
             [](const Tree& t) {
               testing::put_file(
                   t.script().string(),
                   apply_script(t.files_) +
                       "d=/proc/$TAVRIN_DRIVER_PID/status\n"
                       "if [ ! -e \"$d\" ] || grep -q '^State:.Z' \"$d\"; then\n"
                       "    while :; do sleep 0.05; done\n"
                       "fi\n");
             },
             [commit](const Tree& t) { return t.apply_args(commit ? "commit" : "rollback"); },
             nullptr,
             [commit](const Tree& t, long) { expect_ended_as_asked(t, commit); }};
  s.signal = signal;
  run_scenario(s);
}
TAVRIN_KILL_ROWS(TerminatedAtEveryStep, "commit", "rollback", "hup_commit", "int_commit",
                 "logout_commit", "logout_rollback");

// A signal that asks the desktop to end while its script runs: the desktop
// ends the script, rolls its run back and releases the daemon's token
// before it ends by the first signal, with no start needed to settle
// anything; a second signal right behind the first (a logout) changes
// nothing.
class SignalledWhileTheScriptRuns : public ApplyKilledAtEveryFileCall,
                                    public ::testing::WithParamInterface<std::string> {};
TEST_P(SignalledWhileTheScriptRuns, EndsTheScriptAndUndoesIt) {
  const std::string name = GetParam();
  const std::vector<std::string> sent =
      name == "logout" ? std::vector<std::string>{"TERM", "HUP"} : std::vector<std::string>{name};
  auto number = [](const std::string& sig) {
    return sig == "HUP" ? SIGHUP : sig == "INT" ? SIGINT : SIGTERM;
  };
  Tree t(root_ / name, configs());
  const std::string ready = (t.root_ / "ready").string();
  std::string script = apply_script(configs()) + "echo > " + ready + "\n";
  for (const auto& sig : sent) script += "kill -" + sig + " \"$TAVRIN_DRIVER_PID\"\n";
  testing::put_file(t.script().string(), script + "while :; do sleep 1; done\n");
  auto c = t.start(t.apply_args("commit"), 0);
  ASSERT_TRUE(c) << c.error().message();
  auto out = base::read_all(c->stdout_pipe().get(), 1 << 20);
  auto ended = c->wait();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->exited);
  // Of signals sent together, the system delivers either first.
  EXPECT_TRUE(std::ranges::any_of(sent, [&](const auto& sig) { return ended->signal == number(sig); }))
      << ended->signal << (out ? *out : "");
  EXPECT_TRUE(fs::exists(ready));
  const auto left = scripts_of(t);
  EXPECT_TRUE(left.empty());
  for (const auto& c : t.files_) EXPECT_TRUE(t.is_before(c)) << c.path;
  EXPECT_TRUE(t.names_in(t.parent()).empty());
  EXPECT_TRUE(t.names_in(t.daemon()).empty());
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}
INSTANTIATE_TEST_SUITE_P(, SignalledWhileTheScriptRuns,
                         ::testing::Values("TERM", "HUP", "INT", "logout"),
                         [](const auto& info) { return info.param; });

// A rollback that fails (its backup out of reach, as on a full disk), the
// same apply again in the same desktop, committed; killed at each call from
// the re-apply on, then a start. By then the failed rollback could finish
// ("freed") or not ("short"); before the start the backup is back. Every
// config ends as the daemon settled the re-apply: its write when it was
// committed, never the old file over it.
class ReapplyAfterAFailedRollback : public Rows {};
TEST_P(ReapplyAfterAFailedRollback, ThenAStart) {
  const std::string room = row();
  run_scenario({room, one_of_each_kind(), nullptr,
                [room](const Tree& t) { return t.reapply_args(room); },
                [](const Tree& t) {
                  std::error_code ec;
                  for (const auto& e : fs::directory_iterator(t.parent(), ec))
                    fs::rename(e.path() / "0.bak.away", e.path() / "0.bak", ec);
                },
                [](const Tree& t, long) {
                  const bool committed = t.daemon_file("active-codex") == "rev-tok2";
                  for (const auto& c : t.files_) {
                    EXPECT_TRUE(committed ? t.is_after(c) : t.is_before(c))
                        << c.path << " committed " << committed;
                  }
                  EXPECT_TRUE(t.names_in(t.parent()).empty()) << t.names_in(t.parent()).front();
                  std::error_code ec;
                  const bool unrecorded = fs::exists(t.root_ / "token-unrecorded-tok2", ec);
                  for (const auto& name : t.names_in(t.daemon())) {
                    EXPECT_NE(name, "pending-tok1");
                    if (name == "pending-tok2") {
                      EXPECT_TRUE(committed || unrecorded);
                    }
                  }
                  expect_nothing_beside(t);
                }});
}
TAVRIN_KILL_ROWS(ReapplyAfterAFailedRollback, "freed", "short");

// A desktop killed while its script, in the middle of its changes (one in
// place among them), waits; the next start's recovery, which ends the
// script, is killed at each of its calls, then another start. The script
// ends on the terminate signal, or ignores it and is killed; either way
// every config is put back, the change in place too, with one copy of
// what that held beside it (the run holds it only by what its script left
// or by when it changed, as it would hold an edit of the user's).
class RecoveryEndingAScriptMidChangeInPlace : public Rows {};
TEST_P(RecoveryEndingAScriptMidChangeInPlace, KilledAtEveryFileCall) {
  const std::string head = row() == "ignores_term" ? "trap '' TERM\n" : "";
  run_scenario({row(), one_of_each_kind(),
                [head](const Tree& t) {
                  const fs::path ready = t.root_ / "ready";
                  testing::put_file(t.script().string(), head + apply_script(t.files_) + "echo > " +
                                                             ready.string() +
                                                             "\nwhile :; do sleep 1; done\n");
                  auto c = t.start(t.apply_args("commit"), 0);
                  ASSERT_TRUE(c) << c.error().message();
                  ASSERT_EVENTUALLY(fs::exists(ready));
                  ASSERT_TRUE(c->signal(SIGKILL));
                  ASSERT_TRUE(c->wait());
                },
                [](const Tree& t) { return t.recover_args(); }, nullptr,
                [](const Tree& t, long) {
                  expect_settled(t);
                  for (const auto& c : t.files_) {
                    EXPECT_TRUE(t.is_before(c)) << c.path;
                    if (c.kind == Config::kInPlace) {
                      EXPECT_EQ(copies_beside(t, c), std::vector<std::string>{c.after});
                    }
                  }
                  EXPECT_TRUE(scripts_of(t).empty());
                }});
}
TAVRIN_KILL_ROWS(RecoveryEndingAScriptMidChangeInPlace, "ends_on_term", "ignores_term");

// A script that sets an EXIT trap of its own, killed at each call of the
// apply, committed or rolled back: its change in place is the run's all
// the same.
class ScriptWithItsOwnExitTrap : public Rows {};
TEST_P(ScriptWithItsOwnExitTrap, KilledAtEveryFileCall) {
  const bool commit = row() == "commit";
  run_scenario({row(), one_of_each_kind(),
                [](const Tree& t) {
                  testing::put_file(t.script().string(), "trap 'rm -f \"$HOME/scratch\"' EXIT\n" +
                                                             apply_script(t.files_));
                },
                [commit](const Tree& t) { return t.apply_args(commit ? "commit" : "rollback"); },
                nullptr, [commit](const Tree& t, long) { expect_ended_as_asked(t, commit); }});
}
TAVRIN_KILL_ROWS(ScriptWithItsOwnExitTrap, "commit", "rollback");

}  // namespace
}  // namespace tavrin::agent_environment
