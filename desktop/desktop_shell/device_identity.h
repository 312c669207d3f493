#pragma once
// The device identity the page shows the platform: a device id and a
// fingerprint hash derived from the machine's hardware identity, so the same
// machine always gets the same id and the agent program's jobs derive the
// same one. When the hardware identity cannot be read, a random identifier
// kept in device-identity (data directory) takes its place. Nothing is
// cached; each call derives afresh. Concurrent calls of this process that
// must create the file take turns, so both answer the identifier that ends
// up in it.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::desktop_shell {

inline constexpr std::string_view kDeviceIdentityFile = "device-identity";

// {"deviceId":"device-<hash>","fingerprintHash":<hash>,"mode":"machine"},
// hash = lower-case hex SHA-256 of "platform:" + raw identifier.
nlohmann::ordered_json device_identity_answer(std::string_view raw_identifier);

// Failures: the data directory's text, "无法生成设备身份：<cause>",
// "无法创建设备身份目录：<cause>", "无法保存设备身份：<cause>".
base::Result<nlohmann::ordered_json> device_identity(const App& app);

}  // namespace tavrin::desktop_shell
