#pragma once
// The host's OS version and the minimum that an Agent's configuration may
// demand ("systemRequirements": {"minimumOsVersion": ...} in its effective
// configuration). The check fails closed: with a minimum configured, a host
// version that cannot be read or compared refuses the operation.
//
// Versions are decimal components joined by "." (each fitting in 32 bits
// without sign); missing components count as 0 when comparing.
// Thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::systemcompat {

// The host's product version (the platform layer's OS version); an empty
// one gives "macOS version probe returned no result".
base::Result<std::string> CurrentOSVersion();

// The configured minimum, "" when there is none (an empty configuration,
// no systemRequirements, a blank minimum). Errors: "decode system
// requirements: ...", "invalid minimum OS version %q: <version error>".
base::Result<std::string> MinimumOSVersion(std::string_view config_json);

// Success when there is no minimum or the host meets it; otherwise
// "不支持该系统版本：需要 <min> 或更高版本，当前为 <current>", or
// "无法确认当前系统版本：..." / "无法比较当前系统版本：..." when the host
// version cannot be read or compared. The host version is read only when a
// minimum is configured.
base::Result<void> CheckCurrent(std::string_view config_json);
// The same with the host's version from `current` (tests).
base::Result<void> CheckAgainst(std::string_view config_json,
                                const std::function<base::Result<std::string>()>& current);

// current >= minimum. Errors: "invalid current version %q: ...", "invalid
// minimum version %q: ..." with "version is empty", "version contains an
// empty component" or "version contains a non-numeric component".
base::Result<bool> VersionAtLeast(std::string_view current, std::string_view minimum);

}  // namespace tavrin::systemcompat
