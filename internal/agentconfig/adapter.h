#pragma once
// Where an outside Agent keeps its configuration, and safe reads and writes
// of those files. There are no built-in adapters: kind and paths come from a
// descriptor that the platform publishes in the Agent's profile, or the
// caller names the file itself.
//
// Writes never merge: the new content replaces the file whole. Before that,
// the previous content (when the target can be read) is copied to
// "<target>.backup-<UTC stamp>" (created exclusively, never through a link,
// mode 0600); then the content goes to ".Tavrin-config-<digits>" in the
// target's directory (created the same way), which is renamed over the
// target. The target therefore always ends as a regular 0600 file, either
// unchanged or wholly replaced; a link at the target is replaced, not
// followed. A backup made stays even when a later step fails.
//
// Nothing here logs: configuration files hold API keys.
//
// Thread rule: no state, no locks. Two writers of one target each make
// their own backup and temporary file; the last rename wins.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace tavrin::agentconfig {

inline constexpr std::string_view kKindJsonProviderList = "json-provider-list";
inline constexpr std::string_view kKindTomlProviderList = "toml-provider-list";
inline constexpr std::string_view kKindYamlProviderList = "yaml-provider-list";
inline constexpr std::string_view kKindDotenvProviderList = "dotenv-provider-list";
inline constexpr std::string_view kKindDeepSeekHarness = "deepseek-harness-settings-v1";

inline constexpr size_t kMaxAdapterPaths = 8;

struct Adapter {
  std::string agent_id;
  std::string kind;                // empty for an adapter made from an id alone
  std::vector<std::string> paths;  // absolute, cleaned, no duplicates
};

// The adapter for an Agent id: the id untrimmed, no kind, no paths. The
// adapter id does not change the result.
Adapter AdapterForID(std::string_view adapter_id, std::string_view agent_id);

// The adapter a descriptor ({"id","kind","paths"}) describes, for the Agent
// id (trimmed; the descriptor's own id is not used). Paths are trimmed,
// expanded (expand_config_path), made absolute against the working
// directory and cleaned; repeats are dropped. Errors:
//   "decode config adapter: <json error>"
//   "unsupported config adapter kind \"x\""
//   "config adapter paths are required" (none, or more than 8)
//   "config adapter path is invalid" (blank, or holding a control
//   character before or after expansion)
//   "resolve config adapter path: <cause>"
//   two DeepSeek Harness texts on the number of (distinct) paths.
base::Result<Adapter> AdapterForDescriptor(std::string_view descriptor_json,
                                           std::string_view agent_id);

// The first path that exists and is not a directory, else the first path.
// "agent configuration path is not supported" without paths.
base::Result<std::string> Locate(const Adapter& adapter);

// The whole file; nullopt when it does not exist. "config path is required"
// for a path that is blank or "." after cleaning, "config path is invalid"
// for one holding a control character; other read errors name the path.
base::Result<std::optional<std::string>> Read(std::string_view path);

// Writes `value` as two-space indented JSON with sorted keys and a final
// newline (Go's escapes of <, > and &). Returns the backup path, "" when
// there was no previous file. A target whose name ends with ".toml" (any
// case) takes only content that parses as TOML; nothing is written
// otherwise. Errors: "config path is required", "config path is invalid",
// "config is not valid TOML: line L, column C: <cause>", "create config
// directory: <cause>", "backup config: <cause>", "replace config: <cause>",
// or the system's error of the temporary file.
base::Result<std::string> WriteJSON(std::string_view path, const base::json::Value& value);

// As WriteJSON with the bytes unchanged.
base::Result<std::string> WriteRaw(std::string_view path, std::string_view bytes);

// Expansion of environment references in a descriptor path, in order:
//  1. "$name" (letters, digits, "_") and "${name}" become the variable's
//     value ("" when unset); a "$" no name follows stays;
//  2. with a known home directory, "${HOME}", "%USERPROFILE%" and "%HOME%"
//     left over become it;
//  3. "%name%" references, at most 32, each replaced by the variable's
//     value when it is set and is not the reference itself; the first one
//     that is unset, unpaired or self-referring ends the expansion.
std::string expand_config_path(std::string_view path);

}  // namespace tavrin::agentconfig
