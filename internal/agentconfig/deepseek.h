#pragma once
// DeepSeek Harness keeps its model provider in two YAML files: a settings
// file with the section `llm-deepseek` (baseURL, apiKeyEnv, models) and a
// credentials file mapping variable names to API keys (`version`, `refs`).
// This adapter shows the pair as one JSON document in the common
// provider-list shape and writes an edited document back into both files
// (through WriteRaw: atomic, with backups, mode 0600), then reads them back
// to verify. Every other key of both files is carried through with its
// value and type; comments and layout are not kept.
//
// Errors are the Chinese texts the desktop shows, with the cause appended.
// Nothing here logs. No state; thread rule as adapter.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::agentconfig {

// The provider's public API address, used when the settings name none.
inline constexpr std::string_view kDeepSeekDefaultBaseUrl = "https://api.deepseek.com";
inline constexpr std::string_view kDeepSeekDefaultModel = "deepseek-flash";
inline constexpr std::string_view kDeepSeekDefaultKeyEnv = "DEEPSEEK_API_KEY";

struct DeepSeekRead {
  std::string content;  // the document, two-space indented, final newline
  std::string path;     // the settings file
};

// REQUIRES nothing: any number of paths other than two fails with
// "DeepSeek Harness 配置路径不完整". Missing or blank files read as empty.
base::Result<DeepSeekRead> ReadDeepSeekHarness(const std::vector<std::string>& paths);

struct DeepSeekWrite {
  std::string settings_backup;     // "" when the file did not exist
  std::string credentials_backup;  // "" when the file did not exist
  // Set when a step failed; the backups above are what was made before it.
  std::optional<base::Error> error;
};

// Writes the document's current provider into both files. A document that
// names no usable provider is refused before either file is touched.
DeepSeekWrite WriteDeepSeekHarness(const std::vector<std::string>& paths,
                                   std::string_view document);

}  // namespace tavrin::agentconfig
