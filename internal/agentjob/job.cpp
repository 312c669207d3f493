/*
 * Runs one install, upgrade or uninstall job for an Agent from start to finish. Run() wraps the
 * caller's logger around a shared collector; the driver then checks the operation and the catalog
 * and branches into uninstall or install. An install redeems a session, then starts the proxy if
 * the workflow needs one, the before-install step, the heartbeat and the workflow, in that order.
 * Afterwards it cancels the job context, gathers what the tasks ended with, and reports. The tasks
 * hand their results back through mutex-guarded objects that they co-own, so a task may outlive
 * the driver.
 */
#include "internal/agentjob/job.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/agentjob/failure.h"
#include "internal/agentjob/identity.h"
#include "internal/agentjob/offerings.h"
#include "internal/agentjob/runtime_plan.h"
#include "internal/agentjob/script_runner.h"
#include "internal/agentjob/workflow.h"
#include "internal/base/netio.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/httpclient/url.h"
#include "internal/installproxy/config.h"
#include "internal/platform/wire_words.h"
#include "internal/platformclient/catalog_cache.h"
#include "internal/platformclient/client.h"
#include "internal/systemcompat/os_compat.h"

namespace tavrin::agentjob {

namespace pc = platformclient;
namespace json = base::json;

json::Value encode(const JobResult& r) { return json::to_value(r); }

namespace {

const std::string kPlatform(platform::kPlatformWord);

// An Error with an empty message stands for "no error" throughout the driver.
bool has(const base::Error& e) { return !e.message().empty(); }

// Callers pass empty errors for the steps that went well and test the joined result with has().
base::Error joined(std::vector<base::Error> errors) { return base::join(errors); }

base::Error err_of(const base::Result<void>& r) { return r ? base::Error() : r.error(); }

// What the workflow engine and recovery read of the request.
RunRequest workflow_request(const JobRequest& r) {
  // A copy: what the workflow changes stays in the RunRequest, and the driver moves ResultVars
  // back into the job's request by hand.
  return {.agentId = r.agentId,
          .operation = r.operation,
          .actionOperation = r.actionOperation,
          .ResultVars = r.ResultVars,
          .removeUserData = r.removeUserData,
          .apiUrl = r.apiUrl,
          .accessToken = r.accessToken,
          .deviceId = r.deviceId};
}

// One result handed from a task to the driver; the task never waits for a
// reader.
template <class T>
class Slot {
 public:
  // The first value wins and later ones are dropped, so a reader sees one settled result.
  void put(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  // Has no time limit: it returns only after a put(), so the task must put a value also when it
  // fails.
  T wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// What the proxy task reports: its address once it listens, then its end.
struct ProxyState {
  // `mu` guards all the fields below, and `cv` is notified after each change. The proxy task sets
  // `address` and `result`; `caller_done` is set by a callback on the caller's context.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> address;
  std::optional<base::Result<void>> result;
  bool caller_done = false;
};

// Holds the state of one job. ctx_ is the caller's context; job_ctx_ is derived from it and can be
// cancelled alone, which ends the heartbeat, proxy and workflow without touching the caller.
// request_ and seams_ are references that must outlive the driver, so the detached tasks take
// copies of what they need from them.
class Driver {
 public:
  Driver(const base::ContextPtr& ctx, JobRequest& request, base::Logger wrapped,
         std::shared_ptr<DiagnosticCollector> collector, const JobSeams& seams)
      : ctx_(ctx),
        job_ctx_(base::Context::with_cancel(ctx)),
        request_(request),
        wrapped_(std::move(wrapped)),
        log_(wrapped_.with({{"component", "agent-job"}})),
        collector_(std::move(collector)),
        seams_(seams) {}

  // The inner block matters: its guards run before out_ is moved to the caller, so
  // report_interrupted() can still read and change the status. On the way out the job context is
  // cancelled first, then an armed session is closed.
  JobOutcome run() {
    {
      // Declared first, so it runs last: after the job context is gone.
      InterruptedReport interrupted(*this);
      struct CancelJob {
        base::ContextPtr ctx;
        ~CancelJob() { ctx->cancel(); }
      } cancel_job{job_ctx_};
      if (auto r = body(); !r) out_.status = base::error(r.error());
    }
    return std::move(out_);
  }

 private:
  // Closes a redeemed session that had no successful finish call, on every
  // way out of the job, exceptions included.
  class InterruptedReport {
   public:
    explicit InterruptedReport(Driver& d) : d_(d) {}
    ~InterruptedReport() {
      try {
        d_.report_interrupted();
      } catch (...) {
        // Nothing may escape a destructor; the job's own outcome stands.
      }
    }

   private:
    Driver& d_;
  };

  // A start_task seam replaces the detached start. Either way the result tells only whether the
  // task was started; its outcome comes back through a Slot or a ProxyState.
  base::Result<void> start_task(base::netio::Job job) {
    if (seams_.start_task) return seams_.start_task(std::move(job));
    return base::netio::start_detached(std::move(job));
  }

  void progress(std::string_view phase, std::string_view message) {
    if (request_.progress) request_.progress(phase, message);
  }

  base::Result<void> body();
  base::Result<void> uninstall(const pc::Client& client);
  base::Result<void> install(pc::Client& client);
  base::Result<std::string> start_proxy(const pc::Session& session);
  base::Error stop_proxy();
  void report_interrupted();

  base::ContextPtr ctx_;
  base::ContextPtr job_ctx_;
  JobRequest& request_;
  base::Logger wrapped_;
  // Built from wrapped_ in the constructor, so it must stay declared after it: members are
  // initialized in the order of declaration.
  base::Logger log_;
  std::shared_ptr<DiagnosticCollector> collector_;
  const JobSeams& seams_;
  JobOutcome out_;

  // The session, once redeemed; `armed_` until a finish call succeeded.
  std::optional<pc::Client> client_;
  std::optional<pc::Session> session_;
  bool armed_ = false;
  std::string digest_;
  std::shared_ptr<ProxyState> proxy_;
};

// Does what the operations share: validation, the platform client and the catalog check. Any error
// returned here or below becomes the job's status in run().
base::Result<void> Driver::body() {
  const std::string& op = request_.operation;
  log_.info("agent job started", {{"platform", kPlatform}, {"operation", op}});
  progress("preparing", op == "uninstall" ? "正在卸载" : "正在准备任务");
  out_.result.agentId = request_.agentId;
  out_.result.operation = op;
  // Set before the first check, so each early return leaves "failed" in the result; the success
  // paths overwrite it.
  out_.result.status = "failed";

  if (op != "install" && op != "upgrade" && op != "uninstall") {
    return base::error("unsupported Agent operation");
  }
  auto client = pc::Client::New(request_.apiUrl);
  if (!client) return base::error(client.error());
  client->set_logger(
      std::make_shared<const base::Logger>(wrapped_.with({{"component", "platform-client"}})));
  client->SetBearerToken(request_.accessToken);

  log_.info("loading install offering");
  auto catalog = pc::ListAgentCatalogCached(*client, ctx_, kPlatform,
                                            CatalogCachePath(client->address(), kPlatform));
  if (!catalog) return base::error(base::wrap(catalog.error(), "load Agent catalog"));
  // Both sides are trimmed before the comparison, so a request for " demo " finds the entry
  // "demo"; case still counts.
  const auto wanted = base::trim_space(request_.agentId);
  bool listed = false;
  for (const auto& entry : *catalog) listed = listed || base::trim_space(entry.agentId) == wanted;
  if (!listed) return base::error("unsupported Agent");

  if (op == "uninstall") return uninstall(*client);
  return install(*client);
}

// Needs no session, proxy or heartbeat, so it runs on the caller's context with an empty proxy
// URL. On failure the workflow's error is what the job returns; the two reports cannot replace it,
// as their own failures are only logged.
base::Result<void> Driver::uninstall(const pc::Client& client) {
  auto plan = resolveRuntimeWorkflowPlan(ctx_, client, request_.agentId, kPlatform, "uninstall");
  if (!plan) return base::error(plan.error());
  progress("uninstalling", "正在清理程序文件");
  log_.info("starting profile uninstall", {{"runner", plan->runnerKind}});
  RunRequest run = workflow_request(request_);
  auto ran = runWorkflowPlan(ctx_, "", &wrapped_, run, *plan);
  // Moved back before the result is checked, so that the variables of a failed run reach the
  // request too.
  request_.ResultVars = std::move(run.ResultVars);
  if (!ran) {
    reportLifecycleState(ctx_, &client, log_, "failed", ran.error(), request_);
    reportUninstallFailure(client, log_, request_, ran.error(), collector_->snapshot());
    return ran;
  }
  progress("verifying", "正在验证卸载结果");
  reportLifecycleState(ctx_, &client, log_, "not-installed", {}, request_);
  out_.result.status = "uninstalled";
  out_.result.message = request_.agentId + " 卸载完成";
  return {};
}

// Goes through plan and system check, session, proxy and tasks, workflow, wind-down and reports.
// Up to the point where armed_ is set, an error simply returns; from there on it also leads to the
// interrupted report, unless a finish call has succeeded.
base::Result<void> Driver::install(pc::Client& client) {
  const std::string& op = request_.operation;
  const bool upgrade = op == "upgrade";
  auto plan = resolveRuntimeWorkflowPlan(ctx_, client, request_.agentId, kPlatform, op);
  if (!plan) return base::error(plan.error());
  if (plan->runnerKind != "workflow" || !plan->workflow) {
    return base::error("lifecycle execution requires a published workflow");
  }
  // A plan without a config is checked with an empty string.
  const std::string config = plan->config ? json::marshal(*plan->config) : "";
  if (auto c = systemcompat::CheckCurrent(config); !c) return c;

  // ---- the install session ----
  auto offerings = client.ListOfferings(ctx_, request_.agentId, op, kPlatform);
  if (!offerings) return base::error(base::wrap(offerings.error(), "load offering"));
  auto offering = selectOffering(*offerings, request_.agentId, op, kPlatform);
  if (!offering) return base::error(offering.error());
  log_.info("install offering loaded", {{"offeringId", offering->offeringId},
                                        {"revision", offering->revision},
                                        {"channel", offering->channel}});
  auto identity = LoadIdentity();
  if (!identity) return base::error(base::wrap(identity.error(), "load device identity"));
  // The request's account and device ids take precedence; a missing or blank one, such as "  ",
  // falls back to the stored identity.
  std::string userId(base::trim_space(request_.accountId));
  if (userId.empty()) userId = identity->userId;
  std::string deviceId(base::trim_space(request_.deviceId));
  if (deviceId.empty()) deviceId = identity->deviceId;
  // Registration needs an access token. If the platform answers with a non-blank device id, that
  // id replaces the local one in the grant, the redemption and the final state report, so this
  // step must come before all three.
  if (!base::is_blank(request_.accessToken)) {
    auto registered = client.RegisterDeviceResolved(
        ctx_, deviceId, kPlatform, platform::kGoarchWord, identity->fingerprintHashes);
    if (!registered) return base::error(base::wrap(registered.error(), "register device"));
    if (!base::is_blank(*registered)) deviceId = *registered;
  }
  // Drawn anew for each job, so two jobs for the same user, device and offering send different
  // keys.
  auto key = base::random_hex(16);
  if (!key) return base::error(key.error());
  progress("authorizing", "正在确认当前设备的安装权益");
  log_.info("requesting install authorization");
  auto grant = client.CreateGrant(ctx_, userId, deviceId, offering->offeringId, *key);
  if (!grant) return base::error(base::wrap(grant.error(), "create install authorization"));
  auto session = client.RedeemGrant(ctx_, userId, deviceId, grant->grantId);
  if (!session) return base::error(base::wrap(session.error(), "redeem install authorization"));
  if (base::trim_space(session->descriptorId) != base::trim_space(offering->descriptorId)) {
    return base::error("install authorization descriptor mismatch");
  }
  if (auto c = systemcompat::CheckCurrent(config); !c) return c;

  std::string workerHost;
  // Only the host goes to the log, not the whole URL. A URL that does not parse leaves it empty
  // and does not stop the job.
  if (auto u = httpclient::parse_url(session->workerWebSocketUrl)) workerHost = u->host;
  log_.info("install session ready",
            {{"workerHost", workerHost}, {"expiresAt", session->expiresAt}});
  client_ = client;
  session_ = *session;
  // Set after client_ and session_, which report_interrupted() needs in order to close the
  // session.
  armed_ = true;

  // ---- proxy, before-install step, heartbeat and workflow ----
  std::string proxyUrl;
  if (plan->workflow->requiresProxy) {
    auto started = start_proxy(*session);
    if (!started) return base::error(started.error());
    proxyUrl = std::move(*started);
  } else {
    log_.info("install proxy not required by workflow; using direct network");
  }
  if (auto reset = resetAPIForInstall(job_ctx_, log_, request_); !reset) {
    base::Error err = reset.error();
    // The proxy is already running here, so it is stopped before the return, and an error from its
    // end is added to the hook's.
    if (proxy_) err = joined({err, stop_proxy()});
    return base::error(err);
  }

  auto beat = std::make_shared<Slot<base::Result<void>>>();
  // The task owns copies of the client, session and timing and shares the slot, so it depends on
  // nothing in the driver. job_ctx_ is passed twice: its end stops the beats, and a final
  // heartbeat failure cancels it, which also ends the workflow.
  auto started = start_task([beat, ctx = job_ctx_, client, session = *session, log = log_,
                             timing = seams_.heartbeat] {
    try {
      beat->put(heartbeat(ctx, client, session, ctx, log, timing));
    } catch (const std::exception& e) {
      // An exception must fill the slot as well, or the wait in the wind-down would block forever.
      beat->put(base::error(std::string("install authorization heartbeat failed: ") + e.what()));
    }
  });
  if (!started) {
    // Unwatched, the session would lapse mid-install; stop before the workflow.
    base::Error err = base::wrap(started.error(), "start install authorization heartbeat");
    if (proxy_) err = joined({err, stop_proxy()});
    return base::error(err);
  }

  progress("installing", upgrade ? "正在升级 Agent" : "正在安装 Agent");
  log_.info("starting runtime workflow", {{"runner", plan->runnerKind}});
  RunRequest run = workflow_request(request_);
  auto ran = runWorkflowPlan(job_ctx_, proxyUrl, &wrapped_, run, *plan, &digest_);
  request_.ResultVars = std::move(run.ResultVars);
  base::Error err = ran ? base::Error() : ran.error();

  auto reboot = request_.ResultVars.find("TAVRIN_REBOOT_REQUIRED");
  // The workflow can ask for a reboot through its error kind or through this variable; " True "
  // counts as true.
  const bool reboot_asked = reboot != request_.ResultVars.end() &&
                            base::equal_fold(base::trim_space(reboot->second), "true");
  if (err.is(base::ErrorKind::kRestartRequired) || reboot_asked) {
    out_.result.requiresReboot = true;
    if (!err.is(base::ErrorKind::kRestartRequired)) {
      // A reboot request counts as an error even if the workflow succeeded: the job then reports
      // "install_failed", keeps the status "failed" and has requiresReboot set. An earlier error
      // keeps its text and gains the restart kind.
      err = base::Error(joined({err, base::Error(kRestartRequired)}).message(),
                        base::ErrorKind::kRestartRequired);
    }
  }
  if (has(err)) {
    log_.error("runtime workflow failed after action fallback",
               {{"runner", plan->runnerKind},
                {"error", redactDiagnostic(err.message(), kPlatformErrorLimit)}});
  } else {
    log_.info("runtime workflow completed", {{"runner", plan->runnerKind}});
  }

  // ---- wind-down ----
  job_ctx_->cancel();
  err = joined({err, err_of(beat->wait())});
  if (proxy_) err = joined({err, stop_proxy()});

  // ---- reports ----
  auto events = collector_->snapshot();
  std::string errorClass, errorStage;
  if (has(err)) std::tie(errorClass, errorStage) = classifyInstallFailure(err, events);
  progress("verifying", upgrade ? "正在验证升级结果" : "正在验证安装结果");
  log_.info(
      "reporting install result",
      {{"exitCode", has(err) ? 1 : 0}, {"errorClass", errorClass}, {"errorStage", errorStage}});
  auto attempt = reportAttempt(client, *session, {err, digest_, request_.traceId, events});
  const std::string code = op + (has(err) ? "_failed" : "_completed");
  auto finished = finishSession(client, *session, has(err) ? "fail" : "complete", code);
  // If the finish call fails, the session stays armed, and run() then sends a second attempt
  // report and a "fail" finish for it.
  if (finished) armed_ = false;
  reportInstallState(client, log_, request_, deviceId, err);

  // The workflow alone does not decide success: if the attempt report or the finish call fails,
  // the job returns an error although the Agent may be in place.
  if (!has(err) && attempt && finished) {
    out_.result.status = "installed";
    out_.result.message = request_.agentId + (upgrade ? " 升级完成" : " 安装完成");
    log_.info("install job completed", {{"resultCode", code}});
    return {};
  }
  return base::error(joined({err, err_of(attempt), err_of(finished)}));
}

// Starts the proxy task and blocks until it listens, ends or the caller cancels. Returns the proxy
// URL with the login in it; while the proxy runs, proxy_ holds its state for stop_proxy().
base::Result<std::string> Driver::start_proxy(const pc::Session& session) {
  auto secret = base::random_hex(24);
  if (!secret) return base::error(secret.error());
  // Port 0 lets the system pick a free port, which is why the real address has to come back
  // through the ready callback. The document names the variables for token and secret but does not
  // hold their values; those go to RunWithReady directly.
  json::Value doc = {
      {"listenAddress", "127.0.0.1:0"},
      {"worker",
       {{"edgeAddresses", session.workerEdgeAddresses},
        {"edgePolicy", session.workerEdgePolicy ? *session.workerEdgePolicy : json::Value()},
        {"webSocketUrl", session.workerWebSocketUrl},
        {"tokenEnv", "TAVRIN_INSTALL_TOKEN"}}},
      {"localAuth", {{"username", "job"}, {"secretEnv", "TAVRIN_LOCAL_PROXY_SECRET"}}},
      {"timeouts", {{"heartbeat", "10s"}, {"dial", "30s"}, {"shutdown", "5s"}}}};
  progress("network", "正在准备");
  auto config = installproxy::ParseConfig(json::marshal(doc));
  if (!config) return base::error(base::wrap(config.error(), "prepare local install proxy"));

  auto state = std::make_shared<ProxyState>();
  proxy_ = state;
  auto started = start_task([state, ctx = job_ctx_, token = session.credential, secret = *secret,
                             log = wrapped_.with({{"component", "install-proxy"}}),
                             config = std::move(*config), options = seams_.proxy] {
    base::Result<void> r;
    try {
      r = installproxy::RunWithReady(
          ctx, token, secret, &log,
          [state](const std::string& address) {
            {
              std::lock_guard lock(state->mu);
              if (!state->address) state->address = address;
            }
            state->cv.notify_all();
          },
          config, options);
    } catch (const std::exception& e) {
      r = base::error(std::string("install proxy failed: ") + e.what());
    }
    {
      std::lock_guard lock(state->mu);
      // Set on normal return and after a caught exception alike; both start_proxy() and
      // stop_proxy() wait for it.
      state->result = std::move(r);
    }
    state->cv.notify_all();
  });
  if (!started) {
    proxy_.reset();
    return base::error(base::wrap(started.error(), "start local install proxy"));
  }

  // Without this callback a cancelled caller would have to wait until the proxy listened or ended
  // by itself.
  auto watch = ctx_->on_done([state] {
    {
      std::lock_guard lock(state->mu);
      state->caller_done = true;
    }
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->caller_done || state->result || state->address; });
  const bool caller_done = state->caller_done;
  std::optional<base::Result<void>> ended = state->result;
  std::optional<std::string> address = state->address;
  // Released before stop_proxy(), which locks the same mutex and would deadlock otherwise.
  lock.unlock();
  ctx_->remove_callback(watch);

  // If the address arrived together with the cancellation, the address wins, and the steps that
  // follow meet the ended context.
  if (caller_done && !address) {
    base::Error err = ctx_->err();
    (void)stop_proxy();
    return base::error(err);
  }
  if (!address) {
    proxy_.reset();
    // Neither cancelled nor listening means that the task has ended, so `ended` holds a value.
    // Even an end without an error is a failure here, as there is no address to use.
    return base::error(base::wrap(*ended ? base::Error("proxy ended") : ended->error(),
                                  "start local install proxy"));
  }
  log_.info("local install proxy ready", {{"address", *address}});
  // The user name must match localAuth above. The secret is hexadecimal, so it needs no escaping
  // in a URL.
  return "http://job:" + *secret + "@" + *address;
}

// Cancels the job context and waits a bounded time for the proxy's end.
base::Error Driver::stop_proxy() {
  // Needs a non-null proxy_ and empties it, so later `if (proxy_)` checks do not stop it twice.
  // The local pointer keeps the mutex alive during the wait.
  std::shared_ptr<ProxyState> state = std::move(proxy_);
  job_ctx_->cancel();
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, seams_.proxy_stop_wait,
                          [&] { return state->result.has_value(); })) {
    // The task is not killed; it keeps its share of the state and can still finish later.
    return base::Error("local install proxy did not stop");
  }
  return err_of(*state->result);
}

// Does nothing for a job without a session or with a successful finish call. Runs inside a
// destructor, after body() has returned or thrown.
void Driver::report_interrupted() {
  if (!armed_ || !client_ || !session_) return;
  armed_ = false;
  job_ctx_->cancel();
  base::Error err = err_of(out_.status);
  // The status holds no error here if an exception ended the job, so a fixed text takes its place
  // in the report.
  AttemptFacts facts{has(err) ? err : base::Error(kClientInterrupted), digest_, request_.traceId,
                     collector_->snapshot()};
  auto attempt = reportAttempt(*client_, *session_, facts);
  auto finished = finishSession(*client_, *session_, "fail", "client_interrupted");
  if (attempt && finished) return;
  // Reached when a closing call failed: its error is added to the job's own. When both calls
  // succeed, the status stays as it was.
  out_.status = base::error(joined({err, err_of(attempt), err_of(finished)}));
}

}  // namespace

// `request` is taken by value and lives until run() returns, as the driver's reference to it
// requires. A null `log` means the default logger. The driver's loggers all derive from `wrapped`,
// so their records pass the handler that shares the collector with the reports.
JobOutcome Run(const base::ContextPtr& ctx, JobRequest request, const base::Logger* log,
               const JobSeams& seams) {
  const base::Logger& caller = log ? *log : base::default_logger();
  auto collector = std::make_shared<DiagnosticCollector>();
  base::Logger wrapped =
      caller.with_handler(std::make_shared<FailureCaptureHandler>(caller.handler(), collector));
  Driver driver(ctx, request, std::move(wrapped), std::move(collector), seams);
  return driver.run();
}

}  // namespace tavrin::agentjob
