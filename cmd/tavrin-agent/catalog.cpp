// `tavrin-agent catalog`: the Agent catalog of one platform, live when the
// platform answers, else from a cache file of at most a day.

#include <chrono>
#include <filesystem>

#include "cmd/tavrin-agent/platform_common.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/flags.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/wire_words.h"
#include "internal/platformclient/catalog_cache.h"

namespace tavrin::agent {

namespace {

// A directory names "catalog.json" inside it; any other text is the file.
std::string catalog_cache_file(std::string_view flag, std::string_view api,
                               std::string_view platform) {
  std::string path(base::trim_space(flag));
  if (path.empty()) return platformclient::DefaultCatalogCachePath(api, platform);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return base::join_path(path, "catalog.json");
  return path;
}

}  // namespace

base::Result<void> run_catalog(const Args& args) {
  base::FlagSet flags("catalog");
  auto& api = flags.add_string("api", "", "platform API URL");
  auto& platform = flags.add_string("platform", std::string(platform::kPlatformWord),
                                    "opaque platform catalog key");
  auto& cache = flags.add_string("cache", "", "catalog cache directory or file");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;
  if (base::is_blank(api)) {
    return failure("usage: tavrin-agent catalog --api <url> [--platform <key>] [--cache <path>]");
  }

  const std::string path = catalog_cache_file(cache, api, platform);
  auto ctx = base::Context::with_timeout(base::Context::background(), std::chrono::seconds(30));
  auto made = platform_client(api);
  if (!made) return base::error(made.error());
  auto& client = *made;
  auto entries = platformclient::ListAgentCatalogCached(client, ctx, platform, path);
  if (!entries) return failure("load Agent catalog: {}", entries.error().message());
  return print_json(platformclient::encode_list(*entries), "encode Agent catalog");
}

}  // namespace tavrin::agent
