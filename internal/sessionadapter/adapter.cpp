/*
 * Hands out shared adapter objects by Agent id and runs discovery through the most capable
 * interface an adapter has. ForVariant looks for a variant factory first, then compares the
 * trimmed id, so even an unknown id yields a usable reference. discover_with takes such a
 * reference and finds out at run time which discovery interfaces the object also implements.
 */
#include "internal/sessionadapter/adapter.h"

#include <map>

#include "internal/base/text.h"
#include "internal/sessionadapter/readers.h"
#include "internal/sessionadapter/store_internal.h"

namespace tavrin::sessionadapter {

namespace {

// A reader for one variant of an Agent's store, built from the session's
// native-session profile; keyed by Agent id, "/" and the variant. Nothing
// registers one yet.
using VariantFactory = const Adapter& (*)(std::string_view profile);
const std::map<std::string, VariantFactory, std::less<>>& variant_factories() {
  static const std::map<std::string, VariantFactory, std::less<>> kFactories;
  return kFactories;
}

}  // namespace

const Adapter& ForVariant(std::string_view agent_id, std::string_view variant,
                          std::string_view profile) {
  // Each static is constructed once, on the first call, even when several threads make that call
  // together.
  static const noResume kNoResume;
  static const grokAdapter kGrok;
  static const geminiAdapter kGemini;
  static const claudeAdapter kClaude;
  static const codexAdapter kCodex;
  auto id = base::trim_space(agent_id);
  if (const auto v = base::trim_space(variant); !v.empty() && v != "default") {
    const auto& table = variant_factories();
    // Agent " codex " with variant "v2" looks up "codex/v2"; a miss falls through to the id's
    // ordinary reader, not to kNoResume.
    if (auto it = table.find(std::string(id) + "/" + std::string(v)); it != table.end()) {
      return it->second(profile);
    }
  }
  if (id == "grok") return kGrok;
  if (id == "gemini") return kGemini;
  if (id == "claude-code") return kClaude;
  if (id == "codex") return kCodex;
  return kNoResume;
}

bool ConversationFeed::FeedInFolder(const ConversationFile& file, const std::string&,
                                    std::string_view working_directory) const {
  // An empty Folder passes without a look at the path, so an adapter whose files record no folder
  // has to override this, as claudeAdapter does.
  return file.Folder.empty() || internal::SameFolder(working_directory)(file.Folder);
}

bool MatchesNativeSessionID(std::string_view text) { return internal::matches_native_id(text); }

bool DefaultResumable(std::string_view agent_id) {
  return base::equal_fold_ascii(base::trim_space(agent_id), "grok");
}

base::Result<Candidates> discover_with(const Adapter& adapter, std::string_view working_directory,
                                       const Candidates& previous) {
  // Asked first because an adapter may implement both interfaces, and the unchecked one has no way
  // to report a failed read.
  if (const auto* checked = dynamic_cast<const CheckedIncrementalDiscoverer*>(&adapter))
    return checked->DiscoverIncrementalChecked(working_directory, previous);
  if (const auto* inc = dynamic_cast<const IncrementalDiscoverer*>(&adapter))
    return inc->DiscoverIncremental(working_directory, previous);
  return adapter.Discover(working_directory);
}

}  // namespace tavrin::sessionadapter
