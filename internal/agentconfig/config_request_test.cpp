// The config request: how a --stdin document lays over the flags, the answer
// documents of a read and a write, and the refusal texts, against real files
// in a private HOME.

#include "internal/agentconfig/config_request.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::agentconfig {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The flags fill every field but adapter, so a value that is wrongly kept or wrongly cleared shows
// up in the comparison.
TEST(ConfigRequestDecode, DocumentOverFlags) {
  // Positional, in the order of the struct: agent, adapterId, adapter, operation, path, input,
  // rawInput. A field added in the middle would shift these values and those of the rows below.
  ConfigRequest flags{"flag-agent", "flag-adapter", "",        "write",
                      "/flag/path", "{\"f\":1}",    "flag raw"};
  struct Case {
    const char* name;
    const char* doc;
    ConfigRequest want;
  };
  // A null document acts like an empty object: texts are cleared, while operation and input keep
  // the flags' values. The input "[1, 2]" keeps its inner space, because it is carried as raw text
  // and not written anew.
  const Case cases[] = {
      {"empty document clears all but operation and input",
       "{}",
       {"", "", "", "write", "", "{\"f\":1}", ""}},
      {"every member",
       R"({"agent":"a","adapterId":"x.v1","adapter":{"kind":"k"},)"
       R"("operation":"read","path":"/p","input":[1, 2],"rawInput":"r"})",
       {"a", "x.v1", R"({"kind":"k"})", "read", "/p", "[1, 2]", "r"}},
      {"blank operation keeps the flag",
       R"({"operation":""})",
       {"", "", "", "write", "", "{\"f\":1}", ""}},
      {"null document", "null", {"", "", "", "write", "", "{\"f\":1}", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags are passed by value, so every row starts from the same ones.
    auto r = decode_config_request(c.doc, flags);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->agent, c.want.agent);
    EXPECT_EQ(r->adapterId, c.want.adapterId);
    EXPECT_EQ(r->adapter, c.want.adapter);
    EXPECT_EQ(r->operation, c.want.operation);
    EXPECT_EQ(r->path, c.want.path);
    EXPECT_EQ(r->input, c.want.input);
    EXPECT_EQ(r->rawInput, c.want.rawInput);
  }
  // An empty document holds no first JSON value and gives "EOF", unlike "{}", which is accepted.
  // The other two name the Go type or field they failed on.
  EXPECT_EQ(decode_config_request("", flags).error().message(), "EOF");
  EXPECT_EQ(decode_config_request("[]", flags).error().message(),
            "json: cannot unmarshal array into Go value of type main.configRequest");
  EXPECT_EQ(decode_config_request(R"({"agent":1})", flags).error().message(),
            "json: cannot unmarshal number into Go struct field configRequest.agent of type "
            "string");
}

// Gives each test a private home and a way to build requests against it. request() names the agent
// "claude" and leaves the adapter id empty, so no Codex key is appended unless a test changes the
// agent.
class ConfigRequestRun : public ::testing::Test {
 protected:
  void SetUp() override { home_.apply(); }
  std::string home(const std::string& rel) const { return home_.home() + "/" + rel; }
  ConfigRequest request(std::string operation, std::string path) const {
    ConfigRequest r;
    r.agent = "claude";
    r.operation = std::move(operation);
    r.path = std::move(path);
    return r;
  }
  testing::TempHome home_;
};

TEST_F(ConfigRequestRun, WriteThenReadAnswers) {
  // The cfg directory does not exist yet; the write creates it. As no file was there before, the
  // backup in the answer is "".
  ConfigRequest w = request("write", home("cfg/a.json"));
  w.input = R"({"b":1,"a":"<"})";
  auto wrote = run_config_request(w);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  // Comparing the marshalled text checks the order of the keys as well as their values.
  EXPECT_EQ(json::marshal(*wrote), R"({"backup":"","path":")" + home("cfg/a.json") + "\"}");

  auto read = run_config_request(request("read", home("cfg/a.json")));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The read returns the file's bytes as text, so it shows what the write made of the input:
  // sorted keys, two-space indentation and "<" written as an escape.
  EXPECT_EQ((*read)["content"], "{\n  \"a\": \"\\u003c\",\n  \"b\": 1\n}\n");
  EXPECT_EQ(read->begin().key(), "content");

  // Reading a file that does not exist is a success with empty content, not an error.
  auto missing = run_config_request(request("read", home("none.toml")));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)["content"], "");
}

TEST_F(ConfigRequestRun, CodexReadAppendsTheKeptKey) {
  fs::create_directories(home(".codex"));
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // read below opens the file. The spaces around the key are there to be trimmed.
  std::ofstream(home(".codex/auth.json")) << R"({"OPENAI_API_KEY":" sk-1 "})";
  std::ofstream(home("c.toml")) << "model_provider = \"acme\"\n";
  ConfigRequest r = request("read", home("c.toml"));
  // With no adapter id set, the agent's name alone switches the merge on.
  r.agent = "codex";
  auto read = run_config_request(r);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The file ends with a newline and the merge adds another, hence the blank line before the
  // section. The provider "acme" comes from the file, since auth.json names none.
  EXPECT_EQ((*read)["content"],
            "model_provider = \"acme\"\n\n[model_providers.acme]\n"
            "experimental_bearer_token = \"sk-1\"\n");
}

// The provider comes from the top-level model_provider as TOML reads it
// (comments, quoting and escapes, no other key that merely begins alike),
// and the key and the provider name are written as TOML writes them, so
// that the section is TOML too.
TEST_F(ConfigRequestRun, CodexProviderIsReadAndWrittenAsToml) {
  struct Case {
    const char* name;
    std::string content;
    std::string auth;
    std::string section;  // what the read appends
  };
  const std::string key = R"({"OPENAI_API_KEY":"sk-1"})";
  const std::string token = "experimental_bearer_token = \"sk-1\"\n";
  // In the literal string the backslash stands for itself, so the provider is my\router and its
  // key needs quotes with the backslash doubled. A model_provider inside a table, or one that is a
  // number, does not count, and "openai" takes its place. In the last row, 0x07 and 0x7f come out
  // as escapes, U+0085 stays as its two UTF-8 bytes, and the surrogate pair becomes one four-byte
  // character.
  const Case cases[] = {
      {"trailing comment", "model_provider = \"router\" # routed\n", key,
       "[model_providers.router]\n" + token},
      {"no space before the comment", "model_provider=\"router\"#routed\n", key,
       "[model_providers.router]\n" + token},
      {"literal string", "model_provider = 'my\\router' # raw\n", key,
       "[model_providers.\"my\\\\router\"]\n" + token},
      {"escape in the value", "model_provider = \"r\\u00e9\"\n", key,
       "[model_providers.\"r\xc3\xa9\"]\n" + token},
      {"dotted key before it",
       "model_providers.router.name = \"Router\"\nmodel_provider_note = \"x\"\n"
       "model_provider = \"router\"\n",
       key, "[model_providers.router]\n" + token},
      {"only inside a table", "[profiles.p]\nmodel_provider = \"other\"\n", key,
       "[model_providers.openai]\n" + token},
      {"not a text", "model_provider = 7\n", key, "[model_providers.openai]\n" + token},
      {"a name that needs quoting", "",
       R"({"OPENAI_API_KEY":"sk-1","OPENAI_PROVIDER":"my.provider x"})",
       "[model_providers.\"my.provider x\"]\n" + token},
      {"a key with control characters", "",
       R"({"OPENAI_API_KEY":"a\u0007\u007f\t\"\\\u00e9\u0085\ud83d\ude00"})",
       "[model_providers.openai]\nexperimental_bearer_token = "
       "\"a\\u0007\\u007F\\t\\\"\\\\\xc3\xa9\xc2\x85\xf0\x9f\x98\x80\"\n"},
  };
  fs::create_directories(home(".codex"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening for output truncates, so nothing of the previous row's file remains.
    std::ofstream(home(".codex/auth.json")) << c.auth;
    std::ofstream(home("c.toml")) << c.content;
    ConfigRequest r = request("read", home("c.toml"));
    r.agent = "codex";
    auto read = run_config_request(r);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // The original content must come back byte for byte in front of the section, comments and odd
    // spacing included.
    EXPECT_EQ((*read)["content"].get<std::string>(), c.content + "\n" + c.section);
  }
}

// Codex keeps auth.json in $CODEX_HOME, else ~/.codex; one left in
// ~/.codex-cli is still read when Codex's home has none.
TEST_F(ConfigRequestRun, CodexKeyFromCodexHome) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below the temp root
    bool codex_home;                                         // CODEX_HOME=<root>/moved
    std::string key;                                         // "" for no section
  };
  // Each place gets a different key, so the key in the answer tells which file was used.
  const std::string in_home = R"({"OPENAI_API_KEY":"sk-home"})";
  const std::string in_old = R"({"OPENAI_API_KEY":"sk-old"})";
  const std::string in_moved = R"({"OPENAI_API_KEY":"sk-moved"})";
  // The last row shows that CODEX_HOME takes the place of ~/.codex: the directory it names has no
  // file, and the search goes on to ~/.codex-cli without using the key in ~/.codex.
  const Case cases[] = {
      {"codex home", {{"home/.codex/auth.json", in_home}}, false, "sk-home"},
      {"old place", {{"home/.codex-cli/auth.json", in_old}}, false, "sk-old"},
      {"codex home first",
       {{"home/.codex/auth.json", in_home}, {"home/.codex-cli/auth.json", in_old}},
       false,
       "sk-home"},
      {"CODEX_HOME",
       {{"home/.codex/auth.json", in_home}, {"moved/auth.json", in_moved}},
       true,
       "sk-moved"},
      {"CODEX_HOME without a file, old place",
       {{"home/.codex/auth.json", in_home}, {"home/.codex-cli/auth.json", in_old}},
       true,
       "sk-old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one temporary root. A file left from an earlier row could win the search, so
    // the three places are emptied first.
    for (const char* dir : {"home/.codex", "home/.codex-cli", "moved"})
      fs::remove_all(home_.root() + "/" + dir);
    for (const auto& [rel, text] : c.files) {
      fs::create_directories(fs::path(home_.root() + "/" + rel).parent_path());
      std::ofstream(home_.root() + "/" + rel) << text;
    }
    // A named variable, so the pointer from c_str() stays valid for as long as env lives.
    const std::string moved = home_.root() + "/moved";
    // Rows without the variable pass a null pointer to unset it, so that a CODEX_HOME in the
    // environment of the test run has no influence. The setting ends with each round of the loop.
    testing::ScopedEnv env("CODEX_HOME", c.codex_home ? moved.c_str() : nullptr);
    // This file is never created, so the content in the answer is the appended section alone.
    ConfigRequest r = request("read", home("none.toml"));
    r.agent = "codex";
    auto read = run_config_request(r);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ((*read)["content"],
              c.key.empty()
                  ? ""
                  : "\n[model_providers.openai]\nexperimental_bearer_token = \"" + c.key + "\"\n");
  }
}

TEST_F(ConfigRequestRun, RefusalTexts) {
  struct Case {
    const char* name;
    const char* operation;
    const char* path;
    const char* input;
    const char* error;
  };
  // Each row breaks one rule and keeps the ones checked before it. The TOML row has good JSON, so
  // only the file's ending can refuse it; the "{" row has the right ending and is not empty, so it
  // gets as far as the JSON decoder.
  const Case cases[] = {
      {"unknown operation", "delete", "x.json", "", "unsupported config operation"},
      {"structured write of a non-JSON file", "write", "x.toml", "{}",
       "this Agent configuration format requires a dedicated adapter"},
      {"write without input", "write", "x.json", "", "--input is required for write"},
      {"write of bad JSON", "write", "x.json", "{",
       "input must be valid JSON: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRequest r = request(c.operation, home(c.path));
    r.input = c.input;
    auto got = run_config_request(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A path is given, but the descriptor is still decoded first, and its error ends the request
  // before any file is opened.
  ConfigRequest bad_adapter = request("read", home("x.json"));
  bad_adapter.adapter = R"({"kind":"ini"})";
  EXPECT_EQ(run_config_request(bad_adapter).error().message(),
            "decode config adapter: unsupported config adapter kind \"ini\"");
}

}  // namespace
}  // namespace tavrin::agentconfig
