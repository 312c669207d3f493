/*
 * Checks a model category and decides which of its models a requested name goes to. Validate trims
 * and checks the category in place; Resolve only reads it and does not validate, so a category
 * from outside has to pass Validate first for its rules to hold. Resolve collects the enabled
 * mappings that mappingMatch accepts, orders them with mappingBefore, takes the first one's target
 * and then requires that target to be an enabled model. No state is kept between calls.
 */
#include "internal/modelcatalog/category.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/text.h"

namespace tavrin::modelcatalog {

namespace {

using base::json::Value;

constexpr std::size_t kMaxModels = 10000;
constexpr std::size_t kMaxMappings = 10000;
constexpr std::size_t kMaxDescription = 6000;

void trim_in_place(std::string& s) { s = std::string(base::trim_space(s)); }

// Accepts 1 to 64 bytes: a lowercase ASCII letter, then lowercase letters, digits, _ or -. So a-1
// passes and 1a does not.
bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  if (key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Counts the bytes of a pattern that are not wildcards, which mappingBefore uses to rank patterns
// by how specific they are.
std::size_t count_without(std::string_view s, std::string_view drop) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [&](char c) { return drop.find(c) == std::string_view::npos; }));
}

// Splits text into code points so that a question mark in a glob stands for one character, not one
// byte of it.
std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto r = base::decode_rune(s);
    out.push_back(r.value);
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

base::Result<void> Validate(Type& c) {
  trim_in_place(c.key);
  trim_in_place(c.displayName);
  if (!valid_key(c.key) || c.displayName.empty() || c.displayName.size() > 320) {
    return base::error("a stable lowercase category key and display name are required");
  }
  // The sizes are checked before the loops, which bounds the work done on a category from outside.
  if (c.models.size() > kMaxModels || c.mappings.size() > kMaxMappings ||
      c.description.size() > kMaxDescription) {
    return base::error("category content exceeds the supported size");
  }
  // Must be complete before the mappings are checked: they look up both whether their target
  // exists and whether it is enabled.
  std::map<std::string, bool, std::less<>> models;  // id -> enabled
  for (auto& m : c.models) {
    trim_in_place(m.id);
    if (m.id.empty() || m.id.size() > 256 || m.id.find('*') != std::string::npos) {
      return base::error("models must be exact nonempty IDs up to 256 bytes");
    }
    if (!models.emplace(m.id, m.enabled).second) {
      return base::error("duplicate model " + base::go_quote(m.id));
    }
    if (m.displayName.empty()) m.displayName = m.id;
  }
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> enabled_sources;
  for (auto& m : c.mappings) {
    trim_in_place(m.id);
    trim_in_place(m.source);
    trim_in_place(m.target);
    if (m.id.empty() || m.id.size() > 128 || !ids.insert(m.id).second) {
      return base::error("mapping IDs must be nonempty and unique");
    }
    if (m.source.empty() || m.source.size() > 256) {
      return base::error("mapping source must contain 1 to 256 bytes");
    }
    if (m.visibility != "hidden" && m.visibility != "visible") {
      return base::error("mapping visibility must be hidden or visible");
    }
    auto target = models.find(m.target);
    if (target == models.end()) {
      return base::error("mapping target " + base::go_quote(m.target) + " is not in this category");
    }
    // A disabled mapping still needs an existing target, but that model may be disabled and its
    // source may repeat another's.
    if (m.enabled) {
      if (!target->second) {
        return base::error("enabled mapping target " + base::go_quote(m.target) + " is disabled");
      }
      // The match type is not part of the key, so an exact and a glob mapping of the same kind and
      // source clash, while different kinds may share a source.
      if (!enabled_sources.insert(m.kind + "/" + m.source).second) {
        return base::error("duplicate enabled mapping source " + base::go_quote(m.source));
      }
    }
  }
  return {};
}

bool mappingBefore(const Mapping& a, const Mapping& b) {
  // Two mappings that both have a kind are ordered by lowest priority number first. If either
  // lacks one, the older rules below apply and the highest number wins: of priorities 1 and 2, the
  // first family tries 1 first, the second tries 2.
  if (!a.kind.empty() && !b.kind.empty()) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.matchType == b.matchType) {
      // The longer literal part goes first: gpt-4* counts 5 and beats gpt-*, which counts 4.
      auto la = count_without(a.source, "*?");
      auto lb = count_without(b.source, "*?");
      if (la != lb) return la > lb;
      if (a.source != b.source) return a.source < b.source;
      return a.id < b.id;
    }
    // If the types differ and neither is exact, the answer is false both ways, and the stable sort
    // in Resolve keeps their list order.
    return a.matchType == "exact";
  }
  bool a_wild = a.source.find('*') != std::string::npos;
  bool b_wild = b.source.find('*') != std::string::npos;
  // This comes before priority, so a source without a star at priority 0 still precedes gpt-* at
  // priority 9.
  if (a_wild != b_wild) return !a_wild;
  if (a.priority != b.priority) return a.priority > b.priority;
  auto la = count_without(a.source, "*");
  auto lb = count_without(b.source, "*");
  if (la != lb) return la > lb;
  return a.id < b.id;
}

bool wildcardMatch(std::string_view pattern, std::string_view value) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == value;
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    auto at = pattern.find('*', from);
    if (at == std::string_view::npos) {
      pieces.push_back(pattern.substr(from));
      break;
    }
    pieces.push_back(pattern.substr(from, at - from));
    from = at + 1;
  }
  // The prefix is cut off before the suffix is tested, so they cannot share bytes: ab*ba does not
  // match aba.
  if (!value.starts_with(pieces.front())) return false;
  std::string_view rest = value.substr(pieces.front().size());
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    // Taking the leftmost hit for each middle piece leaves the most text for the pieces after it,
    // so no backtracking is needed.
    auto at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + pieces[i].size());
  }
  return rest.ends_with(pieces.back());
}

bool globMatch(std::string_view pattern_text, std::string_view value_text) {
  std::u32string p = runes(pattern_text);
  std::u32string v = runes(value_text);
  std::size_t pi = 0, vi = 0;
  std::size_t star_p = std::u32string::npos, star_v = 0;
  while (vi < v.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == v[vi])) {
      ++pi;
      ++vi;
    } else if (pi < p.size() && p[pi] == U'*') {
      star_p = pi++;
      star_v = vi;
    } else if (star_p != std::u32string::npos) {
      // On a mismatch the latest star takes one more character and matching resumes after it. With
      // a*b and abcb, the star first takes nothing, then b, then bc, and the final b matches.
      pi = star_p + 1;
      vi = ++star_v;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool mappingMatch(std::string_view requested, const Mapping& m) {
  if (m.matchType == "exact") return requested == m.source;
  if (m.matchType == "glob") return globMatch(m.source, requested);
  return wildcardMatch(m.source, requested);
}

base::Result<Resolution> Resolve(const Type& c, std::string_view requested) {
  if (!c.enabled) return base::error("model category " + base::go_quote(c.key) + " is disabled");
  std::vector<const Mapping*> kept;
  // The pointers refer into the category's own list, which must stay unchanged during the call.
  for (const auto& m : c.mappings) {
    if (m.enabled && mappingMatch(requested, m)) kept.push_back(&m);
  }
  // Insertion sort: stable, and well defined even where the two ordering
  // families do not agree on one consistent order.
  for (std::size_t i = 1; i < kept.size(); ++i) {
    for (std::size_t j = i; j > 0 && mappingBefore(*kept[j], *kept[j - 1]); --j) {
      std::swap(kept[j], kept[j - 1]);
    }
  }
  Resolution out;
  if (!kept.empty()) {
    out.target = kept.front()->target;
    out.rule = kept.front()->id;
  } else {
    out.target = std::string(requested);
  }
  // This check covers mapped targets as well as names passed through. If the winning mapping's
  // target is not enabled, the call fails; the next mapping is not tried.
  for (const auto& m : c.models) {
    if (m.enabled && m.id == out.target) return out;
  }
  return base::error("model " + base::go_quote(out.target) + " is not enabled in category " +
                     base::go_quote(c.key));
}

Value to_json(const Model& m) { return base::json::to_value(m); }

Value to_json(const Mapping& m) { return base::json::to_value(m); }

Value to_json(const Type& t) { return base::json::to_value(t); }

// Only decodes: nothing is trimmed or checked against the category rules until Validate runs.
base::Result<Type> type_from_json(const Value& v) { return base::json::read_record<Type>(v); }

}  // namespace tavrin::modelcatalog
