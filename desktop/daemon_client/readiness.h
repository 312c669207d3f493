#pragma once
// Making the task daemon ready before a request: ensure_task_daemon answers
// the endpoint of a daemon that belongs to this desktop (same application
// version, same tavrin-agent file, a working state store and session
// list), from the readiness cache or after a probe; otherwise it stops
// whatever serves the state directory and starts a new daemon. Every
// command that needs the daemon calls it first; concurrent callers are
// serialised by the start lock and usually leave from the cache.

#include <string>

#include "desktop/daemon_client/task_store.h"

namespace tavrin::daemon_client {

inline constexpr std::string_view kShuttingDown = "Tavrin 正在退出";
inline constexpr std::string_view kProbeKey = "__tavrin_protocol_probe";

// The probe: `info` (identity must match), `state_get` of the probe key
// and `session_list`, each only needing to succeed; a list that fails only
// because it is too large to read or too slow to arrive still passes. On
// success the cache holds this endpoint and the info answer's identity.
bool task_daemon_protocol_ok(App& app, TaskStore& store, const std::string& endpoint);

// The endpoint of a ready daemon; starts the watchdog whenever it answers
// one. Failures: kShuttingDown, the data directory's text,
// "无法创建后台任务目录：…", the last of 10 start attempts' texts (e.g.
// "应用运行组件不可用，请重新下载 Tavrin。"), "后台任务服务未能就绪：<cause>" (a
// started daemon never passed the probe; it was ended): the daemon's last
// line in daemon.log since the start, else "后台服务已退出（exit status N）",
// else "后台服务启动后没有应答".
base::Result<std::string> ensure_task_daemon(App& app, const std::shared_ptr<TaskStore>& store);
// The same with the App's own store.
base::Result<std::string> ensure_task_daemon(App& app);

}  // namespace tavrin::daemon_client
