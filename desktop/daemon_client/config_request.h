#pragma once
// Requests to the `config` subcommand of tavrin-agent, which reads and
// writes Agents' own configuration files (the daemon is not involved): one
// `tavrin-agent config --stdin` child per request, the request as JSON on
// its stdin, its JSON answer on stdout, at most 30 s. A failure neither
// drops the daemon readiness cache nor records a diagnostic; the calling
// commands record their own. Blocking; any thread.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::daemon_client {

using desktop_shell::App;

inline constexpr std::uint64_t kConfigRequestSeconds = 30;
// What a request keeps of each output stream; configuration files are
// small. What comes after is drained and dropped, and the answer refused.
inline constexpr std::size_t kConfigOutputCap = 16u << 20;

// The child's answer, whatever JSON value it is. Failures:
// helper_executable's text, "启动配置组件失败：…", "配置组件输入不可用",
// "发送配置请求失败：…", "配置组件异常：<wait error>", the compacted output
// alone (status other than 0; possibly empty), "配置响应无效：<parse error>",
// "配置响应无效：answer larger than <kConfigOutputCap> bytes". The 30 s
// cover the write of the request.
base::Result<nlohmann::json> config_helper_request(App& app, const nlohmann::json& request);

}  // namespace tavrin::daemon_client
