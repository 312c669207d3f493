// `tavrin-agent config`: reads or writes one outside Agent's configuration
// (internal/agentconfig) for the desktop, which sends the request on
// standard input (--stdin) and reads one JSON answer from standard output.

#include "cmd/tavrin-agent/stdin_input.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/agentconfig/config_request.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"

namespace tavrin::agent {

namespace {

// 8 MiB (8 * 1,048,576 = 8,388,608 bytes), passed to the reader of standard input.
constexpr std::size_t kRequestLimit = 8u << 20;
constexpr std::string_view kConfigUsage =
    "usage: tavrin-agent config --agent <id> [--adapter <profile-id>] [--path <path>] "
    "[--operation read|write]";

}  // namespace

// Builds a request from the flags, lets standard input replace it when --stdin is given, and
// writes the answer as one JSON line.
base::Result<void> run_config(const Args& args) {
  base::FlagSet flags("config");
  auto& from_stdin = flags.add_bool("stdin", false, "read the request from stdin");
  auto& agent = flags.add_string("agent", "", "Agent ID");
  auto& adapter_id = flags.add_string("adapter", "", "server-owned configuration adapter ID");
  // With this default, a call that gives only --agent is a read.
  auto& operation = flags.add_string("operation", "read", "read or write");
  auto& path = flags.add_string("path", "", "native Agent config path");
  auto& input = flags.add_string("input", "", "JSON object for write");
  auto& input_raw = flags.add_string("input-raw", "", "raw native configuration for write");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;

  // Positional initialisation: the order must follow the fields of ConfigRequest. The third has no
  // flag and starts empty.
  agentconfig::ConfigRequest req{agent, adapter_id, "", operation, path, input, input_raw};
  if (from_stdin) {
    // The flag values go in beside the input, and the decoded result then replaces the whole
    // request.
    auto decoded = agentconfig::decode_config_request(read_stdin_limited(kRequestLimit), req);
    if (!decoded) return failure("decode config request: {}", decoded.error().message());
    req = std::move(*decoded);
  }
  // Checked only after decoding, so the agent may come from the flag or from standard input.
  if (req.agent.empty()) return failure(kConfigUsage);

  auto answer = agentconfig::run_config_request(req);
  if (!answer) return base::error(answer.error());
  // A failed write is an error here, because the caller would otherwise see success without its
  // answer.
  if (auto w = base::write_all(1, base::json::marshal_line(*answer)); !w) {
    return failure("encode config: {}", w.error().message());
  }
  return {};
}

}  // namespace tavrin::agent
