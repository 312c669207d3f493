#pragma once
// The desktop's one settings file, settings.json in the data directory:
// whether client diagnostics are recorded and which terminal application
// the user prefers. Reading never fails (a missing or damaged file reads as
// the defaults); writing replaces the whole file (atomically) with both
// settings. Loads and saves of this process are serialised on the file, so
// a load never sees a half-written file; callers that change one field
// load, change and save the whole record.

#include <optional>
#include <string>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::desktop_shell {

inline constexpr std::string_view kSettingsFile = "settings.json";

struct PersistentSettings {
  bool enabled = true;                            // diagnostics are recorded
  std::optional<std::string> terminalPreference;  // none when null or missing
  bool operator==(const PersistentSettings&) const = default;
};

// The settings file's text for `settings`: two-space indent, both keys, no
// final line break.
std::string settings_file_text(const PersistentSettings& settings);

// Parses a settings file strictly (a key twice, a wrong type, trailing text
// or a byte-order mark make it invalid); nullopt when invalid.
std::optional<PersistentSettings> parse_settings_file(std::string_view text);

PersistentSettings load_persistent_settings(const App& app);

// Failures: the data directory's text, "无法创建本地设置目录：<cause>",
// "无法保存诊断日志设置：<cause>".
base::Result<void> save_persistent_settings(const App& app, const PersistentSettings& settings);

}  // namespace tavrin::desktop_shell
