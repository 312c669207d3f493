// `tavrin-agent config`: reads or writes one outside Agent's configuration
// for the desktop, which sends the request on standard input (--stdin) and
// reads one JSON answer from standard output. Nothing of a request or a
// configuration file is ever logged: both hold API keys.

#include <optional>
#include <string>

#include "cmd/tavrin-agent/stdin_input.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/agentconfig/adapter.h"
#include "internal/agentconfig/deepseek.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/dirs.h"

namespace tavrin::agent {

namespace json = base::json;
namespace ac = agentconfig;

namespace {

constexpr std::size_t kRequestLimit = 8u << 20;
constexpr std::size_t kCredentialsLimit = 1u << 20;
constexpr std::string_view kConfigUsage =
    "usage: tavrin-agent config --agent <id> [--adapter <profile-id>] [--path <path>] "
    "[--operation read|write]";

struct ConfigRequest {
  std::string agent;
  std::string adapter_id;
  std::string adapter;  // raw descriptor JSON, "" when absent
  std::string operation;
  std::string path;
  std::string input;  // raw JSON text, "" when absent
  std::string raw_input;
};

base::Result<ConfigRequest> decode_request(std::string_view input) {
  auto first = json::first_value(input);
  if (!first) return base::error(first.error());
  auto members = json::raw_members(*first, "main.configRequest");
  if (!members) return base::error(members.error());
  auto doc = json::decode(*first);
  if (!doc) return base::error(doc.error());

  ConfigRequest req;
  struct Text {
    const char* key;
    std::string* out;
  };
  for (Text t : {Text{"agent", &req.agent}, Text{"adapterId", &req.adapter_id},
                 Text{"operation", &req.operation}, Text{"path", &req.path},
                 Text{"rawInput", &req.raw_input}}) {
    auto v = json::get_string(doc->value, t.key, std::string("configRequest.") + t.key);
    if (!v) return base::error(v.error());
    if (*v) *t.out = **v;
  }
  if (const auto* m = json::find_member(*members, "adapter")) req.adapter = std::string(m->raw);
  if (const auto* m = json::find_member(*members, "input")) req.input = std::string(m->raw);
  return req;
}

base::Result<void> print(const json::Value& answer) {
  if (auto w = base::write_all(1, json::marshal_line(answer)); !w) {
    return failure("encode config: {}", w.error().message());
  }
  return {};
}

// Codex keeps its API key apart from its configuration; the read shows the
// effective provider by appending it as a provider section.
bool wants_codex_merge(const std::string& adapter_id, const std::string& agent) {
  std::string_view id = base::trim_space(adapter_id);
  if (id == "codex.toml.v1") return true;
  return id.empty() && base::trim_space(agent) == "codex";
}

std::string provider_from_content(std::string_view content) {
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = base::trim_space(content.substr(start, end - start));
    start = end + 1;
    if (line.size() < 14 || !line.starts_with("model_provider")) continue;
    size_t eq = line.find('=');
    // A line without a value (say, inside a multi-line string) names nothing.
    if (eq == std::string_view::npos) continue;
    std::string_view value = base::trim_space(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\\')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\\')) value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::string merge_codex_credentials(std::string content) {
  auto home = platform::home_dir();
  if (!home) return content;
  auto text = base::read_file(*home + "/.codex-cli/auth.json", kCredentialsLimit);
  if (!text) return content;
  auto doc = json::decode_all(*text);
  if (!doc || !doc->is_object()) return content;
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
  if (provider.empty()) provider = provider_from_content(content);
  if (provider.empty()) provider = "openai";
  content += "\n[model_providers." + provider + "]\nexperimental_bearer_token = " +
             base::go_quote(key) + "\n";
  return content;
}

base::Result<void> run_deepseek(const ac::Adapter& adapter, const std::string& operation,
                  const std::string& input, const std::string& raw_input) {
  if (operation == "read") {
    auto r = ac::ReadDeepSeekHarness(adapter.paths);
    if (!r) return failure("read DeepSeek Harness config: {}", r.error().message());
    json::Value answer = json::Value::object();
    answer["content"] = r->content;
    answer["path"] = r->path;
    answer["paths"] = adapter.paths;
    return print(answer);
  }
  if (operation == "write") {
    const std::string& text = raw_input.empty() ? input : raw_input;
    if (base::is_blank(text)) return failure("--input or --input-raw is required for write");
    auto w = ac::WriteDeepSeekHarness(adapter.paths, text);
    if (w.error) return failure("write DeepSeek Harness config: {}", w.error->message());
    json::Value answer = json::Value::object();
    answer["backups"] = json::Value::array({w.settings_backup, w.credentials_backup});
    answer["path"] = adapter.paths.front();
    return print(answer);
  }
  return failure("unsupported config operation");
}

base::Result<void> run_file(const std::string& path, const ConfigRequest& req) {
  if (req.operation == "read") {
    auto content = ac::Read(path);
    if (!content) return failure("read config: {}", content.error().message());
    std::string text = content->value_or("");
    if (wants_codex_merge(req.adapter_id, req.agent)) text = merge_codex_credentials(std::move(text));
    json::Value answer = json::Value::object();
    answer["content"] = text;
    answer["path"] = path;
    return print(answer);
  }
  if (req.operation == "write") {
    base::Result<std::string> backup;
    if (!req.raw_input.empty()) {
      backup = ac::WriteRaw(path, req.raw_input);
    } else {
      if (!base::ascii_lower(path).ends_with(".json")) {
        return failure("this Agent configuration format requires a dedicated adapter");
      }
      if (req.input.empty()) return failure("--input is required for write");
      auto value = json::decode_all(req.input);
      if (!value) return failure("input must be valid JSON: {}", value.error().message());
      backup = ac::WriteJSON(path, *value);
    }
    if (!backup) return failure("write config: {}", backup.error().message());
    json::Value answer = json::Value::object();
    answer["backup"] = *backup;
    answer["path"] = path;
    return print(answer);
  }
  return failure("unsupported config operation");
}

}  // namespace

base::Result<void> run_config(const Args& args) {
  base::FlagSet flags("config");
  auto& from_stdin = flags.add_bool("stdin", false, "read the request from stdin");
  auto& agent = flags.add_string("agent", "", "Agent ID");
  auto& adapter_id = flags.add_string("adapter", "", "server-owned configuration adapter ID");
  auto& operation = flags.add_string("operation", "read", "read or write");
  auto& path = flags.add_string("path", "", "native Agent config path");
  auto& input = flags.add_string("input", "", "JSON object for write");
  auto& input_raw = flags.add_string("input-raw", "", "raw native configuration for write");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;

  ConfigRequest req{agent, adapter_id, "", operation, path, input, input_raw};
  if (from_stdin) {
    auto decoded = decode_request(read_stdin_limited(kRequestLimit));
    if (!decoded) return failure("decode config request: {}", decoded.error().message());
    req.agent = decoded->agent;
    req.adapter_id = decoded->adapter_id;
    req.path = decoded->path;
    req.raw_input = decoded->raw_input;
    req.adapter = decoded->adapter;
    if (!decoded->operation.empty()) req.operation = decoded->operation;
    if (!decoded->input.empty()) req.input = decoded->input;
  }
  if (req.agent.empty()) return failure(kConfigUsage);

  ac::Adapter adapter = ac::AdapterForID(req.adapter_id, req.agent);
  if (!req.adapter.empty() && req.adapter != "null" && req.adapter != "{}") {
    auto described = ac::AdapterForDescriptor(req.adapter, req.agent);
    if (!described) return failure("decode config adapter: {}", described.error().message());
    adapter = std::move(*described);
  }

  std::string file = req.path;
  if (file.empty()) {
    auto located = ac::Locate(adapter);
    if (!located) return failure("locate config: {}", located.error().message());
    file = *located;
  }

  if (adapter.kind == ac::kKindDeepSeekHarness) {
    return run_deepseek(adapter, req.operation, req.input, req.raw_input);
  }
  return run_file(file, req);
}

}  // namespace tavrin::agent
