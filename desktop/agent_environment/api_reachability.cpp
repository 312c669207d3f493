/*
 * Checks an API address by spawning one helper child, writing the request JSON to its stdin and
 * parsing its stdout as the answer. Requests with removed proxy settings are turned away before
 * anything is spawned. After that the order is fixed: spawn, exchange input and output under a
 * time limit, look at the exit status, and only then parse. A failing step ends the check with an
 * error text, and those that go through failed() also record a diagnostic.
 */
#include "desktop/agent_environment/api_reachability.h"

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/child_exchange.h"
#include "desktop/desktop_base/child_process.h"
#include "desktop/desktop_base/failure_text.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tavrin::agent_environment {
namespace {

using nlohmann::json;
namespace dc = daemon_client;

// Only string values count, so a number or null under either key passes. A proxyUrl that does not
// match still falls through to the token test.
bool refused_proxy(const json& request) {
  if (!request.is_object()) return false;
  if (auto url = request.find("proxyUrl"); url != request.end() && url->is_string()) {
    std::string_view text = url->get_ref<const std::string&>();
    std::string_view trimmed = base::trim_space(text);
    if (!trimmed.empty()) {
      std::string_view rest = text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
      if (base::ascii_lower(rest.substr(0, 6)) == "wss://") return true;
    }
  }
  if (auto token = request.find("proxyToken"); token != request.end() && token->is_string())
    return !base::is_blank(token->get_ref<const std::string&>());
  return false;
}

// One diagnostic of the check's own.
base::Result<json> failed(App& app, std::string_view stage, std::string_view message,
                          std::string text, std::string_view detail) {
  desktop_shell::record_native_diagnostic_context(app, "", "", "api-reachability",
                                                  "api_check_failed", stage, message, detail);
  return base::error(std::move(text));
}

}  // namespace

base::Result<json> api_reachability_check(App& app, const json& request) {
  if (refused_proxy(request)) return base::error(std::string(kSessionProxyRemoved));
  auto helper = dc::helper_executable(app);
  if (!helper) return std::unexpected(helper.error());

  base::SpawnOptions command;
  command.argv = {*helper, "check-api"};
  desktop_base::isolate_process_group(command);
  command.in = base::Stdio::pipe();
  command.out = base::Stdio::pipe();
  command.err = base::Stdio::pipe();
  auto started = base::spawn(command);
  if (!started) {
    std::string text = "无法启动网络检测：" + started.error().message();
    return failed(app, "helper_start", "无法启动 API 网络检测组件", text, text);
  }
  desktop_base::ChildCleanup cleanup(std::move(*started));
  if (!cleanup.child().stdin_pipe().valid()) return base::error("网络检测输入不可用");
  // The replace handler makes dump write U+FFFD for invalid UTF-8, where the default would throw.
  auto waited = dc::exchange_child_output_timeout(
      cleanup.release(), request.dump(-1, ' ', false, json::error_handler_t::replace),
      kReachabilitySeconds);
  if (!waited) {
    std::string text = "网络检测失败：" + waited.error().message();
    return failed(app, "helper_wait", "API 网络检测组件未能完成", text, text);
  }
  // Tested before the exit status, so a request that could not be written is reported as that even
  // when the child also failed.
  if (waited->input_error)
    return base::error("发送网络检测请求失败：" + waited->input_error->message());
  if (!waited->status.success()) {
    const std::string detail =
        desktop_base::compact_error_detail(desktop_base::combined_detail(waited->out, waited->err));
    return failed(app, "probe", "API 网络检测失败",
                  detail.empty() ? "网络检测失败" : "网络检测失败：" + detail, detail);
  }
  // Empty output with exit 0 also ends in the catch, since parse throws on it.
  try {
    return json::parse(waited->out);
  } catch (const json::exception& e) {
    std::string text = std::string("网络检测响应无效：") + e.what();
    return failed(app, "response", "API 网络检测返回了无效结果", text, text);
  }
}

}  // namespace tavrin::agent_environment
