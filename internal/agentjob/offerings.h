#pragma once
// The install and upgrade offerings of every Agent in the catalog, the way
// the desktop lists what it can install. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platformclient/catalog_cache.h"
#include "internal/platformclient/records.h"

namespace tavrin::agentjob {

// The job's catalog cache file: "catalog.json" in $TAVRIN_CATALOG_CACHE
// (trimmed) when set, else the default catalog cache path of the address
// and platform.
std::string CatalogCachePath(std::string_view api_address, std::string_view platform);

// A client for the address (its error returned as it is), the catalog of
// "macos-x86_64" through the catalog cache ("load Agent catalog: ..."),
// then for each distinct non-blank Agent id in catalog order its "install"
// and then its "upgrade" offerings. The first failing request ends it.
base::Result<std::vector<platformclient::Offering>> ListOfferings(const base::ContextPtr& ctx,
                                                                  std::string_view api_address);

}  // namespace tavrin::agentjob
