#pragma once
// The request of `tavrin-agent config`: read or write one outside Agent's
// configuration for the desktop, and the answer document. Nothing of a
// request or a configuration file is ever logged: both hold API keys.
// Thread-safe apart from the files it reads and writes.

#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace tavrin::agentconfig {

struct ConfigRequest {
  std::string agent;
  std::string adapterId;
  std::string adapter;  // raw descriptor JSON, "" when absent
  std::string operation = "read";
  std::string path;
  std::string input;  // raw JSON text, "" when absent
  std::string rawInput;
};

// The request document (the first JSON value of `document`, Go's rules) laid
// over `flags`: agent, adapterId, path, rawInput and adapter always replace
// the flags' values; operation and input only when the document gives them.
// Errors: Go's texts ("EOF", "json: cannot unmarshal ...").
base::Result<ConfigRequest> decode_config_request(std::string_view document, ConfigRequest flags);

// Runs a read or a write. The adapter is the request's descriptor when it
// holds one (neither "null" nor "{}"), else the one for adapterId and agent;
// the file is `path`, else the one Locate finds (also for DeepSeek Harness,
// which then works on the adapter's own paths).
// Answers (keys in this order):
//   read:  {"content":C,"path":P} (Codex: the kept API key appended as a
//          provider section); DeepSeek Harness: {"content","path","paths"}
//   write: {"backup":B,"path":P}; DeepSeek Harness: {"backups":[S,C],"path"}
// Errors: "decode config adapter: ...", "locate config: ...", "read config:
// ...", "write config: ...", "unsupported config operation", "this Agent
// configuration format requires a dedicated adapter", "--input is required
// for write", "input must be valid JSON: ...", "--input or --input-raw is
// required for write", "read DeepSeek Harness config: ...", "write DeepSeek
// Harness config: ...".
// REQUIRES: agent is not empty.
base::Result<base::json::Value> run_config_request(const ConfigRequest& request);

}  // namespace tavrin::agentconfig
