#include "internal/agentjob/install_session.h"

#include <algorithm>

#include "internal/agentjob/failure.h"
#include "internal/agentjob/job.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/platform/wire_words.h"

namespace tavrin::agentjob {

namespace pc = platformclient;
using namespace std::chrono_literals;

namespace {

constexpr auto kAttemptLimit = 20s;
constexpr auto kFinishLimit = 15s;
constexpr auto kStateLimit = 12s;
constexpr int kHeartbeatTries = 3;
constexpr std::size_t kTraceIdLimit = 128;
constexpr std::size_t kUploadDetailLimit = 12000;

// A context of its own: reports must reach the platform after a cancel.
base::ContextPtr fresh(std::chrono::nanoseconds limit) {
  return base::Context::with_timeout(base::Context::background(), limit);
}

std::string redacted(const base::Error& err, std::size_t limit = kPlatformErrorLimit) {
  return redactDiagnostic(err.message(), limit);
}

bool retryable(const pc::CallFailure& f) {
  if (!f.api) return true;
  const int status = f.api->StatusCode;
  return status == 408 || status == 429 || status >= 500;
}

pc::AgentStateReport state_report(std::string_view deviceId, const JobRequest& request,
                                  std::string_view status, const base::Error& err) {
  pc::AgentStateReport r;
  r.deviceId = std::string(deviceId);
  r.agentId = request.agentId;
  r.platform = std::string(platform::kPlatformWord);
  r.architecture = std::string(platform::kGoarchWord);
  r.status = std::string(status);
  pc::AgentStateEvent e;
  // Without randomness the event goes out without its id.
  e.eventId = base::random_hex(16).value_or("");
  e.operation = request.operation;
  e.status = r.status;
  e.errorMessage = redacted(err);
  r.event = std::move(e);
  return r;
}

void send_state(const base::ContextPtr& ctx, const pc::Client& client, const base::Logger& log,
                const pc::AgentStateReport& report, std::string_view operation) {
  auto sent = client.RecordAgentState(ctx, report);
  ctx->cancel();
  if (!sent) {
    log.warn(
        "lifecycle state report failed",
        {{"operation", operation}, {"status", report.status}, {"error", redacted(sent.error())}});
  }
}

}  // namespace

base::Result<pc::Offering> selectOffering(const std::vector<pc::Offering>& offerings,
                                          std::string_view agentId, std::string_view operation,
                                          std::string_view platform) {
  const auto agent = base::trim_space(agentId);
  const auto op = base::trim_space(operation);
  const auto key = base::trim_space(platform);
  std::vector<const pc::Offering*> kept;
  for (const auto& o : offerings) {
    if (base::trim_space(o.agentId) == agent && base::trim_space(o.operation) == op &&
        base::trim_space(o.platform) == key && !base::is_blank(o.offeringId)) {
      kept.push_back(&o);
    }
  }
  if (kept.empty()) {
    return base::error("no valid " + std::string(op) + " offering for " + std::string(agent) +
                       " on " + std::string(key));
  }
  auto stable = [](const pc::Offering* o) {
    return base::equal_fold(base::trim_space(o->channel), "stable");
  };
  std::stable_sort(kept.begin(), kept.end(), [&](const pc::Offering* a, const pc::Offering* b) {
    if (a->revision != b->revision) return a->revision > b->revision;
    if (stable(a) != stable(b)) return stable(a);
    return a->offeringId < b->offeringId;
  });
  return *kept.front();
}

base::Result<void> retryInstallHeartbeat(const base::ContextPtr& ctx, const HeartbeatCall& call,
                                         const HeartbeatTiming& timing, const base::Logger& log) {
  base::Error last;
  for (int attempt = 1; attempt <= kHeartbeatTries; ++attempt) {
    if (attempt > 1) {
      log.warn("install heartbeat temporarily unavailable; retrying",
               {{"attempt", attempt - 1}, {"error", redacted(last)}});
      if (ctx->wait_for(timing.pause)) return base::error(ctx->err());
    }
    if (ctx->done()) return base::error(ctx->err());
    auto call_ctx = base::Context::with_timeout(ctx, timing.call_limit);
    auto r = call(call_ctx);
    call_ctx->cancel();
    if (r) return {};
    last = r.error().error;
    if (ctx->done() || !retryable(r.error())) return base::error(last);
  }
  return base::error(last);
}

base::Error authorizationHeartbeatError(const base::ContextPtr& ctx, const base::Error& err) {
  if (err.message().empty() || ctx->done()) return {};
  return base::wrap(err, "install authorization heartbeat failed");
}

base::Result<void> heartbeat(const base::ContextPtr& ctx, const pc::Client& client,
                             const pc::Session& session, const base::ContextPtr& cancel,
                             const base::Logger& log, const HeartbeatTiming& timing) {
  log.debug("install authorization heartbeat started");
  auto beat = [&](const base::ContextPtr& c) { return client.Heartbeat(c, session); };
  while (!ctx->wait_for(timing.interval)) {
    auto r = retryInstallHeartbeat(ctx, beat, timing, log);
    if (r) {
      log.debug("install authorization heartbeat completed");
      continue;
    }
    base::Error failed = authorizationHeartbeatError(ctx, r.error());
    if (failed.message().empty()) break;
    cancel->cancel();
    return base::error(failed);
  }
  log.debug("install authorization heartbeat stopped");
  return {};
}

base::Result<void> resetAPIForInstall(const base::ContextPtr& ctx, const base::Logger& log,
                                      const JobRequest& request) {
  if (request.operation != "install") return {};
  if (ctx->done()) return base::error(ctx->err());
  if (!request.beforeInstall) return {};
  if (request.progress) request.progress("preparing", "正在清理 Tavrin 保存的此 Agent API 配置");
  if (auto hook = request.beforeInstall(ctx); !hook) {
    return base::error(base::Error("清理 Tavrin 中 " + request.agentId +
                                       " 的 API 配置失败，尚未开始安装：" + hook.error().message(),
                                   hook.error().kind()));
  }
  log.info("Tavrin Agent API state cleared", {{"agent", request.agentId}});
  return {};
}

base::Result<void> reportAttempt(const pc::Client& client, const pc::Session& session,
                                 const AttemptFacts& facts) {
  pc::Client::AttemptReport a;
  a.workerEndpoint = session.workerWebSocketUrl;
  a.installerSha256 = facts.installerSha256;
  if (!facts.error.message().empty()) {
    a.exitCode = 1;
    std::tie(a.errorClass, a.errorStage) = classifyInstallFailure(facts.error, facts.events);
    a.errorMessage = redacted(facts.error);
  }
  a.traceId = redactDiagnostic(facts.traceId, kTraceIdLimit);
  a.diagnosticEvents = facts.events;
  auto ctx = fresh(kAttemptLimit);
  auto r = client.RecordAttemptReport(ctx, session, a);
  ctx->cancel();
  return r;
}

base::Result<void> finishSession(const pc::Client& client, const pc::Session& session,
                                 std::string_view state, std::string_view resultCode) {
  auto ctx = fresh(kFinishLimit);
  auto r = client.Finish(ctx, state, resultCode, session);
  ctx->cancel();
  return r;
}

void reportInstallState(const pc::Client& client, const base::Logger& log,
                        const JobRequest& request, std::string_view deviceId,
                        const base::Error& err) {
  if (base::is_blank(request.accessToken) || base::is_blank(deviceId)) return;
  const bool failed = !err.message().empty();
  send_state(fresh(kStateLimit), client, log,
             state_report(deviceId, request, failed ? "failed" : "installed", err),
             request.operation);
}

void reportLifecycleState(const base::ContextPtr& ctx, const pc::Client* client,
                          const base::Logger& log, std::string_view status, const base::Error& err,
                          const JobRequest& request) {
  // Uninstalls name the device only through the request.
  if (!client || base::is_blank(request.accessToken) || base::is_blank(request.deviceId)) return;
  send_state(base::Context::with_timeout(ctx, kStateLimit), *client, log,
             state_report(request.deviceId, request, status, err), request.operation);
}

void reportUninstallFailure(const pc::Client& client, const base::Logger& log,
                            const JobRequest& request, const base::Error& err,
                            const std::vector<pc::DiagnosticEvent>& events) {
  if (base::is_blank(request.accessToken) || base::is_blank(request.deviceId)) return;
  auto ctx = fresh(kStateLimit);
  std::string deviceId = request.deviceId;
  auto registered = client.RegisterDeviceResolved(ctx, request.deviceId, platform::kPlatformWord,
                                                  platform::kGoarchWord, {});
  if (!registered) {
    log.warn("uninstall diagnostic device registration failed",
             {{"error", redacted(registered.error())}});
  } else if (!base::is_blank(*registered)) {
    deviceId = *registered;
  }
  pc::Client::ClientDiagnostic d;
  d.operation = "agent-uninstall";
  d.errorClass = classifyInstallFailure(err, events).first;
  d.errorStage = "uninstall";
  d.errorMessage = redacted(err);
  d.detail = redactDiagnostic(request.agentId + ": " + err.message(), kUploadDetailLimit);
  d.traceId = redactDiagnostic(request.traceId, kTraceIdLimit);
  auto sent = client.RecordClientDiagnostic(ctx, deviceId, request.agentId, "", d);
  ctx->cancel();
  if (!sent) {
    log.warn("uninstall diagnostic upload failed", {{"error", redacted(sent.error())},
                                                    {"originalError", redacted(err)},
                                                    {"stage", "uninstall"}});
  }
}

}  // namespace tavrin::agentjob
