// The DeepSeek Harness pair of YAML files seen as one provider document:
// defaults, which key is read, how a write edits both files and what it
// refuses.

#include "internal/agentconfig/deepseek.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/agentconfig/yaml_value.h"
#include "internal/base/json.h"
#include "testing/files.h"
#include "testing/temp_home.h"

namespace tavrin::agentconfig {
namespace {

using testing::slurp;

namespace fs = std::filesystem;
namespace json = base::json;

// Takes the JSON objects as raw text; several may be given, separated by commas.
std::string doc(const std::string& providers) { return R"({"providers":[)" + providers + "]}"; }

// Works on a settings and credentials pair below a temporary home. SetUp only builds the paths, so
// a test that never calls put() starts with both files missing.
class DeepSeekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    settings_ = home_.home() + "/.deepseek/settings.yaml";
    credentials_ = home_.home() + "/.deepseek/.credentials.yaml";
    paths_ = {settings_, credentials_};
  }
  // Opening the stream truncates the file, so a second put() to the same path replaces the text.
  void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  YamlValue yaml(const std::string& path) {
    auto v = parse_yaml(slurp(path));
    EXPECT_TRUE(v.has_value());
    // Falls back to an empty value after the failed expectation, so the caller does not
    // dereference an error.
    return v.value_or(YamlValue{});
  }
  // Goes through the public read, so it sees the files as a user of the adapter would.
  json::Value read_doc() {
    auto r = ReadDeepSeekHarness(paths_);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return json::decode_all(r->content).value_or(json::Value());
  }

  testing::TempHome home_;
  std::string settings_, credentials_;
  std::vector<std::string> paths_;
};

TEST_F(DeepSeekTest, ReadWithoutFilesGivesTheDefaults) {
  auto r = ReadDeepSeekHarness(paths_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->path, settings_);
  // The whole text is compared to pin member order and indentation, and also the asymmetry for a
  // missing key: `apiKey` is shown as "" in the provider, while the top-level `api_key` is absent.
  EXPECT_EQ(r->content,
            "{\n"
            "  \"providers\": [\n"
            "    {\n"
            "      \"id\": \"deepseek\",\n"
            "      \"name\": \"DeepSeek\",\n"
            "      \"protocol\": \"openai-chat\",\n"
            "      \"baseUrl\": \"https://api.deepseek.com\",\n"
            "      \"apiKey\": \"\",\n"
            "      \"apiKeyEnv\": \"DEEPSEEK_API_KEY\",\n"
            "      \"model\": \"deepseek-flash\",\n"
            "      \"enabled\": true,\n"
            "      \"priority\": 0,\n"
            "      \"isDefault\": true\n"
            "    }\n"
            "  ],\n"
            "  \"provider\": \"deepseek\",\n"
            "  \"protocol\": \"openai-chat\",\n"
            "  \"base_url\": \"https://api.deepseek.com\",\n"
            "  \"model\": \"deepseek-flash\"\n"
            "}\n");
  // Defaults are only reported; reading must not create the file.
  EXPECT_FALSE(fs::exists(settings_));
  EXPECT_EQ(ReadDeepSeekHarness({settings_}).error().message(), "DeepSeek Harness 配置路径不完整");
}

TEST_F(DeepSeekTest, ReadTakesTheKeyUnderTheNamedVariableAndTheFirstModelWithAnId) {
  // The first two models have no id, one being a bare string and the other a mapping with a name
  // only, so the search has to go on to the third entry and stop there.
  put(settings_,
      "llm-deepseek:\n  apiKeyEnv: MY_KEY\n  baseURL: https://proxy.example/v1\n"
      "  models:\n    - just-text\n    - name: no id\n    - id: second\n    - id: third\n");
  // Both variables are present, so a lookup that ignored apiKeyEnv would return sk-ignored.
  put(credentials_, "version: 1\nrefs:\n  DEEPSEEK_API_KEY: sk-ignored\n  MY_KEY: sk-mine\n");
  json::Value d = read_doc();
  EXPECT_EQ(d["api_key"], "sk-mine");
  EXPECT_EQ(d["model"], "second");
  EXPECT_EQ(d["base_url"], "https://proxy.example/v1");
  EXPECT_EQ(d["providers"][0]["apiKeyEnv"], "MY_KEY");
}

TEST_F(DeepSeekTest, ReadRefusesYamlThatIsNotAMapping) {
  // Valid YAML of the wrong shape comes first; the unclosed bracket further down covers text that
  // does not parse at all.
  put(settings_, "- a\n- b\n");
  auto r = ReadDeepSeekHarness(paths_);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // appended cause open.
  EXPECT_EQ(r.error().message().rfind("解析 DeepSeek Harness YAML 失败：", 0), 0u);
  put(settings_, "a: [\n");
  EXPECT_FALSE(ReadDeepSeekHarness(paths_).has_value());
}

TEST_F(DeepSeekTest, WriteMovesAKnownModelToTheFrontAndKeepsEverythingElse) {
  // The unquoted 3 and the quoted "1" are there to show that types survive the rewrite. Model c
  // has an empty name and an extra key, to see one filled in and the other kept.
  put(settings_,
      "theme: dark\nretries: 3\nlabel: \"1\"\nllm-deepseek:\n  timeout: 30\n  models:\n"
      "    - id: a\n      name: A\n    - id: b\n    - id: c\n      name: \"\"\n      ctx: 64000\n");
  put(credentials_, "version: \"1\"\nrefs:\n  OTHER_KEY: sk-other\n");
  // The key is padded and the address ends in two slashes, to exercise the trimming. Without any
  // flags the only entry is used as the fallback.
  auto w = WriteDeepSeekHarness(
      paths_, doc(R"({"apiKey":" sk-new ","baseUrl":"https://api.example//","model":"c"})"));
  ASSERT_FALSE(w.error) << w.error->message();
  EXPECT_FALSE(w.settings_backup.empty());
  EXPECT_FALSE(w.credentials_backup.empty());

  YamlValue s = yaml(settings_);
  EXPECT_EQ(s.find("theme")->text, "dark");
  EXPECT_EQ(s.find("retries")->type, YamlValue::Type::kInt);
  EXPECT_EQ(s.find("label")->type, YamlValue::Type::kString);
  const YamlValue* section = s.find("llm-deepseek");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(yaml_string(section->find("timeout")), "30");
  // Neither the document nor the old settings named a variable, so the default is written.
  EXPECT_EQ(yaml_string(section->find("apiKeyEnv")), "DEEPSEEK_API_KEY");
  EXPECT_EQ(yaml_string(section->find("baseURL")), "https://api.example");
  const auto& models = section->find("models")->seq;
  ASSERT_EQ(models.size(), 3u);
  // Old order a, b, c; the chosen c moves to the front and the other two keep their relative
  // order.
  EXPECT_EQ(yaml_string(models[0].find("id")), "c");
  EXPECT_EQ(yaml_string(models[0].find("name")), "c");
  EXPECT_EQ(yaml_string(models[0].find("ctx")), "64000");
  // Modalities are given only to entries the write creates, and c already existed.
  EXPECT_EQ(models[0].find("inputModalities"), nullptr);
  EXPECT_EQ(yaml_string(models[1].find("id")), "a");
  EXPECT_EQ(yaml_string(models[2].find("id")), "b");

  YamlValue c = yaml(credentials_);
  // The file had version as the string "1"; the write must turn it into an integer.
  EXPECT_EQ(c.find("version")->type, YamlValue::Type::kInt);
  EXPECT_EQ(c.find("version")->as_int(), 1);
  EXPECT_EQ(yaml_string(c.find("refs")->find("OTHER_KEY")), "sk-other");
  EXPECT_EQ(yaml_string(c.find("refs")->find("DEEPSEEK_API_KEY")), "sk-new");
  // Masking with all permission bits and comparing for equality also proves that group and others
  // have none.
  EXPECT_EQ(fs::status(credentials_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The read takes the first model with an id, so this confirms that the move to the front changed
  // the current model.
  EXPECT_EQ(read_doc()["model"], "c");
}

// A settings file that ends in a lone CR (an old Mac editor's line end)
// keeps its values: the CR is a line end, not part of the value.
TEST_F(DeepSeekTest, ALoneCarriageReturnAtTheEndIsALineEnd) {
  put(settings_, "theme: dark\r");
  auto w =
      WriteDeepSeekHarness(paths_, doc(R"({"apiKey":"sk","baseUrl":"https://a","model":"m"})"));
  ASSERT_FALSE(w.error) << w.error->message();
  EXPECT_EQ(yaml(settings_).find("theme")->text, "dark");
  // Looks at the raw text, since the parsed value alone would not show which line end was written.
  EXPECT_NE(slurp(settings_).find("theme: dark\n"), std::string::npos) << slurp(settings_);
}

// The first entry has no flags and the second has both, so the second must win over the fallback.
TEST_F(DeepSeekTest, WriteAddsANewModelAndUsesTheDefaultEnabledProvider) {
  auto w = WriteDeepSeekHarness(
      paths_,
      doc(R"({"apiKey":"sk-first","baseUrl":"https://one","model":"m1"},)"
          R"({"apiKey":"sk-second","baseUrl":"https://two","model":"m2","apiKeyEnv":"ALT","enabled":true,"isDefault":true})"));
  ASSERT_FALSE(w.error) << w.error->message();
  EXPECT_EQ(w.settings_backup, "");
  EXPECT_EQ(w.credentials_backup, "");
  // Pins the exact layout. Keys come out in alphabetical order, not in the order they were set:
  // `name` is set before `inputModalities` but printed after it, and in the credentials `refs`
  // precedes `version`.
  EXPECT_EQ(slurp(settings_),
            "llm-deepseek:\n"
            "    apiKeyEnv: ALT\n"
            "    baseURL: https://two\n"
            "    models:\n"
            "        - id: m2\n"
            "          inputModalities:\n"
            "              - text\n"
            "          name: m2\n");
  EXPECT_EQ(slurp(credentials_), "refs:\n    ALT: sk-second\nversion: 1\n");
}

// Files of several YAML documents: the first is the one read and edited;
// every later one is written back after it, unchanged in value.
TEST_F(DeepSeekTest, WriteKeepsEveryLaterYamlDocument) {
  // Four documents in all: two mappings, a list, and an empty one opened by the last `---`.
  put(settings_,
      "llm-deepseek:\n  baseURL: https://old\ntheme: dark\n---\nsecond: doc\n---\n"
      "- 1\n- two\n---\n");
  put(credentials_, "refs:\n  DEEPSEEK_API_KEY: sk-old\n---\nother: {k: v}\n");
  auto w = WriteDeepSeekHarness(paths_,
                                doc(R"({"apiKey":"sk-new","baseUrl":"https://new","model":"m"})"));
  ASSERT_FALSE(w.error) << w.error->message();

  auto settings = parse_yaml_documents(slurp(settings_));
  ASSERT_TRUE(settings) << settings.error().message();
  ASSERT_EQ(settings->size(), 4u) << slurp(settings_);
  EXPECT_EQ(yaml_string((*settings)[0].find("llm-deepseek")->find("baseURL")), "https://new");
  EXPECT_EQ(yaml_string((*settings)[0].find("theme")), "dark");
  EXPECT_EQ(yaml_string((*settings)[1].find("second")), "doc");
  ASSERT_TRUE((*settings)[2].is_seq());
  ASSERT_EQ((*settings)[2].seq.size(), 2u);
  // The later documents keep their scalar types too: 1 is still an integer, not text.
  EXPECT_EQ((*settings)[2].seq[0].type, YamlValue::Type::kInt);
  EXPECT_EQ(yaml_string(&(*settings)[2].seq[1]), "two");
  // The empty last document must survive as a null instead of being dropped.
  EXPECT_EQ((*settings)[3].type, YamlValue::Type::kNull);

  auto credentials = parse_yaml_documents(slurp(credentials_));
  ASSERT_TRUE(credentials) << credentials.error().message();
  ASSERT_EQ(credentials->size(), 2u) << slurp(credentials_);
  EXPECT_EQ(yaml_string((*credentials)[0].find("refs")->find("DEEPSEEK_API_KEY")), "sk-new");
  EXPECT_EQ(yaml_string((*credentials)[1].find("other")->find("k")), "v");
  EXPECT_EQ(read_doc()["api_key"], "sk-new");
}

// These cases all fail while the document is being checked, before the YAML files are even read,
// so neither file may come into being.
TEST_F(DeepSeekTest, RefusedDocumentsTouchNoFile) {
  // `want` is the complete message, not a prefix, because the text is shown to the user.
  struct Case {
    const char* name;
    std::string document;
    std::string want;
  };
  // Key, address and model are checked in that order, so each later case fills in what comes
  // before it to reach its own message. The address and model cases leave the member out, which
  // counts the same as blank.
  const Case cases[] = {
      {"not json", "{", "DeepSeek Harness 配置不是有效 JSON：unexpected end of JSON input"},
      {"wrong type", doc(R"({"apiKey":5})"),
       "DeepSeek Harness 配置不是有效 JSON：json: cannot unmarshal number into Go struct field "
       "deepSeekVirtualDocument.providers.apiKey of type string"},
      {"no providers", R"({"providers":[]})", "至少需要配置一个有效的 DeepSeek API 服务商"},
      {"empty key", doc(R"({"apiKey":" ","baseUrl":"https://x","model":"m"})"),
       "DeepSeek API Key 不能为空"},
      {"empty address", doc(R"({"apiKey":"k","model":"m"})"), "DeepSeek API 地址不能为空"},
      {"empty model", doc(R"({"apiKey":"k","baseUrl":"https://x"})"), "DeepSeek 模型不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = WriteDeepSeekHarness(paths_, c.document);
    ASSERT_TRUE(w.error.has_value());
    EXPECT_EQ(w.error->message(), c.want);
    EXPECT_FALSE(fs::exists(settings_));
    EXPECT_FALSE(fs::exists(credentials_));
  }
}

TEST_F(DeepSeekTest, FailedCredentialsWriteKeepsTheSettingsBackup) {
  put(settings_, "llm-deepseek: {}\n");
  // A name so long that its backup's name cannot exist.
  paths_[1] = home_.home() + "/" + std::string(240, 'c');
  // The file has to exist, because a missing one needs no backup and the write would then succeed.
  put(paths_[1], "refs: {}\n");
  auto w = WriteDeepSeekHarness(paths_, doc(R"({"apiKey":"k","baseUrl":"https://x","model":"m"})"));
  ASSERT_TRUE(w.error.has_value());
  EXPECT_EQ(w.error->message().rfind("写入 DeepSeek Harness credentials 失败：", 0), 0u)
      << w.error->message();
  EXPECT_FALSE(w.settings_backup.empty());
  // The settings were already rewritten when the second write failed, so the backup must hold the
  // text from before the call.
  EXPECT_EQ(slurp(w.settings_backup), "llm-deepseek: {}\n");
}

}  // namespace
}  // namespace tavrin::agentconfig
