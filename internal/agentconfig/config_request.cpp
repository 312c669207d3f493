/*
 * Turns one configuration request into a file read or write and a JSON answer.
 * decode_config_request lays a JSON document over the caller's values; run_config_request settles
 * the adapter first, then the file, and passes on to run_deepseek or run_file by the adapter's
 * kind. Failures travel back as Results, mostly with the failed step put before the cause. A Codex
 * read also appends the key from auth.json, but only to the answer: the configuration file is not
 * changed. No state is kept between calls.
 */
#include "internal/agentconfig/config_request.h"

#include <optional>
#include <string>

#include "internal/agentconfig/adapter.h"
#include "internal/agentconfig/deepseek.h"
#include "internal/agentconfig/toml_text.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/dirs.h"

namespace tavrin::agentconfig {

namespace json = base::json;
using base::Result;

namespace {

// 1 MiB, the limit given to the read of auth.json.
constexpr std::size_t kCredentialsLimit = 1u << 20;

// Gives "<context>: <cause>". The unexpected it returns converts to any Result type, so callers
// can return it directly.
std::unexpected<base::Error> failure(std::string_view context, const base::Error& cause) {
  return base::error(base::wrap(cause, context));
}

// Codex keeps its API key apart from its configuration; the read shows the
// effective provider by appending it as a provider section.
bool wants_codex_merge(const std::string& adapter_id, const std::string& agent) {
  // A given adapter id decides alone: with another id, the agent "codex" gets no merge. The
  // agent's name counts only when the id is blank.
  std::string_view id = base::trim_space(adapter_id);
  if (id == "codex.toml.v1") return true;
  return id.empty() && base::trim_space(agent) == "codex";
}

// auth.json of Codex's home, else of the first other Codex home that has one.
std::optional<std::string> codex_credentials() {
  // The first file that can be read wins. Its content is not examined here, so a file without a
  // usable key still keeps later homes from being tried.
  for (const auto& home : platform::codex_homes()) {
    if (auto text = base::read_file(home + "/auth.json", kCredentialsLimit)) return *text;
  }
  return std::nullopt;
}

// Returns the content unchanged unless auth.json is an object with a non-blank OPENAI_API_KEY; a
// problem with that file never fails the read.
std::string merge_codex_credentials(std::string content) {
  auto text = codex_credentials();
  if (!text) return content;
  auto doc = json::decode_all(*text);
  if (!doc || !doc->is_object()) return content;
  // One member that is neither text nor null rules out the whole file, even when the key itself is
  // good: {"OPENAI_API_KEY":"k","n":1} adds nothing.
  for (const auto& [k, v] : doc->items()) {
    if (!v.is_string() && !v.is_null()) return content;
  }
  auto text_of = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return "";
    return std::string(base::trim_space(it->get<std::string>()));
  };
  std::string key = text_of("OPENAI_API_KEY");
  if (key.empty()) return content;
  std::string provider = text_of("OPENAI_PROVIDER");
  if (provider.empty()) {
    // Codex's own top-level key, read as TOML reads it.
    const std::string named = toml_top_level_text(content, "model_provider").value_or("");
    provider = base::trim_space(named);
  }
  if (provider.empty()) provider = "openai";
  // The leading newline puts the header on its own line even when the content does not end with
  // one.
  content += "\n[model_providers." + toml_key(provider) +
             "]\nexperimental_bearer_token = " + toml_quote(key) + "\n";
  return content;
}

// Works on the adapter's paths, not on the file chosen by the caller. front() relies on the
// descriptor check, which demands two distinct paths for this kind.
Result<json::Value> run_deepseek(const Adapter& adapter, const ConfigRequest& req) {
  if (req.operation == "read") {
    auto r = ReadDeepSeekHarness(adapter.paths);
    if (!r) return failure("read DeepSeek Harness config", r.error());
    json::Value answer = json::Value::object();
    answer["content"] = r->content;
    answer["path"] = r->path;
    answer["paths"] = adapter.paths;
    return answer;
  }
  if (req.operation == "write") {
    const std::string& text = req.rawInput.empty() ? req.input : req.rawInput;
    if (base::is_blank(text)) return base::error("--input or --input-raw is required for write");
    auto w = WriteDeepSeekHarness(adapter.paths, text);
    if (w.error) return failure("write DeepSeek Harness config", *w.error);
    json::Value answer = json::Value::object();
    // The order is fixed: settings first, credentials second.
    answer["backups"] = json::Value::array({w.settings_backup, w.credentials_backup});
    answer["path"] = adapter.paths.front();
    return answer;
  }
  return base::error("unsupported config operation");
}

// Raw input wins over structured input and may go to a file of any name. Structured input needs a
// ".json" ending in any case, checked before the input itself.
Result<std::string> write_file(const std::string& path, const ConfigRequest& req) {
  Result<std::string> backup;
  if (!req.rawInput.empty()) {
    backup = WriteRaw(path, req.rawInput);
  } else {
    if (!base::ascii_lower(path).ends_with(".json")) {
      return base::error("this Agent configuration format requires a dedicated adapter");
    }
    if (req.input.empty()) return base::error("--input is required for write");
    auto value = json::decode_all(req.input);
    if (!value) return failure("input must be valid JSON", value.error());
    backup = WriteJSON(path, *value);
  }
  if (!backup) return failure("write config", backup.error());
  return backup;
}

Result<json::Value> run_file(const std::string& path, const ConfigRequest& req) {
  if (req.operation == "read") {
    auto content = Read(path);
    if (!content) return failure("read config", content.error());
    // A missing file reads as empty text, to which a Codex key can still be appended.
    std::string text = content->value_or("");
    if (wants_codex_merge(req.adapterId, req.agent))
      text = merge_codex_credentials(std::move(text));
    json::Value answer = json::Value::object();
    answer["content"] = text;
    answer["path"] = path;
    return answer;
  }
  if (req.operation == "write") {
    auto backup = write_file(path, req);
    if (!backup) return base::error(backup.error());
    json::Value answer = json::Value::object();
    answer["backup"] = *backup;
    answer["path"] = path;
    return answer;
  }
  return base::error("unsupported config operation");
}

}  // namespace

Result<ConfigRequest> decode_config_request(std::string_view document, ConfigRequest flags) {
  auto first = json::first_value(document);
  if (!first) return base::error(first.error());
  auto members = json::raw_members(*first, "main.configRequest");
  // The raw members are kept beside the decoded document because adapter and input are passed on
  // as their original JSON text.
  if (!members) return base::error(members.error());
  auto doc = json::decode(*first);
  if (!doc) return base::error(doc.error());

  ConfigRequest req = std::move(flags);
  // Held apart so that an absent or empty operation leaves the flag's value; the other texts are
  // overwritten, with "" when absent.
  std::string operation;
  struct Text {
    const char* key;
    std::string* out;
  };
  for (Text t :
       {Text{"agent", &req.agent}, Text{"adapterId", &req.adapterId}, Text{"operation", &operation},
        Text{"path", &req.path}, Text{"rawInput", &req.rawInput}}) {
    auto v = json::get_string(doc->value, t.key, std::string("configRequest.") + t.key);
    if (!v) return base::error(v.error());
    *t.out = v->value_or("");
  }
  if (!operation.empty()) req.operation = operation;
  req.adapter.clear();
  if (const auto* m = json::find_member(*members, "adapter")) req.adapter = std::string(m->raw);
  if (const auto* m = json::find_member(*members, "input"); m && !m->raw.empty()) {
    req.input = std::string(m->raw);
  }
  return req;
}

Result<json::Value> run_config_request(const ConfigRequest& req) {
  Adapter adapter = AdapterForID(req.adapterId, req.agent);
  // Compared as exact text: "{ }" would go to AdapterForDescriptor.
  if (!req.adapter.empty() && req.adapter != "null" && req.adapter != "{}") {
    auto described = AdapterForDescriptor(req.adapter, req.agent);
    if (!described) return failure("decode config adapter", described.error());
    adapter = std::move(*described);
  }
  std::string file = req.path;
  if (file.empty()) {
    // An adapter made from an id alone has no paths, so such a request needs its own path or fails
    // here.
    auto located = Locate(adapter);
    if (!located) return failure("locate config", located.error());
    file = *located;
  }
  if (adapter.kind == kKindDeepSeekHarness) return run_deepseek(adapter, req);
  return run_file(file, req);
}

}  // namespace tavrin::agentconfig
