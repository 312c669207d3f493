#pragma once
// The API reachability check: whether an address answers from this
// machine. The desktop sends no request itself: it hands the caller's
// request, unchanged, to one `tavrin-agent check-api` child (in a session of
// its own, 30 s at most) and answers the JSON result it prints ({status,
// host, latencyMs[, errorType]}): any HTTP status, and no answer at all, is
// a successful check. Only the settings of the removed session proxy are
// refused here. Nothing is kept. Blocking; any thread but the UI thread.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::agent_environment {

using desktop_shell::App;

inline constexpr std::uint64_t kReachabilitySeconds = 30;
inline constexpr std::string_view kSessionProxyRemoved =
    "会话代理已移除，请使用直接连接或本地 API 路由";

// The child's answer. Failures: kSessionProxyRemoved (a text `proxyUrl`
// beginning, after leading white space and in any letter case, with
// "wss://", or a non-blank text `proxyToken`), helper_executable's text,
// "无法启动网络检测：…", "网络检测输入不可用", "发送网络检测请求失败：…",
// "网络检测失败：…" (wait failure or time limit; a non-zero exit with its
// compacted output), "网络检测失败" (non-zero exit, no output), "网络检测响应
// 无效：<parser message>". Failures of the start, the wait, the answer and a
// non-zero exit also record one diagnostic (operation "api-reachability",
// class "api_check_failed").
base::Result<nlohmann::json> api_reachability_check(App& app, const nlohmann::json& request);

}  // namespace tavrin::agent_environment
