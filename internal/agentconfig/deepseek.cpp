/*
 * Translates between the settings and credentials YAML files and one JSON provider document. A
 * read loads both files with read_pair and hands them to render, which fills gaps with defaults. A
 * write runs the other way: current_provider checks the JSON first, then both files are loaded,
 * edited in memory, turned into text and written, settings before credentials. It ends by reading
 * the files back through the read path and comparing. The two paths are told apart by position
 * alone: paths[0] is settings, paths[1] credentials.
 */
#include "internal/agentconfig/deepseek.h"

#include "internal/agentconfig/adapter.h"
#include "internal/agentconfig/yaml_value.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tavrin::agentconfig {

namespace json = base::json;
using base::Error;

namespace {

constexpr std::string_view kSection = "llm-deepseek";
constexpr std::string_view kIncompletePaths = "DeepSeek Harness 配置路径不完整";

// One entry of the document's `providers`. A member missing from the JSON keeps the default here,
// so an entry without `enabled` counts as disabled.
struct Provider {
  std::string base_url;
  std::string api_key;
  std::string api_key_env;
  std::string model;
  bool enabled = false;
  bool is_default = false;
};

// Keeps the kind of the cause, so only the message changes on the way up.
Error prefixed(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.message(), cause.kind());
}

// The YAML documents of one file: the first, a mapping, is the one read and
// edited; the later ones are written back after it as they were.
struct YamlFile {
  YamlValue map;
  std::vector<YamlValue> later;

  std::string emit() const {
    std::vector<YamlValue> all{map};
    all.insert(all.end(), later.begin(), later.end());
    return emit_yaml_documents(all);
  }
};

// A file that is missing or blank is an empty mapping, and so is an empty
// first document.
base::Result<YamlFile> read_yaml_file(const std::string& path) {
  // Two layers: the outer result is a failed read, while an empty inner value is a file with no
  // content to parse.
  auto content = Read(path);
  if (!content) return base::error(content.error());
  YamlFile file{YamlValue::mapping(), {}};
  if (!*content || base::is_blank(**content)) return file;
  auto parsed = parse_yaml_documents(**content);
  if (!parsed) return base::error(prefixed("解析 DeepSeek Harness YAML 失败：", parsed.error()));
  if (parsed->empty()) return file;
  YamlValue& first = parsed->front();
  // A null first document leaves file.map as the empty mapping set above. A list or scalar is
  // refused, because editing it as a mapping would mean throwing its content away.
  if (first.type != YamlValue::Type::kNull && !first.is_map()) {
    return base::error(prefixed("解析 DeepSeek Harness YAML 失败：",
                                Error("yaml: the document is not a mapping")));
  }
  if (first.is_map()) file.map = std::move(first);
  file.later.assign(std::make_move_iterator(parsed->begin() + 1),
                    std::make_move_iterator(parsed->end()));
  return file;
}

struct Pair {
  YamlFile settings;
  YamlFile credentials;
};

// Indexes paths without checking, so callers must have made sure there are two.
base::Result<Pair> read_pair(const std::vector<std::string>& paths) {
  auto settings = read_yaml_file(paths[0]);
  if (!settings) return base::error(settings.error());
  auto credentials = read_yaml_file(paths[1]);
  if (!credentials) return base::error(credentials.error());
  return Pair{std::move(*settings), std::move(*credentials)};
}

// Null covers both a missing section and one that is not a mapping. The result points into
// `settings` and must not be used after that mapping is changed.
const YamlValue* section_of(const YamlValue& settings) {
  const YamlValue* s = settings.find(kSection);
  return s && s->is_map() ? s : nullptr;
}

std::string key_env_of(const YamlValue* section) {
  std::string env = yaml_string(section ? section->find("apiKeyEnv") : nullptr);
  return env.empty() ? std::string(kDeepSeekDefaultKeyEnv) : env;
}

// A list entry that is not a mapping, such as a bare string, yields "", which callers treat the
// same as a mapping without an id.
std::string entry_id(const YamlValue& entry) {
  return entry.is_map() ? yaml_string(entry.find("id")) : "";
}

// Always yields exactly one provider, marked enabled and default, so that current_provider picks
// it when the same document comes back.
base::Result<std::string> render(const Pair& pair) {
  const YamlValue* section = section_of(pair.settings.map);
  std::string key_env = key_env_of(section);
  std::string key;
  // The key is looked up under the variable the settings name: with `apiKeyEnv: MY_KEY` only
  // refs.MY_KEY counts, even if DEEPSEEK_API_KEY is also there. No match leaves the key empty,
  // which is not an error when reading.
  if (const YamlValue* refs = pair.credentials.map.find("refs"); refs && refs->is_map()) {
    key = yaml_string(refs->find(key_env));
  }
  std::string base_url = yaml_string(section ? section->find("baseURL") : nullptr);
  if (base_url.empty()) base_url = kDeepSeekDefaultBaseUrl;
  std::string model;
  if (const YamlValue* models = section ? section->find("models") : nullptr;
      models && models->is_seq()) {
    // The first entry with an id is the current model; update_settings relies on this by putting
    // the chosen model at the front.
    for (const auto& entry : models->seq) {
      model = entry_id(entry);
      if (!model.empty()) break;
    }
  }
  if (model.empty()) model = kDeepSeekDefaultModel;

  json::Value provider = json::Value::object();
  provider["id"] = "deepseek";
  provider["name"] = "DeepSeek";
  provider["protocol"] = "openai-chat";
  provider["baseUrl"] = base_url;
  provider["apiKey"] = key;
  json::set_omitempty(provider, "apiKeyEnv", key_env);
  provider["model"] = model;
  provider["enabled"] = true;
  provider["priority"] = 0;
  provider["isDefault"] = true;

  json::Value doc = json::Value::object();
  doc["providers"] = json::Value::array({provider});
  doc["provider"] = "deepseek";
  doc["protocol"] = "openai-chat";
  // These top-level copies disappear when empty, whereas `apiKey` inside the provider stays as "".
  json::set_omitempty(doc, "base_url", base_url);
  json::set_omitempty(doc, "api_key", key);
  json::set_omitempty(doc, "model", model);
  return json::marshal_indent(doc, "", "  ") + "\n";
}

// Passing a null `out` checks the type only. An absent member leaves *out as it was, so the
// caller's default stands.
base::Result<void> check_string(const json::Value& obj, const char* name, std::string* out) {
  auto v = json::get_string(obj, name, std::string("deepSeekVirtualDocument.providers.") + name);
  if (!v) return base::error(v.error());
  if (out && *v) *out = **v;
  return {};
}

base::Result<void> check_bool(const json::Value& obj, const char* name, bool* out) {
  auto v = json::get_bool(obj, name, std::string("deepSeekVirtualDocument.providers.") + name);
  if (!v) return base::error(v.error());
  if (out && *v) *out = **v;
  return {};
}

base::Result<Provider> decode_provider(const json::Value& item) {
  Provider p;
  // A null entry becomes a blank provider instead of being skipped, so it still holds its place in
  // the list.
  if (item.is_null()) return p;
  if (!item.is_object()) {
    return base::error(json::unmarshal_error(json::kind_name(item),
                                             "deepSeekVirtualDocument.providers",
                                             "agentconfig.deepSeekProvider"));
  }
  // The braced list is evaluated completely, left to right, before the loop starts. The error
  // returned is therefore the first in this order, and a half-filled `p` is dropped with it.
  for (auto r :
       {check_string(item, "id", nullptr), check_string(item, "name", nullptr),
        check_string(item, "protocol", nullptr), check_string(item, "baseUrl", &p.base_url),
        check_string(item, "apiKey", &p.api_key), check_string(item, "apiKeyEnv", &p.api_key_env),
        check_string(item, "model", &p.model), check_bool(item, "enabled", &p.enabled),
        check_bool(item, "isDefault", &p.is_default)}) {
    if (!r) return base::error(r.error());
  }
  // Checked for its type only; the value plays no part in choosing a provider.
  auto priority = json::get_int64(item, "priority", "deepSeekVirtualDocument.providers.priority");
  if (!priority) return base::error(priority.error());
  return p;
}

base::Result<std::vector<Provider>> decode_document(std::string_view text) {
  auto doc = json::decode_all(text);
  if (!doc) return base::error(doc.error());
  std::vector<Provider> out;
  // A JSON null passes as an empty list, so the user is told that a provider is needed instead of
  // seeing a type error.
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return base::error(
        json::unmarshal_error(json::kind_name(*doc), "agentconfig.deepSeekVirtualDocument"));
  }
  // The top-level copies must have the right type but their values are ignored: an edit takes
  // effect only inside `providers`.
  for (const char* name : {"provider", "protocol", "base_url", "api_key", "model"}) {
    auto v = json::get_string(*doc, name, std::string("deepSeekVirtualDocument.") + name);
    if (!v) return base::error(v.error());
  }
  const json::Value* providers = json::find_member(*doc, "providers");
  if (!providers || providers->is_null()) return out;
  if (!providers->is_array()) {
    return base::error(json::unmarshal_error(json::kind_name(*providers),
                                             "deepSeekVirtualDocument.providers",
                                             "[]agentconfig.deepSeekProvider"));
  }
  for (const auto& item : *providers) {
    auto p = decode_provider(item);
    if (!p) return base::error(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// The provider a document makes current, trimmed, without a trailing "/"
// on the address.
base::Result<Provider> current_provider(std::string_view text) {
  auto providers = decode_document(text);
  if (!providers) {
    return base::error(prefixed("DeepSeek Harness 配置不是有效 JSON：", providers.error()));
  }
  if (providers->empty()) return base::error("至少需要配置一个有效的 DeepSeek API 服务商");
  // The first entry is the fallback, whatever its flags. It gives way to the first entry that is
  // both default and enabled; one flag alone is not enough.
  const Provider* chosen = &providers->front();
  for (const auto& p : *providers) {
    if (p.is_default && p.enabled) {
      chosen = &p;
      break;
    }
  }
  Provider p = *chosen;
  if (base::is_blank(p.api_key)) return base::error("DeepSeek API Key 不能为空");
  if (base::is_blank(p.base_url)) return base::error("DeepSeek API 地址不能为空");
  if (base::is_blank(p.model)) return base::error("DeepSeek 模型不能为空");
  p.api_key = std::string(base::trim_space(p.api_key));
  p.api_key_env = std::string(base::trim_space(p.api_key_env));
  p.model = std::string(base::trim_space(p.model));
  std::string url(base::trim_space(p.base_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  p.base_url = url;
  return p;
}

// On return the section exists, is a mapping and has a non-empty apiKeyEnv; WriteDeepSeekHarness
// depends on that. Keys of the section not set here stay.
void update_settings(YamlValue& settings, const Provider& p) {
  YamlValue* section = settings.find(kSection);
  if (!section || !section->is_map()) {
    settings.set(kSection, YamlValue::mapping());
    // Looked up again, because the old pointer is null or refers to the value just replaced.
    section = settings.find(kSection);
  }
  // The name comes from the document, else from the file, else from the default, so a document
  // that omits it does not rename the user's variable.
  std::string key_env = p.api_key_env;
  if (key_env.empty()) key_env = yaml_string(section->find("apiKeyEnv"));
  if (key_env.empty()) key_env = kDeepSeekDefaultKeyEnv;
  section->set("apiKeyEnv", YamlValue::string(key_env));
  section->set("baseURL", YamlValue::string(p.base_url));

  YamlValue models = YamlValue::sequence();
  if (const YamlValue* old = section->find("models"); old && old->is_seq()) models = *old;
  auto found = std::find_if(models.seq.begin(), models.seq.end(), [&](const YamlValue& e) {
    return e.is_map() && entry_id(e) == p.model;
  });
  if (found != models.seq.end()) {
    // Moved out before the erase, which would destroy it, then put in front. With models a, b, c
    // and the choice c the list becomes c, a, b, and c keeps its other keys.
    YamlValue entry = std::move(*found);
    models.seq.erase(found);
    if (yaml_string(entry.find("name")).empty()) entry.set("name", YamlValue::string(p.model));
    models.seq.insert(models.seq.begin(), std::move(entry));
  } else {
    YamlValue entry = YamlValue::mapping();
    entry.set("id", YamlValue::string(p.model));
    entry.set("name", YamlValue::string(p.model));
    // Only a model new to the list gets modalities; an existing entry is left without them if it
    // had none.
    YamlValue modalities = YamlValue::sequence();
    modalities.seq.push_back(YamlValue::string("text"));
    entry.set("inputModalities", std::move(modalities));
    models.seq.insert(models.seq.begin(), std::move(entry));
  }
  section->set("models", std::move(models));
}

void update_credentials(YamlValue& credentials, const std::string& key_env,
                        const std::string& key) {
  const YamlValue* version = credentials.find("version");
  // Anything but the integer 1 is overwritten, including a quoted "1".
  if (!version || version->as_int() != 1) credentials.set("version", YamlValue::integer(1));
  YamlValue* refs = credentials.find("refs");
  if (!refs || !refs->is_map()) {
    credentials.set("refs", YamlValue::mapping());
    refs = credentials.find("refs");
  }
  // Replaces or adds this one name; keys stored under other names remain.
  refs->set(key_env, YamlValue::string(key));
}

}  // namespace

base::Result<DeepSeekRead> ReadDeepSeekHarness(const std::vector<std::string>& paths) {
  if (paths.size() != 2) return base::error(std::string(kIncompletePaths));
  auto pair = read_pair(paths);
  if (!pair) return base::error(pair.error());
  auto content = render(*pair);
  if (!content) return base::error(prefixed("编码 DeepSeek Harness 配置失败：", content.error()));
  return DeepSeekRead{std::move(*content), paths[0]};
}

DeepSeekWrite WriteDeepSeekHarness(const std::vector<std::string>& paths,
                                   std::string_view document) {
  DeepSeekWrite out;
  if (paths.size() != 2) {
    out.error = Error(std::string(kIncompletePaths));
    return out;
  }
  auto provider = current_provider(document);
  if (!provider) {
    out.error = provider.error();
    return out;
  }
  // Both files are parsed before either is written, so a broken credentials file also leaves
  // settings unchanged.
  auto pair = read_pair(paths);
  if (!pair) {
    out.error = pair.error();
    return out;
  }
  update_settings(pair->settings.map, *provider);
  // Must come after update_settings, which guarantees the section dereferenced here and has
  // settled the name. The key thus goes under the same name that settings points to.
  std::string key_env = provider->api_key_env;
  if (key_env.empty()) key_env = yaml_string(section_of(pair->settings.map)->find("apiKeyEnv"));
  update_credentials(pair->credentials.map, key_env, provider->api_key);

  std::string settings_text = pair->settings.emit();
  std::string credentials_text = pair->credentials.emit();

  auto settings_backup = WriteRaw(paths[0], settings_text);
  if (!settings_backup) {
    out.error = prefixed("写入 DeepSeek Harness settings.yaml 失败：", settings_backup.error());
    return out;
  }
  // Stored at once, so the caller still gets it if the credentials write fails.
  out.settings_backup = *settings_backup;
  auto credentials_backup = WriteRaw(paths[1], credentials_text);
  if (!credentials_backup) {
    out.error = prefixed("写入 DeepSeek Harness credentials 失败：", credentials_backup.error());
    return out;
  }
  out.credentials_backup = *credentials_backup;

  constexpr std::string_view kVerify = "验证 DeepSeek Harness 配置失败：";
  auto reread = ReadDeepSeekHarness(paths);
  if (!reread) {
    out.error = prefixed(kVerify, reread.error());
    return out;
  }
  // Running the reread text through current_provider repeats the choice and trimming, so equal
  // values compare equal. The backups stay in `out` if this fails.
  auto check = current_provider(reread->content);
  if (!check) {
    out.error = prefixed(kVerify, check.error());
    return out;
  }
  if (check->api_key != provider->api_key || check->base_url != provider->base_url ||
      check->model != provider->model) {
    out.error = Error(std::string(kVerify) + "写入值与读回值不一致");
  }
  return out;
}

}  // namespace tavrin::agentconfig
