// Runtime configuration files applied to a private HOME: template
// expansion, the home and allowed-root checks, the link walk, and what each
// operation leaves on disk.

#include "desktop/agent_environment/runtime_config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "internal/base/files.h"

#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::agent_environment {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Uses lstat, so a symbolic link would report its own mode rather than its target's. The 07777
// mask keeps setuid, setgid and sticky next to rwx, so 04755 is not mistaken for 0755. If lstat
// fails, the zeroed struct makes this return 0 and the test goes on with a recorded failure.
mode_t mode_with_special_bits(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The mode is a number whose decimal digits are read as octal: pass 640 for 0640, with no leading
// zero. Left out, it asks for no particular mode.
RuntimeConfigFileOperation op(std::string path, std::string word = "write",
                              std::string content = "new", std::optional<std::uint32_t> mode = {}) {
  return {"logical", std::move(path), std::move(word), std::move(content), mode, nullptr};
}

// Points HOME at a temporary home and runs the real blocking apply against it. home_ is
// initialised from tmp_, so tmp_ has to stay declared before it.
class RuntimeConfigFiles : public ::testing::Test {
 protected:
  RuntimeConfigFiles() : home_(tmp_.home()) {
    // The other home variables are cleared so that HOME alone decides the home directory.
    // HomeThroughALinkIsResolved relies on this: once it unsets HOME, no home may be found
    // elsewhere.
    env_.set("HOME", home_).unset("USERPROFILE").unset("APPDATA").unset("LOCALAPPDATA");
    env_.unset("TMP").unset("TEMP");
  }

  base::Result<std::vector<RuntimeConfigFileResult>> apply(
      std::vector<RuntimeConfigFileOperation> files, TemplateVariables vars = {},
      std::vector<std::string> roots = {"~/.agent"}) {
    return apply_runtime_config_files_blocking(files, vars, roots);
  }
  // Success becomes the text "(applied)", so comparing with an expected message fails readably
  // instead of reading an error that is not there.
  std::string error_of(std::vector<RuntimeConfigFileOperation> files, TemplateVariables vars = {},
                       std::vector<std::string> roots = {"~/.agent"}) {
    auto got = apply(std::move(files), std::move(vars), std::move(roots));
    return got ? "(applied)" : got.error().message();
  }
  std::string in_home(const std::string& rest) const { return home_ + "/" + rest; }
  // The temporary files and backups in `dir`.
  std::vector<std::string> leftovers(const std::string& dir) const {
    std::vector<std::string> found;
    // Looks at one level only, and the iterator throws if the directory does not exist, so callers
    // create it first.
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".tavrin-config-") || name.find(".backup-") != std::string::npos)
        found.push_back(name);
    }
    return found;
  }

  testing::TempHome tmp_;
  std::string home_;
  testing::ScopedEnv env_;
};

TEST_F(RuntimeConfigFiles, TemplatesResolveToOnePath) {
  // The caller's HOME must lose to the real home, or the paths would land under /elsewhere. A
  // takes several rounds: ${A} gives ${B}/.agent, then ${HOME}/.agent, then the home's own path.
  const TemplateVariables vars = {{"HOME", "/elsewhere"}, {"A", "${B}/.agent"}, {"B", "${HOME}"}};
  // The spellings also cover outer blanks, a doubled slash, a "." part and a trailing slash.
  // %USERPROFILE% must give the home even though the fixture has unset that variable.
  for (const char* t : {"${HOME}/.agent/config.json", "%HOME%/.agent/config.json",
                        "~/.agent/config.json", " ${A}/config.json ",
                        "${HOME}//.agent/./config.json/", "%USERPROFILE%/.agent/config.json"}) {
    SCOPED_TRACE(t);
    auto got = apply({op(t)}, vars);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->at(0).path, in_home(".agent/config.json"));
  }
}

TEST_F(RuntimeConfigFiles, TemplateRefusals) {
  // Neither variable can ever be fully expanded: SELF yields itself, and TWICE grows from one
  // reference to two, then four. Expansion has to stop by itself, and the message quotes the
  // template as given, not the grown text.
  const TemplateVariables vars = {{"SELF", "${SELF}"}, {"TWICE", "${TWICE}${TWICE}"}};
  struct Case {
    std::string tmpl;
    std::string want;
  } cases[] = {
      {"${NOPE}/x", "配置文件路径包含未识别变量：${NOPE}/x"},
      {"${SELF}/x", "配置文件路径包含未识别变量：${SELF}/x"},
      {"${TWICE}/x", "配置文件路径包含未识别变量：${TWICE}/x"},
      {"~/a%b%c", "配置文件路径包含未识别变量：~/a%b%c"},
      {"  ", "配置文件路径不能为空"},
      {"relative/x", "配置文件路径必须使用用户目录绝对路径：relative/x"},
      {"/etc/hosts", "配置文件路径必须位于用户目录内：/etc/hosts"},
      {"${HOME}/.agent/../x", "配置文件路径不能包含上级目录"},
      {"~/.agent-old/x", "配置文件路径不在服务端声明的允许目录内：~/.agent-old/x"},
  };
  // In "~/a%b%c" the pair of percent signs makes %b% a variable reference, and b is unknown.
  // "~/.agent-old/x" shows that roots are compared by whole path parts, since as plain text it
  // does start with the root's "~/.agent".
  for (const auto& c : cases) EXPECT_EQ(error_of({op(c.tmpl)}, vars), c.want) << c.tmpl;
  // A lone percent sign has no partner to close a reference, so it stays an ordinary character of
  // the name.
  auto percent = apply({op("~/.agent/50%/x")});
  ASSERT_TRUE(percent) << percent.error().message();
  EXPECT_EQ(percent->at(0).path, in_home(".agent/50%/x"));
}

TEST_F(RuntimeConfigFiles, HomeThroughALinkIsResolved) {
  const std::string link = tmp_.root() + "/home-link";
  fs::create_directory_symlink(home_, link);
  env_.set("HOME", link);
  // Both HOME and the requested path go through the link, yet the result names the real directory.
  // The link check therefore has to apply below the resolved home, or a linked home would be
  // refused outright.
  auto got = apply({op(link + "/.agent/c.json")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at(0).path, in_home(".agent/c.json"));

  // Without a home even an absolute path fails, because there is nothing to test it against. Both
  // spellings give the same message.
  env_.unset("HOME");
  EXPECT_EQ(error_of({op("~/.agent/c")}), "无法确定用户目录");
  EXPECT_EQ(error_of({op("/x/.agent/c")}), "无法确定用户目录");
}

TEST_F(RuntimeConfigFiles, AllowedRoots) {
  // With no files there is nothing to check, so an empty root list is accepted here, while the
  // same list fails as soon as one file is asked for.
  EXPECT_TRUE(apply({}, {}, {})->empty());
  EXPECT_EQ(error_of({op("~/.agent/c")}, {}, {}), "服务端运行配置没有声明允许写入的配置目录");
  EXPECT_EQ(error_of({op("~/.agent/c")}, {}, {"~"}), "不允许将整个用户目录作为 Agent 配置目录");
  // Roots are checked in the order given. "/tmp" comes before the matching root here and fails the
  // run; a few lines below it comes after the match and does no harm.
  EXPECT_EQ(error_of({op("~/.agent/c")}, {}, {"/tmp", "~/.agent"}),
            "允许配置目录必须位于用户目录内：/tmp");
  EXPECT_EQ(error_of({op("~/.agent/c")}, {}, {"rel"}), "允许配置目录必须使用绝对路径：rel");
  EXPECT_TRUE(apply({op("~/.agent/c")}, {}, {"~/.agent", "/tmp"}));
  EXPECT_TRUE(apply({op("~/.x")}, {}, {"~/.x"}));  // the root itself
}

TEST_F(RuntimeConfigFiles, NoLinkOnTheWay) {
  const std::string outside = tmp_.root() + "/outside";
  fs::create_directories(outside);
  // The allowed root itself is a link to a directory outside the home. The text of the path passes
  // the root check, so only the walk over the real directories can notice it.
  fs::create_directory_symlink(outside, in_home(".agent"));
  EXPECT_EQ(error_of({op("~/.agent/c.json")}),
            "配置文件路径不能经过符号链接：" + in_home(".agent"));
  EXPECT_TRUE(fs::is_empty(outside));
  // Removes the link itself, not the directory it points to, which frees the name for the next
  // case.
  fs::remove(in_home(".agent"));

  // A regular file now stands where a directory is needed. The message names that parent, not the
  // requested file.
  testing::put_file(in_home(".agent"), "a file");
  EXPECT_EQ(error_of({op("~/.agent/c.json")}), "配置文件路径的父级不是目录：" + in_home(".agent"));
  fs::remove(in_home(".agent"));

  fs::create_directories(in_home(".agent"));
  // The link dangles: its target does not exist. A check that follows links would take c.json for
  // a missing file, and creating it could then make the target outside the home.
  fs::create_symlink(outside + "/target", in_home(".agent/c.json"));
  EXPECT_EQ(error_of({op("~/.agent/c.json")}),
            "配置文件路径不能经过符号链接：" + in_home(".agent/c.json"));
  EXPECT_FALSE(fs::exists(outside + "/target"));
}

TEST_F(RuntimeConfigFiles, WriteChangesOnlyWhatDiffers) {
  const std::string c = in_home(".agent/deep/c.json");
  // The missing directory "deep" is created on the way. A new file has nothing to back up, and
  // without a requested mode it gets 0600.
  auto created = apply({op("~/.agent/deep/c.json", "write", "one")});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->at(0).changed);
  EXPECT_FALSE(created->at(0).backup);
  EXPECT_EQ(testing::slurp(c), "one");
  EXPECT_EQ(mode_with_special_bits(c), 0600u);

  ::chmod(c.c_str(), 0640);
  // Equal bytes and no requested mode mean nothing is rewritten, so the 0640 set just above stays.
  // The word "replace" follows the same rule as "write".
  auto same = apply({op("~/.agent/deep/c.json", "replace", "one")});
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->at(0).changed);
  EXPECT_FALSE(same->at(0).backup);
  EXPECT_EQ(mode_with_special_bits(c), 0640u);  // a rewritten file keeps its bits
  // 640 is read as octal 0640, which the file already has, so no backup is made.
  EXPECT_TRUE(apply({op("~/.agent/deep/c.json", "copy", "one", 640)})->at(0).backup ==
              std::nullopt);

  // The bytes are equal but 0600 differs from 0640, and a mode difference alone counts as a
  // change. The backup keeps the bits the file had before, 0640, while the file itself moves to
  // 0600.
  auto mode = apply({op("~/.agent/deep/c.json", "write", "one", 600)});
  ASSERT_TRUE(mode);
  EXPECT_TRUE(mode->at(0).changed);
  ASSERT_TRUE(mode->at(0).backup);
  EXPECT_TRUE(mode->at(0).backup->starts_with(c + ".backup-"));
  EXPECT_EQ(testing::slurp(*mode->at(0).backup), "one");
  EXPECT_EQ(mode_with_special_bits(*mode->at(0).backup), 0640u);
  EXPECT_EQ(mode_with_special_bits(c), 0600u);

  // The operation word is trimmed and lower-cased, and the result reports the cleaned form
  // "write".
  auto content = apply({op("~/.agent/deep/c.json", " Write ", "two")});
  ASSERT_TRUE(content);
  EXPECT_EQ(content->at(0).operation, "write");
  EXPECT_TRUE(content->at(0).changed);
  EXPECT_EQ(testing::slurp(*content->at(0).backup), "one");
  EXPECT_EQ(testing::slurp(c), "two");
  for (const auto& e : fs::directory_iterator(in_home(".agent/deep")))  // no temporary file left
    EXPECT_FALSE(e.path().filename().string().starts_with(".tavrin-config-"));
}

TEST_F(RuntimeConfigFiles, ModesAreCheckedBeforeTheFileIsRead) {
  testing::put_file(in_home(".agent/c"), "old");
  // 649 fails as a number, since 9 is not an octal digit. 1777 is valid octal but above 0777, so
  // it gets the range message instead.
  EXPECT_EQ(error_of({op("~/.agent/c", "write", "x", 649)}),
            "配置文件权限无效：649，请使用八进制权限，例如 600 或 644");
  EXPECT_EQ(error_of({op("~/.agent/c", "write", "x", 1777)}), "配置文件权限超出允许范围：1777");
  // The file exists, so write-if-missing would leave it alone anyway, yet a bad mode is still
  // refused.
  EXPECT_EQ(error_of({op("~/.agent/c", "write-if-missing", "x", 4755)}),
            "配置文件权限超出允许范围：4755");
  EXPECT_EQ(testing::slurp(in_home(".agent/c")), "old");
  EXPECT_TRUE(apply({op("~/.agent/c", "delete", "", 1777)}));  // delete ignores the mode
}

// A mode that would lock the user out of the file (and this check out of
// reading it back) is refused before the file is read, backed up or
// created: the old file keeps its bytes and bits, a missing one stays
// missing, and asking again changes nothing.
TEST_F(RuntimeConfigFiles, ModesWithoutOwnerReadAndWriteAreRefusedBeforeAnythingIsWritten) {
  testing::put_file(in_home(".agent/c"), "old");
  ::chmod(in_home(".agent/c").c_str(), 0640);
  // Each value lacks owner read, owner write or both: 400 and 477 can only read, 200 and 300
  // cannot read, and 44 and 77 give the owner nothing.
  for (std::uint32_t mode : {0u, 200u, 400u, 100u, 500u, 300u, 44u, 77u, 477u}) {
    for (const char* word : {"write", "copy", "replace", "write-if-missing"}) {
      // One path exists; the other lacks its parent directory too, so a refusal that came after
      // directory creation would show up as .agent/new.
      for (const char* path : {"~/.agent/c", "~/.agent/new/c"}) {
        SCOPED_TRACE(std::string(word) + " " + path + " " + std::to_string(mode));
        for (int again = 0; again < 2; ++again) {
          EXPECT_EQ(error_of({op(path, word, "x", mode)}),
                    "配置文件权限必须包含所有者读写（600）：" + std::to_string(mode));
        }
      }
    }
  }
  EXPECT_EQ(testing::slurp(in_home(".agent/c")), "old");
  EXPECT_EQ(mode_with_special_bits(in_home(".agent/c")), 0640u);
  EXPECT_FALSE(fs::exists(in_home(".agent/new")));
  EXPECT_TRUE(leftovers(in_home(".agent")).empty());
  // The owner digit here is 6 or 7, which holds both read and write. The content changes with the
  // mode, so each round really rewrites the file.
  for (std::uint32_t mode : {600u, 644u, 700u, 666u}) {
    auto got = apply({op("~/.agent/c", "write", "m" + std::to_string(mode), mode)});
    ASSERT_TRUE(got) << mode << ": " << got.error().message();
    // Turns the decimal digits into the octal value: 644 becomes the text "644", which read in
    // base 8 is 0644.
    EXPECT_EQ(mode_with_special_bits(in_home(".agent/c")), std::stoul(std::to_string(mode), nullptr, 8));
  }
}

// The new content is read back from the temporary file before that file
// replaces the target. Here the old file belongs to another account and is
// open to everyone but its owner (0066): its kept bits would leave the
// rewritten file, now this user's, unreadable to this user. The read-back
// fails and the old file stays as it was.
TEST_F(RuntimeConfigFiles, TheTemporaryFileIsReadBackBeforeItReplacesTheTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another account";
  const std::string c = in_home(".agent/c");
  testing::put_file(c, "old");
  // The child runs as 65534 and must be able to create files here, so the whole tree is handed to
  // that account. lchown changes a link itself rather than its target.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.root()))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  // The iterator visits what is inside the root but not the root itself, so that needs its own
  // chown.
  ASSERT_EQ(::chown(tmp_.root().c_str(), 65534, 65534), 0);
  // Has to follow the loop, which gave this file to 65534 along with the rest. Owned by root with
  // mode 0066, it can still be read by the child, because group and others have read and write.
  ASSERT_EQ(::chown(c.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(c.c_str(), 0066), 0);
  // Giving up root cannot be undone within a process, so a child does it and the parent keeps the
  // rights to inspect the result.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user ID is no longer root, setgid to another group would be
    // refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    auto got = apply({op("~/.agent/c", "write", "new")});
    // The exit status carries the outcome: 0 for the expected read-back error, 1 if the write was
    // applied, 2 for another error, 100 if the account change failed. _exit skips destructors, so
    // the child does not tear down the fixture the parent still uses.
    if (got) ::_exit(1);
    ::_exit(got.error().message().starts_with("写入后验证配置失败：") ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st {};
  ASSERT_EQ(::lstat(c.c_str(), &st), 0);
  // Owner 0 shows this is still the original file; one put in its place by the child would belong
  // to 65534.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0066u);
  EXPECT_EQ(testing::slurp(c), "old");
  // Only temporary files count as a failure here. A backup taken before the read-back may remain.
  for (const auto& name : leftovers(in_home(".agent")))
    EXPECT_FALSE(name.starts_with(".tavrin-config-")) << name;
}

// setuid, setgid and sticky bits are nothing a configuration file keeps:
// a rewrite and its backup carry at most rwx for everyone.
TEST_F(RuntimeConfigFiles, KeptBitsAreAtMostReadWriteExecute) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // The expected value is the old mode masked with 0777, for example 04755 becomes 0755 and 01600
  // becomes 0600.
  for (Case c : {Case{04755, 0755}, Case{02770, 0770}, Case{01600, 0600}, Case{06711, 0711}}) {
    SCOPED_TRACE(c.before);
    // The name holds the mode in decimal (04755 gives c2541). It only has to differ between cases.
    const std::string file = in_home(".agent/c" + std::to_string(c.before));
    testing::put_file(file, "old");
    // The mode is set after the content, because writing to a file can clear its setuid and setgid
    // bits.
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    // Makes sure the file system really kept the special bits; otherwise the later checks would
    // pass without proving anything.
    ASSERT_EQ(mode_with_special_bits(file), c.before);
    auto got = apply({op("~/.agent/c" + std::to_string(c.before), "write", "new")});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(testing::slurp(file), "new");
    EXPECT_EQ(mode_with_special_bits(file), c.after);
    ASSERT_TRUE(got->at(0).backup);
    EXPECT_EQ(mode_with_special_bits(*got->at(0).backup), c.after);
  }
}

// A control character in an expanded path or root is refused before
// anything is touched: a NUL would end the path at the file calls, after
// every check had looked at the whole text. (White space at either end of
// a template is trimmed first, a line end too.)
TEST_F(RuntimeConfigFiles, ControlCharactersInPathsAreRefusedBeforeAnythingIsTouched) {
  using namespace std::string_literals;
  // The control characters sit in the values, so the templates look harmless until they are
  // expanded. The expected messages still quote the template, "~/.agent/${TAB}", and not its
  // expansion.
  const TemplateVariables vars = {{"TAB", "a\tb"}, {"NAME", ".agent/x\x01"}};
  // The texts with a NUL use the s suffix, since a plain literal would be cut at the first NUL
  // when turned into a string. The expected messages show the character escaped, such as \x00 for
  // NUL.
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string want;
  } cases[] = {
      {"${HOME}/.zshrc\0"s,
       {"${HOME}/.zshrc\0"s},
       "配置文件路径包含控制字符：\"${HOME}/.zshrc\\x00\""},
      {"~/.agent/c\0/x"s, {"~/.agent"}, "配置文件路径包含控制字符：\"~/.agent/c\\x00/x\""},
      {"~/.agent/c\nd", {"~/.agent"}, "配置文件路径包含控制字符：\"~/.agent/c\\nd\""},
      {"~/.agent/c\x7f", {"~/.agent"}, "配置文件路径包含控制字符：\"~/.agent/c\\x7f\""},
      {"~/.agent/c\xc2\x85"
       "d",
       {"~/.agent"},
       "配置文件路径包含控制字符：\"~/.agent/c\\u0085d\""},
      {"~/.agent/${TAB}", {"~/.agent"}, "配置文件路径包含控制字符：\"~/.agent/${TAB}\""},
      {"~/${NAME}", {"~/.agent"}, "配置文件路径包含控制字符：\"~/${NAME}\""},
      {"~/.zshrc", {"~/.zshrc\0"s}, "配置文件路径包含控制字符：\"~/.zshrc\\x00\""},
      {"~/.agent/c", {"~/.agent\x1b"}, "配置文件路径包含控制字符：\"~/.agent\\x1b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    for (const char* word : {"write", "write-if-missing", "delete"})
      EXPECT_EQ(error_of({op(c.path, word, "PWN")}, vars, c.roots), c.want) << word;
  }
  EXPECT_TRUE(fs::is_empty(home_ + "/.config"));
  std::vector<std::string> names;
  // The listing must hold just the three directories the temporary home starts with, so neither
  // .zshrc nor .agent was created. Directory order is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(home_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".cache", ".config", ".local"}));

  // A root after the matching one is not looked at.
  EXPECT_TRUE(apply({op("~/.agent/c")}, {}, {"~/.agent", "~/.other\0"s}));
  // The walk takes only plain names, whoever calls it.
  auto walk = reject_runtime_config_symlinks(home_ + "/.agent/a\tb", home_);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().message(), "配置文件路径包含无效目录");
}

// A TOML file is written only when its new content parses as TOML: the old
// file stays as it was otherwise.
TEST_F(RuntimeConfigFiles, ATomlFileIsWrittenOnlyWhenItParses) {
  testing::put_file(in_home(".agent/config.toml"), "model = \"old\"\n");
  // In turn: a string that is never closed, a table defined twice, an unknown escape \a, and a
  // value without a key.
  for (const char* bad : {"model = \"router\n", "[a]\n[a]\n", "k = \"\\a\"\n", "= 1\n"}) {
    SCOPED_TRACE(bad);
    for (const char* word : {"write", "write-if-missing"}) {
      // write meets an existing file and write-if-missing a missing one. The upper-case .TOML
      // shows that the extension is matched regardless of case.
      const std::string path =
          std::string_view(word) == "write" ? "~/.agent/config.toml" : "~/.agent/new.TOML";
      EXPECT_TRUE(error_of({op(path, word, bad)}).starts_with("配置内容不是有效的 TOML："))
          << word << ": " << error_of({op(path, word, bad)});
    }
  }
  EXPECT_EQ(testing::slurp(in_home(".agent/config.toml")), "model = \"old\"\n");
  EXPECT_FALSE(fs::exists(in_home(".agent/new.TOML")));
  EXPECT_TRUE(leftovers(in_home(".agent")).empty());

  // The comment must survive, so the text is written as given and not rebuilt from the parsed
  // values. notes.txt holds the same doubled table that was refused above, but its extension asks
  // for no TOML check.
  auto good = apply({op("~/.agent/config.toml", "write", "model = \"new\" # kept\n[t]\nk = 1\n"),
                     op("~/.agent/notes.txt", "write", "[a]\n[a]\n")});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(testing::slurp(in_home(".agent/config.toml")), "model = \"new\" # kept\n[t]\nk = 1\n");
}

TEST_F(RuntimeConfigFiles, WriteIfMissingAndDelete) {
  testing::put_file(in_home(".agent/kept"), "mine");
  auto kept = apply({op("~/.agent/kept", "write-if-missing", "theirs")});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->at(0).changed);
  EXPECT_EQ(testing::slurp(in_home(".agent/kept")), "mine");

  // The missing parent directory is created, and since no file stood there before, there is no
  // backup.
  auto made = apply({op("~/.agent/new/made", "write-if-missing", "x", 644)});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->at(0).changed);
  EXPECT_FALSE(made->at(0).backup);
  EXPECT_EQ(mode_with_special_bits(in_home(".agent/new/made")), 0644u);

  // Deleting a file that is not there succeeds and reports no change.
  auto missing = apply({op("~/.agent/none", "delete")});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->at(0).changed || missing->at(0).backup);

  auto deleted = apply({op("~/.agent/kept", "delete")});
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->at(0).changed);
  EXPECT_FALSE(fs::exists(in_home(".agent/kept")));
  // A delete takes a backup too, so the removed content can still be recovered from it.
  EXPECT_EQ(testing::slurp(*deleted->at(0).backup), "mine");

  fs::create_directories(in_home(".agent/dir"));
  // A directory fails at the backup step, which comes before the removal.
  EXPECT_TRUE(error_of({op("~/.agent/dir", "delete")}).starts_with("备份配置文件失败："));
}

// A named pipe at the target is refused without being opened: reading it
// would block until some writer came. write-if-missing leaves it, as it
// leaves anything that exists.
TEST_F(RuntimeConfigFiles, ANamedPipeAtTheTargetIsRefusedWithoutBlocking) {
  fs::create_directories(in_home(".agent"));
  const std::string fifo = in_home(".agent/c.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* word : {"write", "copy", "replace", "delete", "write-if-missing"}) {
    SCOPED_TRACE(word);
    // Runs on a second thread so that a blocked open can be noticed by the time limit instead of
    // hanging the test.
    auto done =
        std::async(std::launch::async, [&] { return apply({op("~/.agent/c.json", word)}); });
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on the pipe";
      // The future must finish before the test can end, so a blocked reader has to be let go.
      // Opening the write end wakes it, and O_NONBLOCK makes that open fail at once when nobody is
      // reading. It repeats in case the pipe is opened again.
      while (done.wait_for(100ms) != std::future_status::ready) {
        base::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    }
    auto got = done.get();
    if (std::string_view(word) == "write-if-missing") {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(got->at(0).changed);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "配置文件不是普通文件：" + fifo);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  // The pipe is the sole entry left, so no operation made a backup or temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(in_home(".agent")), {}), 1);
}

TEST_F(RuntimeConfigFiles, FirstFailureEndsTheRunAndKeepsWhatWasDone) {
  testing::put_file(in_home(".agent/a"), "a0");
  auto first = op("~/.agent/a", "write", "a1");
  first.variables = json{{"k", "v"}};
  // The bad word is noticed only when its turn comes: the first file is already written and stays
  // so, and the third is never reached.
  EXPECT_EQ(error_of({first, op("~/.agent/b", "rename"), op("~/.agent/c")}),
            "应用 Agent 配置任务异常：不支持的配置文件操作：rename");
  EXPECT_EQ(testing::slurp(in_home(".agent/a")), "a1");
  EXPECT_FALSE(fs::exists(in_home(".agent/b")));
  EXPECT_FALSE(fs::exists(in_home(".agent/c")));
  std::size_t backups = 0;
  for (const auto& e : fs::directory_iterator(in_home(".agent")))
    backups += e.path().filename().string().starts_with("a.backup-");
  EXPECT_EQ(backups, 1u);

  // The file already holds "a1" from the failed run, so asking again changes nothing and makes no
  // second backup.
  auto got = apply({first});
  ASSERT_TRUE(got);
  // Fixes the serialised form: key names, their order, an explicit null for a missing backup, and
  // the variables passed through untouched.
  EXPECT_EQ(base::strict::write(base::strict::to_value(got->at(0))),
            R"({"logicalPath":"logical","path":")" + in_home(".agent/a") +
                R"(","operation":"write","changed":false,"backup":null,"variables":{"k":"v"}})");
}

}  // namespace
}  // namespace tavrin::agent_environment
