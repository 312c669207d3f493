#pragma once
// The Agent adapter: an Agent id, version and platform bound to the session
// adapter that reads that Agent's store. The choice goes through variant
// rules, so that a later Agent release whose store differs could get a
// reader of its own; the built-in rule list is empty for now, so every
// version resolves to the variant "default".
//
// Thread-safe: rules and adapters are read-only after start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sessionadapter/adapter.h"

namespace tavrin::sessionadapter {

// A feature that may have variants; "session-id" is the only one in use.
using Feature = std::string_view;
inline constexpr Feature kSessionIDFeature = "session-id";
// What every daemon caller passes as the platform.
inline constexpr std::string_view kDefaultPlatform = "macos-x86_64";

struct VariantRule {
  std::string agentId;
  std::string platform;  // empty or "*": any
  std::string feature;
  std::string exactVersion;
  std::string minVersion;
  std::string maxVersion;
  std::string variant;
};

// The variant of the best matching rule (the heaviest; of equal weight the
// earliest), "default" when none matches.
std::string ResolveVariantFromRules(const std::vector<VariantRule>& rules,
                                    std::string_view agent_id, std::string_view version,
                                    std::string_view platform, Feature feature);

// The numeric comparison of two version texts by their first dotted digit
// run (v1.10.2-beta reads 1.10.2; 1.2 equals 1.2.0): -1, 0 or 1, or none
// when a side has no digits or a component overflows.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

class AgentAdapter {
 public:
  AgentAdapter(std::string id, const Adapter& session, std::string version, std::string platform)
      : id_(std::move(id)),
        session_(&session),
        version_(std::move(version)),
        platform_(std::move(platform)) {}
  const std::string& ID() const { return id_; }
  const Adapter& SessionAdapter() const { return *session_; }
  // The variant that the built-in rules give this Agent for `feature`.
  std::string Variant(Feature feature) const;

 private:
  std::string id_;
  const Adapter* session_;
  std::string version_;
  std::string platform_;
};

// A blank platform reads as "macos-x86_64". The profile is the session
// record's native-session profile (raw JSON), handed to a variant factory.
AgentAdapter ForVersion(std::string_view agent_id, std::string_view version,
                        std::string_view platform = kDefaultPlatform,
                        std::string_view profile = "");

}  // namespace tavrin::sessionadapter
