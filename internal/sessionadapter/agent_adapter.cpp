/*
 * Picks a reader variant by testing an Agent's id, version and platform against weighted rules,
 * and binds the matching session adapter to those values. ForVersion settles the platform,
 * resolves the variant and passes it to ForVariant; AgentAdapter::Variant resolves again later
 * from the stored fields. A rule is first filtered by ruleMatches and then weighed by
 * ruleSpecificity. Version limits rest on compareVersions, and a comparison without an answer
 * rejects the rule.
 */
#include "internal/sessionadapter/agent_adapter.h"

#include <charconv>

#include "internal/base/text.h"

namespace tavrin::sessionadapter {

namespace {

// Empty: every Agent and version resolve to "default".
const std::vector<VariantRule>& builtin_rules() {
  static const std::vector<VariantRule> kRules;
  return kRules;
}

// The first run of digits with any ".digits" behind it, as 64-bit numbers.
std::optional<std::vector<std::int64_t>> versionParts(std::string_view text) {
  text = base::trim_space(text);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < text.size() && !digit(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  std::vector<std::int64_t> out;
  // For "v1.10.2-beta" the passes push 1, 10 and 2, and the "-" ends the run.
  for (;;) {
    std::size_t j = i;
    while (j < text.size() && digit(text[j])) ++j;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + j, v);
    // A component beyond 64 bits makes the whole text unreadable, so a truncated number never
    // enters a comparison.
    if (ec != std::errc() || p != text.data() + j) return std::nullopt;
    out.push_back(v);
    // A dot continues the run only with a digit behind it: "1.2." and "1.2.x" both read as 1, 2.
    if (j + 1 < text.size() && text[j] == '.' && digit(text[j + 1])) {
      i = j + 1;
      continue;
    }
    return out;
  }
}

std::string platform_word(std::string_view p) {
  std::string s = base::ascii_lower(base::trim_space(p));
  return s == "darwin" ? "macos" : s;
}

bool platformMatches(std::string_view rule, std::string_view requested) {
  const std::string r = base::ascii_lower(base::trim_space(rule));
  if (r.empty() || r == "*") return true;
  const std::string want = platform_word(requested), have = platform_word(rule);
  // A blank requested platform satisfies only the wildcard rules accepted above.
  if (want.empty()) return false;
  if (want == have) return true;
  for (std::string_view family : {"windows", "macos"}) {
    // The dash keeps the match on a word boundary: rule "macos" takes "macos-x86_64" but not
    // "macosx". It works one way only, so rule "macos-x86_64" does not take "macos".
    if (have == family && want.size() > have.size() && want.starts_with(have + "-")) return true;
  }
  return false;
}

bool versionMatches(const VariantRule& rule, std::string_view version) {
  version = base::trim_space(version);
  if (!rule.exactVersion.empty()) {
    auto c = compareVersions(version, rule.exactVersion);
    if (!c || *c != 0) return false;
  }
  if (!rule.minVersion.empty()) {
    // The limit stands on the left, so a positive result means the minimum lies above the version.
    // Both limits are inclusive.
    auto c = compareVersions(rule.minVersion, version);
    if (!c || *c > 0) return false;
  }
  if (!rule.maxVersion.empty()) {
    auto c = compareVersions(rule.maxVersion, version);
    if (!c || *c < 0) return false;
  }
  return true;
}

bool ruleMatches(const VariantRule& rule, std::string_view agent_id, std::string_view version,
                 std::string_view platform, Feature feature) {
  return base::trim_space(rule.agentId) == base::trim_space(agent_id) && rule.feature == feature &&
         platformMatches(rule.platform, platform) && versionMatches(rule, version);
}

int ruleSpecificity(const VariantRule& rule) {
  const auto p = base::trim_space(rule.platform);
  // The version parts add up to at most 8 + 1 + 1 = 10, so a rule naming a platform outweighs
  // every rule that names none.
  return (!p.empty() && p != "*" ? 100 : 0) + (rule.exactVersion.empty() ? 0 : 8) +
         (rule.minVersion.empty() ? 0 : 1) + (rule.maxVersion.empty() ? 0 : 1);
}

}  // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  if (!pa || !pb) return std::nullopt;
  const std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string ResolveVariantFromRules(const std::vector<VariantRule>& rules,
                                    std::string_view agent_id, std::string_view version,
                                    std::string_view platform, Feature feature) {
  // Starts below the lowest weight, 0, so that a rule with neither platform nor versions can still
  // win.
  int best = -1;
  std::string variant = "default";
  for (const auto& rule : rules) {
    const auto v = base::trim_space(rule.variant);
    // A rule with a blank variant is dropped before weighing; otherwise it could displace a usable
    // one.
    if (v.empty() || !ruleMatches(rule, agent_id, version, platform, feature)) continue;
    if (const int w = ruleSpecificity(rule); w > best) {
      best = w;
      variant = std::string(v);
    }
  }
  return variant;
}

std::string AgentAdapter::Variant(Feature feature) const {
  return ResolveVariantFromRules(builtin_rules(), id_, version_, platform_, feature);
}

AgentAdapter ForVersion(std::string_view agent_id, std::string_view version,
                        std::string_view platform, std::string_view profile) {
  std::string p(base::trim_space(platform));
  if (p.empty()) p = kDefaultPlatform;
  // Must run before p is moved into the adapter below.
  const std::string variant =
      ResolveVariantFromRules(builtin_rules(), agent_id, version, p, kSessionIDFeature);
  return AgentAdapter(std::string(base::trim_space(agent_id)),
                      ForVariant(agent_id, variant, profile),
                      std::string(base::trim_space(version)), std::move(p));
}

}  // namespace tavrin::sessionadapter
