#include "internal/agentjob/recovery.h"

#include "internal/agentjob/failure.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/wire_words.h"
#include "internal/platformclient/client.h"

namespace tavrin::agentjob {

namespace pc = platformclient;
namespace json = base::json;

namespace {

base::Error joined(std::initializer_list<base::Error> errs) {
  return base::join(std::vector<base::Error>(errs));
}

std::string text_member(const json::Value& obj, std::string_view name) {
  const json::Value* m = json::find_member(obj, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The plan's status and the failed answer's summary; an error when the
// result is not a recovery plan.
struct Decoded {
  std::string status;
  std::string summary;
};
base::Result<Decoded> decode_plan(const pc::Raw& result) {
  if (!result || result->is_null()) return Decoded{};
  if (!result->is_object()) {
    return base::error(
        json::unmarshal_error(json::kind_name(*result), "platform.aiRecoveryPlan").message());
  }
  Decoded d;
  if (const json::Value* s = json::find_member(*result, "status"); s && !s->is_null()) {
    if (!s->is_string())
      return base::error(
          json::unmarshal_error(json::kind_name(*s), "aiRecoveryPlan.status", "string"));
    d.status = s->get<std::string>();
  }
  if (const json::Value* diag = json::find_member(*result, "diagnosis"); diag && !diag->is_null()) {
    if (!diag->is_object())
      return base::error(json::unmarshal_error(json::kind_name(*diag), "aiRecoveryPlan.diagnosis",
                                               "platform.aiDiagnosis"));
    d.summary = text_member(*diag, "summary");
  }
  return d;
}

}  // namespace

RecoveryExecution executeAIRecoveryPlan(const base::ContextPtr& ctx, std::string_view proxyUrl,
                                        const base::Logger* log, const RunRequest& request,
                                        const pc::Value& plan) {
  RecoveryExecution out;
  const json::Value* version = json::find_member(plan, "schemaVersion");
  const json::Value* execution = json::find_member(plan, "execution");
  const json::Value* runner =
      execution && execution->is_object() ? json::find_member(*execution, "runner") : nullptr;
  const json::Value* steps =
      execution && execution->is_object() ? json::find_member(*execution, "steps") : nullptr;
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1 || !runner ||
      *runner != "script-v1" || !steps || !steps->is_array() || steps->empty() ||
      steps->size() > kMaxRecoverySteps) {
    out.error = base::Error("AI 安装方案执行器不受支持");
    return out;
  }
  for (const auto& step : *steps) {
    std::string interpreter = step.is_object() ? text_member(step, "interpreter") : "";
    std::string script = step.is_object() ? text_member(step, "script") : "";
    if (interpreter != "powershell" && interpreter != "shell" && interpreter != "node") {
      out.error = base::Error("AI 脚本解释器未注册: " + interpreter);
      return out;
    }
    if (base::is_blank(script) || script.size() > kMaxScriptBytes ||
        script.find('\0') != std::string::npos) {
      out.error = base::Error("AI 脚本为空或过大");
      return out;
    }
    auto ran = runAIScript(ctx, interpreter, script, proxyUrl, log, request);
    pc::Value record = pc::Value::object();
    record["interpreter"] = interpreter;
    record["script"] = redactDiagnostic(script, kRecoveryScriptLimit);
    record["ok"] = ran.has_value();
    if (!ran) record["error"] = redactDiagnostic(ran.error().message(), kPlatformErrorLimit);
    out.steps.push_back(std::move(record));
    if (!ran) {
      out.error = ran.error();
      return out;
    }
  }
  return out;
}

RecoveryOutcome runAIActionRecovery(const base::ContextPtr& ctx, std::string_view proxyUrl,
                                    const pc::Raw& runtimeConfig, const base::Error& actionError,
                                    const RunRequest& request, const pc::RuntimeAction& action,
                                    const std::vector<pc::RuntimeScript>& /*scripts*/,
                                    const pc::Value& failures, const base::Logger* log) {
  if (!action.aiEnabled || base::is_blank(request.accessToken) ||
      base::is_blank(request.deviceId) || base::is_blank(request.apiUrl)) {
    return {false, actionError};
  }
  auto client = pc::Client::New(request.apiUrl);
  if (!client) return {true, joined({actionError, client.error()})};
  client->SetBearerToken(request.accessToken);

  pc::Value environment = pc::Value::object();
  environment["platform"] = std::string(platform::kPlatformWord);
  environment["os"] = std::string(platform::kGoosWord);
  environment["architecture"] = std::string(platform::kGoarchWord);
  environment["agentId"] = request.agentId;
  environment["operation"] = request.operation;
  environment["actionId"] = action.actionId;
  environment["actionKey"] = action.actionKey;
  environment["actionPrompt"] = action.aiPromptTemplate;
  environment["runtimeConfig"] = runtimeConfig ? *runtimeConfig : pc::Value(nullptr);
  environment["staticError"] = redactDiagnostic(actionError.message(), kPlatformErrorLimit);
  environment["diagnosticEvents"] = failures;

  auto answer = client->StartAIAction(ctx, request.deviceId, request.agentId, action.actionId,
                                      request.operation, environment, failures);
  if (!answer) {
    return {true,
            joined({actionError, base::wrap(answer.error(), "AI action fallback start failed")})};
  }
  std::string run_id = answer->runId;
  base::Error current = actionError;
  for (;;) {
    auto plan = decode_plan(answer->result);
    if (!plan) return {true, joined({current, base::wrap(plan.error(), "AI action plan invalid")})};
    if (plan->status == "completed") return {true, base::Error()};
    if (plan->status == "failed") {
      if (plan->summary.empty()) return {true, current};
      return {true, joined({current, base::Error(plan->summary)})};
    }
    const pc::Value received = answer->result.value_or(pc::Value(nullptr));
    RecoveryExecution ran = executeAIRecoveryPlan(ctx, proxyUrl, log, request, received);
    if (!ran.error.message().empty()) current = joined({current, ran.error});

    pc::Value result = pc::Value::object();
    result["ok"] = ran.error.message().empty();
    result["error"] = redactDiagnostic(ran.error.message(), kPlatformErrorLimit);
    result["steps"] = ran.steps;
    pc::Value execution = pc::Value::object();
    const json::Value* exec = json::find_member(received, "execution");
    const json::Value* runner =
        exec && exec->is_object() ? json::find_member(*exec, "runner") : nullptr;
    const json::Value* steps =
        exec && exec->is_object() ? json::find_member(*exec, "steps") : nullptr;
    execution["runner"] = runner && runner->is_string() ? *runner : pc::Value("");
    execution["steps"] = steps ? *steps : pc::Value(nullptr);

    auto next = client->SubmitAIActionResult(ctx, run_id, answer->turn, result, execution);
    if (!next) {
      return {true, joined({current, base::wrap(next.error(), "submit AI action result failed")})};
    }
    if (!next->runId.empty()) run_id = next->runId;
    answer = std::move(next);
  }
}

}  // namespace tavrin::agentjob
