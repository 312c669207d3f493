// Descriptors, path expansion, Locate, Read and the atomic writes with
// their backups, against real files in a private temp HOME.

#include "internal/agentconfig/adapter.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::agentconfig {
namespace {

using testing::put_file;
using testing::slurp;

namespace fs = std::filesystem;

// Uses lstat, so a link at the path reports its own mode and not its target's. The mask drops the
// file type but keeps setuid, setgid and sticky beside the permission bits, so a comparison with
// 0600 also fails on one of those.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists one directory level, dot files and subdirectories included, so a left-over temporary file
// shows up. The iterator gives no fixed order; sorting lets the tests compare with a literal list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Points the environment at a private home before each test body. googletest builds a new fixture
// object per test, so files put under home() by one test do not count on, or disturb, those of
// another.
class AgentConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.apply(); }
  std::string home(const std::string& rel) const { return home_.home() + "/" + rel; }
  testing::TempHome home_;
};

// Each row must fail with exactly the given text, so a change of wording or of the order of the
// checks shows up here. The agent id is a good one throughout; only the descriptor is at fault.
TEST_F(AgentConfigTest, DescriptorsThatAreRefused) {
  struct Case {
    const char* name;
    std::string descriptor;
    std::string want;
  };
  // One path more than kMaxAdapterPaths (8). Each path is acceptable by itself, so only the count
  // can cause the refusal.
  std::string nine =
      R"({"kind":"json-provider-list","paths":["/a1","/a2","/a3","/a4","/a5","/a6","/a7","/a8","/a9"]})";
  // In the type errors, a wrong "paths" value is reported against []string, but a wrong element
  // inside it against string. The last row passes two spellings of one file: both expand and clean
  // to s.yaml in the home directory, one distinct path remains, and the text differs from that for
  // a single declared path.
  const Case cases[] = {
      {"not json", "{", "decode config adapter: unexpected end of JSON input"},
      {"paths of the wrong type", R"({"kind":"json-provider-list","paths":"x"})",
       "decode config adapter: json: cannot unmarshal string into Go struct field "
       "Descriptor.paths of type []string"},
      {"not an object", "[]",
       "decode config adapter: json: cannot unmarshal array into Go value of type "
       "agentconfig.Descriptor"},
      {"id of the wrong type", R"({"id":1,"kind":"json-provider-list","paths":["/a"]})",
       "decode config adapter: json: cannot unmarshal number into Go struct field Descriptor.id "
       "of type string"},
      {"kind of the wrong type", R"({"kind":true})",
       "decode config adapter: json: cannot unmarshal bool into Go struct field Descriptor.kind "
       "of type string"},
      {"a path of the wrong type", R"({"kind":"json-provider-list","paths":["/a",2]})",
       "decode config adapter: json: cannot unmarshal number into Go struct field "
       "Descriptor.paths of type string"},
      {"unknown kind", R"({"kind":"ini-file","paths":["/a"]})",
       "unsupported config adapter kind \"ini-file\""},
      {"kind compared exactly", R"({"kind":"JSON-provider-list","paths":["/a"]})",
       "unsupported config adapter kind \"JSON-provider-list\""},
      {"no paths", R"({"kind":"toml-provider-list","paths":[]})",
       "config adapter paths are required"},
      {"nine paths", nine, "config adapter paths are required"},
      {"line feed in a path", R"({"kind":"toml-provider-list","paths":["/a\nb"]})",
       "config adapter path is invalid"},
      {"NUL in a path", R"({"kind":"toml-provider-list","paths":["/a/.zshrc\u0000"]})",
       "config adapter path is invalid"},
      {"tab in a path", R"({"kind":"toml-provider-list","paths":["/a\tb"]})",
       "config adapter path is invalid"},
      {"DEL in a path", R"({"kind":"toml-provider-list","paths":["/a\u007f"]})",
       "config adapter path is invalid"},
      {"C1 control in a path", R"({"kind":"toml-provider-list","paths":["/a\u0085b"]})",
       "config adapter path is invalid"},
      {"control character from the environment",
       R"({"kind":"toml-provider-list","paths":["$TAVRIN_TEST_CONTROL/c.toml"]})",
       "config adapter path is invalid"},
      {"blank path", R"({"kind":"toml-provider-list","paths":["/a","  "]})",
       "config adapter path is invalid"},
      {"deepseek with one path", R"({"kind":"deepseek-harness-settings-v1","paths":["/a"]})",
       "DeepSeek Harness 配置适配器必须声明 settings.yaml 和 .credentials.yaml 两个路径"},
      {"deepseek with one file twice",
       R"({"kind":"deepseek-harness-settings-v1","paths":["$HOME/s.yaml","${HOME}/./s.yaml"]})",
       "DeepSeek Harness 配置适配器必须声明两个不同的配置文件路径"},
  };
  // The descriptor that uses this variable holds no control character itself, so its refusal must
  // come from the check made after expansion.
  testing::ScopedEnv env("TAVRIN_TEST_CONTROL", "/a\x01b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = AdapterForDescriptor(c.descriptor, "codex");
    // Stops the test when a descriptor is accepted, because error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), c.want);
  }
}

// Three spellings of one file must collapse into one path: the first loses its leading space, the
// second its double slash, the third its "x/.." step. All become c/a.json under home, so four
// declared paths give two, in the order of first appearance.
TEST_F(AgentConfigTest, DescriptorPathsExpandResolveAndDeduplicate) {
  auto a = AdapterForDescriptor(
      R"({"id":"ignored","kind":"json-provider-list","paths":[" $HOME/c/a.json","${HOME}/c//a.json","%HOME%/c/x/../a.json","rel/b.json"]})",
      "  my-agent ");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->agent_id, "my-agent");
  EXPECT_EQ(a->kind, "json-provider-list");
  // A relative path is resolved against the directory the test happens to run in, so the expected
  // value is built from getcwd instead of being fixed.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(a->paths,
            (std::vector<std::string>{home("c/a.json"), std::string(cwd) + "/rel/b.json"}));

  // The spaces around the id stay here, while the descriptor call above trimmed "  my-agent " to
  // "my-agent".
  auto id_only = AdapterForID("codex.toml.v1", " codex ");
  EXPECT_EQ(id_only.agent_id, " codex ");
  EXPECT_TRUE(id_only.kind.empty());
  EXPECT_TRUE(id_only.paths.empty());
}

TEST_F(AgentConfigTest, PathExpansionRules) {
  tavrin::testing::ScopedEnv env;
  // The chain variable holds another percent reference. "%TAVRIN_T_CHAIN%/y" therefore becomes
  // "%TAVRIN_T_A%/y" and then "alpha/y", using two of the 32 allowed replacements.
  env.set("TAVRIN_T_A", "alpha")
      .set("TAVRIN_T_CHAIN", "%TAVRIN_T_A%")
      .set("TAVRIN_T_SELF", "%TAVRIN_T_SELF%");
  // Unset explicitly, so a value inherited from the caller's environment cannot change the rows
  // that need it missing.
  env.unset("TAVRIN_T_UNSET");
  struct Case {
    const char* name;
    const char* in;
    std::string want;
  };
  // Expansion does not clean: an unset "$" name leaves "/x//y" with both slashes. The
  // self-referring and unset percent rows carry a resolvable reference after the bad one; it must
  // stay as written, which tells stopping at the bad reference from skipping over it.
  const Case cases[] = {
      {"dollar name", "/x/$TAVRIN_T_A/y", "/x/alpha/y"},
      {"braced name", "/x/${TAVRIN_T_A}y", "/x/alphay"},
      {"unset dollar is empty", "/x/$TAVRIN_T_UNSET/y", "/x//y"},
      {"lone dollar stays", "/x/$/y$", "/x/$/y$"},
      {"percent name", "%TAVRIN_T_A%/y", "alpha/y"},
      {"percent chain", "%TAVRIN_T_CHAIN%/y", "alpha/y"},
      {"percent self reference stops", "%TAVRIN_T_SELF%/%TAVRIN_T_A%",
       "%TAVRIN_T_SELF%/%TAVRIN_T_A%"},
      {"unset percent stops", "%TAVRIN_T_UNSET%/%TAVRIN_T_A%", "%TAVRIN_T_UNSET%/%TAVRIN_T_A%"},
      {"unpaired percent", "/x/%TAVRIN_T_A", "/x/%TAVRIN_T_A"},
      {"user profile is home", "%USERPROFILE%/.c", home_.home() + "/.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_config_path(c.in), c.want);
  }
}

// An unset percent reference stays in the path as plain text. The result then has no leading
// slash, so it counts as relative and lands under the working directory instead of being refused.
TEST_F(AgentConfigTest, UnsetPercentReferenceBecomesRelativeToTheWorkingDirectory) {
  tavrin::testing::ScopedEnv env("TAVRIN_T_NOPE", nullptr);
  auto a = AdapterForDescriptor(
      R"({"kind":"json-provider-list","paths":["%TAVRIN_T_NOPE%/a.json"]})", "x");
  ASSERT_TRUE(a.has_value());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(a->paths.at(0), std::string(cwd) + "/%TAVRIN_T_NOPE%/a.json");
}

TEST_F(AgentConfigTest, LocatePrefersAnExistingFile) {
  fs::create_directories(home("dir.json"));
  put_file(home("there.json"), "{}");
  // A directory does not count as a configuration file. With one path missing and the other a
  // directory, Locate falls back to the first, which gives a writer a place to create the file.
  // Once a real file is appended, it wins although it stands last.
  Adapter a{"x", "json-provider-list", {home("missing.json"), home("dir.json")}};
  EXPECT_EQ(*Locate(a), home("missing.json"));
  a.paths.push_back(home("there.json"));
  EXPECT_EQ(*Locate(a), home("there.json"));
  a.paths.clear();
  EXPECT_EQ(Locate(a).error().message(), "agent configuration path is not supported");
}

TEST_F(AgentConfigTest, ReadAnswersMissingAndRefusesBlankPaths) {
  // Two layers come back: the Result tells whether the read failed, the optional inside it whether
  // the file exists. A missing file is therefore a success holding nullopt.
  auto missing = Read(home("nope.toml"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  put_file(home("a.toml"), "model = \"x\"\n");
  // The first star opens the Result, the second the optional. The spaces around the path are
  // trimmed before the file is opened.
  EXPECT_EQ(**Read(" " + home("a.toml") + " "), "model = \"x\"\n");
  for (const char* blank : {"", "   ", " . "}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(Read(blank).error().message(), "config path is required");
  }
}

// A file call would end the path at the NUL: "c.toml\0x" is not "c.toml".
TEST_F(AgentConfigTest, PathsWithControlCharactersAreRefusedBeforeAnyFileCall) {
  using namespace std::string_literals;
  // This file must exist: if a path were cut at its NUL, Read would succeed and the writes would
  // replace this very file, which the checks at the end would notice.
  put_file(home("c.toml"), "model = \"x\"\n");
  // The s suffix is needed where a NUL is embedded. A plain literal converted to std::string would
  // end at the NUL, and the row would test an ordinary path.
  for (const std::string& path :
       {home("c.toml\0x"s), home("c.toml\n"), home("c.toml\x7f"), home("new\0/c.toml"s)}) {
    // PrintToString escapes the control characters, so a failure message shows which path was
    // tried.
    SCOPED_TRACE(::testing::PrintToString(path));
    EXPECT_EQ(Read(path).error().message(), "config path is invalid");
    EXPECT_EQ(WriteRaw(path, "model = \"y\"\n").error().message(), "config path is invalid");
    EXPECT_EQ(WriteJSON(path, base::json::Value::object()).error().message(),
              "config path is invalid");
  }
  EXPECT_EQ(slurp(home("c.toml")), "model = \"x\"\n");
  // The full listing proves that no backup, temporary file or "new" directory was made before the
  // refusal.
  EXPECT_EQ(names_in(home_.home()),
            (std::vector<std::string>{".cache", ".config", ".local", "c.toml"}));
}

// A TOML file is replaced only by content that parses as TOML; nothing is
// written otherwise, not even a backup. Other files take any bytes.
TEST_F(AgentConfigTest, ATomlFileIsReplacedOnlyByToml) {
  put_file(home("cfg/config.toml"), "model = \"old\"\n");
  // The four texts fail in different ways: an unclosed string, a table defined twice, an unknown
  // escape and a key without a value. Each is tried on an existing file and on a new one whose
  // ending has mixed case.
  for (const char* bad : {"model = \"router\n", "[t]\n[t]\n", "k = \"\\a\"\n", "one\n"}) {
    SCOPED_TRACE(bad);
    for (const char* name : {"cfg/config.toml", "cfg/new.Toml"}) {
      auto got = WriteRaw(home(name), bad);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message().rfind("config is not valid TOML: line ", 0), 0u)
          << got.error().message();
    }
  }
  EXPECT_EQ(names_in(home("cfg")), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(slurp(home("cfg/config.toml")), "model = \"old\"\n");
  EXPECT_EQ(WriteRaw(home("cfg/config.toml"), "[t]\n[t]\n").error().message(),
            "config is not valid TOML: line 2, column 1: Error while parsing table header: "
            "cannot redefine existing table 't'");

  // Parsing only decides whether the write goes ahead. The bytes are stored as given, so the
  // single quotes and the comment survive. The text file below takes the very bytes refused for
  // the TOML one.
  ASSERT_TRUE(WriteRaw(home("cfg/config.toml"), "model = 'new' # set\n[t]\nk = 1\n"));
  EXPECT_EQ(slurp(home("cfg/config.toml")), "model = 'new' # set\n[t]\nk = 1\n");
  ASSERT_TRUE(WriteRaw(home("cfg/notes.txt"), "[t]\n[t]\n"));
}

TEST_F(AgentConfigTest, WritesReplaceAtomicallyAndKeepPrivateBackups) {
  // None of the three directories exists yet, so the first write has to create them, and with mode
  // 0700.
  std::string target = home("deep/new/dir/config.toml");
  auto first = WriteRaw(target, "n = 1\n");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, "");
  EXPECT_EQ(slurp(target), "n = 1\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(home("deep/new/dir")), 0700u);

  auto second = WriteRaw(target, "n = 2\n");
  ASSERT_TRUE(second.has_value());
  // Backup names carry the time of the write: the next write comes later.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto third = WriteRaw(target, "n = 3\n");
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*second, *third);
  const std::regex stamp(R"(.*/config\.toml\.backup-\d{8}T\d{6}\.\d{9}Z)");
  for (const auto& b : {*second, *third}) {
    SCOPED_TRACE(b);
    EXPECT_TRUE(std::regex_match(b, stamp));
    EXPECT_EQ(mode_of(b), 0600u);
  }
  // Each backup holds what its own write replaced: the second write saved 1, the third saved 2.
  // With the target that makes three names in the directory.
  EXPECT_EQ(slurp(*second), "n = 1\n");
  EXPECT_EQ(slurp(*third), "n = 2\n");
  EXPECT_EQ(slurp(target), "n = 3\n");
  // No temporary file is left behind.
  EXPECT_EQ(names_in(home("deep/new/dir")).size(), 3u);
}

// Saving and replacing treat the link differently. The backup is read through it and holds the
// bytes of elsewhere.json, while the rename puts a regular file in place of the link itself and
// leaves elsewhere.json untouched.
TEST_F(AgentConfigTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  put_file(home("elsewhere.json"), "{\"keep\":true}\n");
  fs::create_directories(home("cfg"));
  fs::create_symlink(home("elsewhere.json"), home("cfg/a.json"));
  auto backup = WriteJSON(home("cfg/a.json"), base::json::Value::object());
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  EXPECT_FALSE(fs::is_symlink(home("cfg/a.json")));
  EXPECT_EQ(slurp(home("cfg/a.json")), "{}\n");
  EXPECT_EQ(slurp(home("elsewhere.json")), "{\"keep\":true}\n");
  EXPECT_EQ(slurp(*backup), "{\"keep\":true}\n");
}

TEST_F(AgentConfigTest, WriteJsonSortsKeysAndEscapesHtml) {
  // The numbers test the formatting: 1.0 loses its fraction, 1e21 gains a plus sign, and
  // 12345678901234567890, too large for a signed 64-bit integer, keeps every digit. Keys are
  // sorted in the nested object too, so "y" comes before "z".
  auto value =
      base::json::decode_all(R"({"b":1,"a":"<&>","c":{"z":1.0,"y":[1e21,12345678901234567890]}})");
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(WriteJSON(home("a.json"), *value).has_value());
  EXPECT_EQ(slurp(home("a.json")),
            "{\n"
            "  \"a\": \"\\u003c\\u0026\\u003e\",\n"
            "  \"b\": 1,\n"
            "  \"c\": {\n"
            "    \"y\": [\n"
            "      1e+21,\n"
            "      12345678901234567890\n"
            "    ],\n"
            "    \"z\": 1\n"
            "  }\n"
            "}\n");
}

TEST_F(AgentConfigTest, FailedReplaceLeavesNoTemporaryFile) {
  // A directory at the target cannot be replaced by a file.
  fs::create_directories(home("cfg/a.json"));
  // The failure comes only at the rename, when the temporary file already exists. The listing
  // below shows that it was removed again and that no backup was made of the directory.
  auto r = WriteRaw(home("cfg/a.json"), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("replace config: rename ", 0), 0u) << r.error().message();
  EXPECT_EQ(names_in(home("cfg")), std::vector<std::string>{"a.json"});
  EXPECT_EQ(WriteRaw("  ", "x").error().message(), "config path is required");

  // A file where the directory should be.
  put_file(home("file"), "");
  // "file" is a regular file, so the parent directory cannot be created and the write ends before
  // any backup or temporary file.
  auto d = WriteRaw(home("file/a.json"), "x");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message().rfind("create config directory: ", 0), 0u) << d.error().message();
}

}  // namespace
}  // namespace tavrin::agentconfig
