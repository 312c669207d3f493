/*
 * Starts one helper child per request, hands it the request as JSON on stdin and turns its stdout
 * back into a JSON value. Failures are checked in a fixed order, so the first that applies names
 * the error: start, input pipe, wait, write, exit status, size, parse.
 */
#include "desktop/daemon_client/config_request.h"

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/child_exchange.h"
#include "desktop/desktop_base/child_process.h"
#include "desktop/desktop_base/failure_text.h"

namespace tavrin::daemon_client {

using nlohmann::json;

base::Result<json> config_helper_request(App& app, const json& request) {
  auto helper = helper_executable(app);
  if (!helper) return std::unexpected(helper.error());
  base::SpawnOptions command;
  command.argv = {*helper, "config", "--stdin"};
  desktop_base::isolate_process_group(command);
  command.in = base::Stdio::pipe();
  command.out = base::Stdio::pipe();
  command.err = base::Stdio::pipe();
  auto started = base::spawn(command);
  if (!started) return base::error("启动配置组件失败：" + started.error().message());

  desktop_base::ChildCleanup cleanup(std::move(*started));
  // cleanup holds the child up to the release() below, which hands it to the exchange.
  if (!cleanup.child().stdin_pipe().valid()) return base::error("配置组件输入不可用");
  auto waited = exchange_child_output_timeout(
      cleanup.release(), request.dump(-1, ' ', false, json::error_handler_t::replace),
      kConfigRequestSeconds, kConfigOutputCap);
  if (!waited) return base::error("配置组件异常：" + waited.error().message());
  if (waited->input_error)
    return base::error("发送配置请求失败：" + waited->input_error->message());
  if (!waited->status.success())
    return base::error(desktop_base::compact_error_detail(
        desktop_base::combined_detail(waited->out, waited->err)));
  // Has to come before the parse: "[1]" padded with blanks past the cap still parses once cut.
  if (waited->out_truncated)
    return base::error("配置响应无效：" + answer_too_large(kConfigOutputCap));
  try {
    return json::parse(waited->out);
  } catch (const json::exception& e) {
    return base::error(std::string("配置响应无效：") + e.what());
  }
}

}  // namespace tavrin::daemon_client
