// `tavrin-agent config` as the desktop runs it: one request on standard
// input, one answer on standard output, files in a private HOME. Proves the
// answers' exact forms, which request fields win over flags, the refusal
// texts, the Codex credentials merge and the DeepSeek Harness branch.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/agent_run.h"
#include "testing/files.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using tavrin::base::RunOutput;
using tavrin::base::SpawnOptions;
using tavrin::testing::slurp;
// Compared with the whole of standard error, final newline included, so a change to the command's
// usage text must be repeated here.
const std::string kUsage =
    "usage: tavrin-agent config --agent <id> [--adapter <profile-id>] [--path <path>] "
    "[--operation read|write]\n";

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by the next. Within one test, all runs share the same home_.
class ConfigCommand : public ::testing::Test {
 protected:
  // Leaves the exit status to the caller, which suits both success and refusal tests. An input of
  // nullopt is distinct from an empty string, which stands for a request that was sent but is
  // empty. The working directory is the temp root, so a relative path in a request resolves inside
  // the private tree.
  RunOutput run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), "config");
    SpawnOptions opts = tavrin::testing::agent_command(args, home_);
    opts.cwd = home_.root();
    return tavrin::testing::run_to_end(std::move(opts), std::move(input));
  }
  // Runs with --stdin and expects success; the answer parsed.
  json::Value ok(const std::string& request) {
    // These checks do not stop the test: output that cannot be decoded becomes a default
    // json::Value, and the caller's own expectations then run against that.
    RunOutput r = run({"--stdin"}, request);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
    return json::decode_all(r.out).value_or(json::Value());
  }
  // Runs with --stdin and expects exit 1 with exactly `message`.
  void fails(const std::string& request, const std::string& message) {
    RunOutput r = run({"--stdin"}, request);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, message + "\n");
    // A refusal must leave standard output empty, so that a reader of the answer does not get a
    // partial one.
    EXPECT_EQ(r.out, "");
  }
  std::string home(const std::string& rel) const { return home_.home() + "/" + rel; }
  void put(const std::string& path, const std::string& text) {
    tavrin::testing::put_file(path, text);
  }

  tavrin::testing::TempHome home_;
};

TEST_F(ConfigCommand, JsonWriteAnswersThePathAndBacksUpOnTheSecondWrite) {
  const std::string request =
      R"({"agent":"x","adapter":{"id":"i","kind":"json-provider-list","paths":["$HOME/c/a.json"]},)"
      R"("operation":"write","input":{"b":1,"a":"<"}})";
  RunOutput first = run({"--stdin"}, request);
  ASSERT_EQ(first.status.code, 0) << first.err;
  EXPECT_EQ(first.out, R"({"backup":"","path":")" + home("c/a.json") + "\"}\n");
  EXPECT_EQ(slurp(home("c/a.json")), "{\n  \"a\": \"\\u003c\",\n  \"b\": 1\n}\n");
  struct stat st;
  ASSERT_EQ(stat(home("c/a.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same request again: a backup is expected because the file now exists, even though the
  // content to write is identical.
  json::Value second = ok(request);
  std::string backup = second["backup"].get<std::string>();
  EXPECT_TRUE(backup.starts_with(home("c/a.json.backup-"))) << backup;
  EXPECT_TRUE(backup.ends_with("Z"));
  EXPECT_EQ(slurp(backup), "{\n  \"a\": \"\\u003c\",\n  \"b\": 1\n}\n");
}

TEST_F(ConfigCommand, ReadAnswersContentAndTheLocatedPath) {
  const std::string adapter =
      R"("adapter":{"kind":"toml-provider-list","paths":["${HOME}/.tool/missing.toml","${HOME}/.tool/config.toml"]})";
  // Neither candidate exists yet, so the answer is empty content with the first path of the list,
  // and the command still succeeds. Leaving out the operation means read.
  json::Value missing = ok(R"({"agent":"tool",)" + adapter + "}");
  EXPECT_EQ(missing["content"], "");
  EXPECT_EQ(missing["path"], home(".tool/missing.toml"));

  put(home(".tool/config.toml"), "model = \"m\"\n");
  // Now only the second candidate exists, and it is chosen over the earlier missing one.
  json::Value found = ok(R"({"agent":"tool","operation":"read",)" + adapter + "}");
  EXPECT_EQ(found["content"], "model = \"m\"\n");
  EXPECT_EQ(found["path"], home(".tool/config.toml"));

  // An explicit path is used unchanged.
  json::Value given = ok(R"({"agent":"tool","path":"rel/../x.toml"})");
  // The path is neither made absolute nor shortened to "x.toml", and a file that does not exist is
  // no error.
  EXPECT_EQ(given["path"], "rel/../x.toml");
}

TEST_F(ConfigCommand, RequestFieldsReplaceTheFlags) {
  put(home("flag.json"), "{\"from\":\"flag\"}");
  // Without --stdin the flags are the request.
  RunOutput flags = run({"--agent", "x", "--path", home("flag.json")});
  ASSERT_EQ(flags.status.code, 0) << flags.err;
  EXPECT_EQ(flags.out,
            R"({"content":"{\"from\":\"flag\"}","path":")" + home("flag.json") + "\"}\n");

  // A request without a path ignores --path: no path and no adapter.
  RunOutput no_path = run({"--stdin", "--path", home("flag.json")}, R"({"agent":"x"})");
  // The file named by --path exists, so a command that fell back to the flag would succeed here
  // instead of failing.
  EXPECT_EQ(no_path.status.code, 1);
  EXPECT_EQ(no_path.err, "locate config: agent configuration path is not supported\n");

  // A request without an agent fails even when --agent is given.
  RunOutput no_agent = run({"--stdin", "--agent", "x"}, R"({"path":"/tmp/x.json"})");
  EXPECT_EQ(no_agent.status.code, 1);
  EXPECT_EQ(no_agent.err, kUsage);

  // --operation and --input stay when the request leaves them out.
  RunOutput write = run({"--stdin", "--operation", "write", "--input", "[1,2]"},
                        R"({"agent":"x","path":")" + home("w.json") + "\"}");
  // JSON from --input goes through the same formatting as a request's input: "[1,2]" is written
  // with one element per line. A top-level array is accepted as well as an object.
  ASSERT_EQ(write.status.code, 0) << write.err;
  EXPECT_EQ(slurp(home("w.json")), "[\n  1,\n  2\n]\n");

  RunOutput usage = run({});
  EXPECT_EQ(usage.status.code, 1);
  EXPECT_EQ(usage.err, kUsage);
  // An unknown flag exits with 2, while a missing agent exits with 1 as above.
  EXPECT_EQ(run({"--no-such-flag"}).status.code, 2);
}

TEST_F(ConfigCommand, RefusalTexts) {
  // Kept outside the table because the check after the loop needs the same path, to show that the
  // refused write created no file.
  const std::string toml = home("c.toml");
  struct Case {
    const char* name;
    std::string request;
    std::string message;
  };
  // Each message is matched in full by fails(). Empty input and input cut off in the middle give
  // different texts, "EOF" and "unexpected EOF". An empty or null descriptor counts as no adapter,
  // and operation names are case-sensitive. The blank path passes the locating step and is refused
  // only when read, hence its "read config:" prefix.
  const Case cases[] = {
      {"empty input", "", "decode config request: EOF"},
      {"cut input", R"({"agent":)", "decode config request: unexpected EOF"},
      {"wrong type", R"({"agent":5})",
       "decode config request: json: cannot unmarshal number into Go struct field "
       "configRequest.agent of type string"},
      {"empty descriptor", R"({"agent":"x","adapter":{}})",
       "locate config: agent configuration path is not supported"},
      {"null descriptor", R"({"agent":"x","adapter":null})",
       "locate config: agent configuration path is not supported"},
      {"unknown kind", R"({"agent":"x","adapter":{"kind":"ini","paths":["/a"]}})",
       "decode config adapter: unsupported config adapter kind \"ini\""},
      {"capital operation", R"({"agent":"x","path":"/tmp/a.json","operation":"Read"})",
       "unsupported config operation"},
      {"json write to toml",
       R"({"agent":"x","path":")" + toml + R"(","operation":"write","input":{}})",
       "this Agent configuration format requires a dedicated adapter"},
      {"write without input", R"({"agent":"x","path":"/tmp/a.json","operation":"write"})",
       "--input is required for write"},
      {"blank read path", R"({"agent":"x","path":"  "})", "read config: config path is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fails(c.request, c.message);
  }
  EXPECT_FALSE(fs::exists(toml));

  RunOutput bad =
      run({"--agent", "x", "--path", home("a.json"), "--operation", "write", "--input", "{nope"});
  EXPECT_EQ(bad.status.code, 1);
  // Only the start of the message is fixed here; the detail after "invalid character" may vary.
  EXPECT_TRUE(bad.err.starts_with("input must be valid JSON: invalid character")) << bad.err;
}

TEST_F(ConfigCommand, RawAndUpperCaseJsonWrites) {
  json::Value raw = ok(R"({"agent":"x","path":")" + home("c.toml") +
                       R"(","operation":"write","rawInput":"model = \"m\"\n"})");
  // Raw input is allowed for the .toml path that refuses structured input in RefusalTexts, and is
  // stored as given once the JSON escapes are decoded. The backup is empty because the file is
  // new.
  EXPECT_EQ(raw["backup"], "");
  EXPECT_EQ(slurp(home("c.toml")), "model = \"m\"\n");
  json::Value upper = ok(R"({"agent":"x","path":")" + home("C.JSON") +
                         R"(","operation":"write","input":{"k":true}})");
  // The extension is matched without regard to case, so C.JSON takes structured input and gets the
  // usual indentation.
  EXPECT_EQ(slurp(home("C.JSON")), "{\n  \"k\": true\n}\n");
}

TEST_F(ConfigCommand, CodexReadShowsTheKeptApiKeyAsAProviderSection) {
  const std::string config = home(".codex/config.toml");
  const std::string auth = home(".codex/auth.json");
  const std::string request = R"({"agent":"codex","path":")" + config + "\"}";
  struct Case {
    const char* name;
    std::string auth;
    std::optional<std::string> config;
    std::string want;
  };
  // The provider name comes from the config's model_provider line in the first case, from
  // OPENAI_PROVIDER in the third, and is otherwise "openai"; a null OPENAI_PROVIDER counts as
  // absent. The key is trimmed and then quoted for TOML, so the value ` sk-"1" ` ends up as
  // "sk-\"1\"". The section follows a newline, which is why an empty or absent config gives
  // content starting with one. An object among the auth values turns the merge off.
  const Case cases[] = {
      {"provider from the config line", R"({"OPENAI_API_KEY":" sk-\"1\" "})",
       "model_provider = \"proxy\"\n",
       "model_provider = \"proxy\"\n\n[model_providers.proxy]\n"
       "experimental_bearer_token = \"sk-\\\"1\\\"\"\n"},
      {"default provider", R"({"OPENAI_API_KEY":"sk-2","OPENAI_PROVIDER":null})", "model = \"m\"\n",
       "model = \"m\"\n\n[model_providers.openai]\nexperimental_bearer_token = \"sk-2\"\n"},
      {"named provider", R"({"OPENAI_API_KEY":"sk-3","OPENAI_PROVIDER":"corp"})", "",
       "\n[model_providers.corp]\nexperimental_bearer_token = \"sk-3\"\n"},
      {"no config file", R"({"OPENAI_API_KEY":"sk-4"})", std::nullopt,
       "\n[model_providers.openai]\nexperimental_bearer_token = \"sk-4\"\n"},
      {"object value adds nothing", R"({"OPENAI_API_KEY":"sk-5","tokens":{"a":1}})",
       "model = \"m\"\n", "model = \"m\"\n"},
      {"blank key adds nothing", R"({"OPENAI_API_KEY":"  "})", "x = 1\n", "x = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(auth, c.auth);
    // All cases share one home, so the previous case's config has to go first; otherwise "no
    // config file" would read the file left by "named provider". Removing a file that does not
    // exist is not an error.
    fs::remove(config);
    if (c.config) put(config, *c.config);
    json::Value answer = ok(request);
    EXPECT_EQ(answer["content"], c.want);
    // The section appears only in the answer: the read must leave an existing config unchanged and
    // must not create an absent one.
    if (c.config) {
      EXPECT_EQ(slurp(config), *c.config);
    } else {
      EXPECT_FALSE(fs::exists(config));
    }
  }
  // Another Agent gets no merge.
  put(auth, R"({"OPENAI_API_KEY":"sk-6"})");
  // Relies on the config file left by the last table case, "x = 1\n". A new case added at the end
  // of the table changes the content expected here.
  json::Value other = ok(R"({"agent":"claude","path":")" + config + "\"}");
  EXPECT_EQ(other["content"], "x = 1\n");
  // The profile's adapter id turns it on for any Agent id.
  json::Value by_id =
      ok(R"({"agent":"c2","adapterId":" codex.toml.v1 ","path":")" + config + "\"}");
  // The id is sent with spaces around it, so this also shows that it is trimmed before being
  // compared.
  EXPECT_NE(by_id["content"].get<std::string>().find("[model_providers."), std::string::npos);
}

TEST_F(ConfigCommand, DeepSeekHarnessReadsAndWritesBothFiles) {
  const std::string adapter =
      R"("adapter":{"id":"deepseek.v1","kind":"deepseek-harness-settings-v1","paths":["$HOME/.ds/settings.yaml","$HOME/.ds/.credentials.yaml"]})";
  // The explicit path is ignored in this branch: the answer reports the adapter's first path as
  // "path" and both of them as "paths".
  json::Value read = ok(R"({"agent":"deepseek","path":"/ignored.json",)" + adapter + "}");
  EXPECT_EQ(read["path"], home(".ds/settings.yaml"));
  EXPECT_EQ(read["paths"],
            json::Value::array({home(".ds/settings.yaml"), home(".ds/.credentials.yaml")}));
  // The content is itself a JSON document held in a string, so it needs a second decoding. Neither
  // YAML file exists yet, so the model checked below is a default.
  auto document = json::decode_all(read["content"].get<std::string>());
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ((*document)["model"], "deepseek-flash");

  json::Value write = ok(
      R"({"agent":"deepseek","operation":"write",)" + adapter +
      R"(,"input":{"providers":[{"apiKey":"sk-d","baseUrl":"https://api.example/","model":"m1"}]}})");
  // There is one backup entry for each file, and both are empty because this write creates the
  // files.
  EXPECT_EQ(write["backups"], json::Value::array({"", ""}));
  EXPECT_EQ(write["path"], home(".ds/settings.yaml"));
  // The API key belongs in the second file, the credentials, and not in the settings file that
  // "path" names.
  EXPECT_NE(slurp(home(".ds/.credentials.yaml")).find("DEEPSEEK_API_KEY: sk-d"), std::string::npos);
  EXPECT_FALSE(fs::exists("/ignored.json"));

  json::Value again = ok(R"({"agent":"deepseek",)" + adapter + "}");
  auto back = json::decode_all(again["content"].get<std::string>());
  EXPECT_EQ((*back)["api_key"], "sk-d");
  // The address was written with a trailing slash and comes back without it. The reply is also
  // flat, with api_key and base_url, where the write took a providers list with apiKey and
  // baseUrl.
  EXPECT_EQ((*back)["base_url"], "https://api.example");

  // Raw input made only of spaces counts as missing, so it is refused instead of replacing the
  // settings with blank text.
  fails(R"({"agent":"deepseek","operation":"write",)" + adapter + R"(,"rawInput":"  "})",
        "--input or --input-raw is required for write");
  // A provider without an apiKey is refused. The non-English part of the message is compared byte
  // for byte, so this source must stay in UTF-8.
  fails(R"({"agent":"deepseek","operation":"write",)" + adapter +
            R"(,"input":{"providers":[{"baseUrl":"https://x","model":"m"}]}})",
        "write DeepSeek Harness config: DeepSeek API Key 不能为空");
  fails(R"({"agent":"deepseek","operation":"delete",)" + adapter + "}",
        "unsupported config operation");
}

}  // namespace
