#include "cmd/tavrin-agent/platform_common.h"

#include <cstdlib>

#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tavrin::agent {

std::string access_token(std::string_view flag) {
  std::string_view token = base::trim_space(flag);
  if (!token.empty()) return std::string(token);
  const char* env = std::getenv("TAVRIN_ACCESS_TOKEN");
  return env ? std::string(base::trim_space(env)) : std::string();
}

base::Result<platformclient::Client> platform_client(std::string_view api) {
  auto client = platformclient::Client::New(api);
  if (!client) return failure("create platform client: {}", client.error().message());
  return client;
}

base::Result<void> print_json(const base::json::Value& v, std::string_view what) {
  // A result the caller never sees is a failed run, even when the work
  // behind it was done.
  if (auto w = base::write_all(1, base::json::marshal_line(v)); !w) {
    return failure("{}: {}", what, w.error().message());
  }
  return {};
}

}  // namespace tavrin::agent
