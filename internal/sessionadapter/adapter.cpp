#include "internal/sessionadapter/adapter.h"

#include "internal/base/text.h"
#include "internal/sessionadapter/readers.h"

namespace tavrin::sessionadapter {

const Adapter& ForVariant(std::string_view agent_id, std::string_view, std::string_view) {
  static const noResume kNoResume;
  static const grokAdapter kGrok;
  static const geminiAdapter kGemini;
  static const claudeAdapter kClaude;
  static const codexAdapter kCodex;
  auto id = base::trim_space(agent_id);
  if (id == "grok") return kGrok;
  if (id == "gemini") return kGemini;
  if (id == "claude-code") return kClaude;
  if (id == "codex") return kCodex;
  return kNoResume;
}

bool DefaultResumable(std::string_view agent_id) {
  return base::equal_fold_ascii(base::trim_space(agent_id), "grok");
}

base::Result<Candidates> discover_with(const Adapter& adapter, std::string_view working_directory,
                                       const Candidates& previous) {
  if (const auto* checked = dynamic_cast<const CheckedIncrementalDiscoverer*>(&adapter))
    return checked->DiscoverIncrementalChecked(working_directory, previous);
  if (const auto* inc = dynamic_cast<const IncrementalDiscoverer*>(&adapter))
    return inc->DiscoverIncremental(working_directory, previous);
  return adapter.Discover(working_directory);
}

}  // namespace tavrin::sessionadapter
