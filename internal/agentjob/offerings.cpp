/*
 * Decides where the Agent catalog is cached and gathers the published offerings for this platform.
 * ListOfferings loads the catalog through that cache, then asks for the install and upgrade
 * offerings of each distinct Agent in catalog order. The first call that fails ends the listing
 * with its error, and what was gathered until then is dropped.
 */
#include "internal/agentjob/offerings.h"

#include <cstdlib>
#include <set>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/wire_words.h"

namespace tavrin::agentjob {

namespace pc = platformclient;

std::string CatalogCachePath(std::string_view api_address, std::string_view platform) {
  const char* env = std::getenv("TAVRIN_CATALOG_CACHE");
  // An unset variable and a blank one mean the same: the default path is used.
  std::string_view dir = env ? base::trim_space(env) : std::string_view();
  if (!dir.empty()) return base::join_path(dir, "catalog.json");
  return pc::DefaultCatalogCachePath(api_address, platform);
}

base::Result<std::vector<pc::Offering>> ListOfferings(const base::ContextPtr& ctx,
                                                      std::string_view api_address) {
  auto client = pc::Client::New(api_address);
  if (!client) return base::error(client.error());
  const std::string platform(platform::kPlatformWord);
  auto catalog = pc::ListAgentCatalogCached(*client, ctx, platform,
                                            CatalogCachePath(client->address(), platform));
  if (!catalog) return base::error(base::wrap(catalog.error(), "load Agent catalog"));
  std::vector<pc::Offering> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : *catalog) {
    std::string id(base::trim_space(entry.agentId));
    // Ids are compared trimmed, so "demo" and " demo " cost one pair of requests; an empty id is
    // skipped.
    if (id.empty() || !seen.insert(id).second) continue;
    for (const char* operation : {"install", "upgrade"}) {
      auto offerings = client->ListOfferings(ctx, id, operation, platform);
      if (!offerings) return base::error(offerings.error());
      out.insert(out.end(), std::make_move_iterator(offerings->begin()),
                 std::make_move_iterator(offerings->end()));
    }
  }
  return out;
}

}  // namespace tavrin::agentjob
