// `tavrin-agent profile`: one lifecycle operation of one Agent from its
// published execution plan, taken from the runtime configuration cache
// (--cache-file) or from standard input. Inside a session host it is the
// program in the pseudo-terminal: the start and resume scripts own the
// terminal, and the session operations log to the daily workflow log in
// the user's cache directory, never to the terminal.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "cmd/tavrin-agent/stdin_input.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/agentjob/runtime_plan.h"
#include "internal/agentjob/script_runner.h"
#include "internal/agentjob/workflow.h"
#include "internal/base/capped_log.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/platform/dirs.h"
#include "internal/platform/wire_words.h"
#include "internal/platformclient/runtime_cache.h"

namespace tavrin::agent {

namespace {

constexpr std::size_t kMaxPlanBytes = 4u << 20;
constexpr std::string_view kWorkflowLogMarker =
    "[Tavrin workflow log truncated; retaining the latest output]\n";
constexpr std::string_view kWorkflowLogPrefix = "session-workflows-";

// The daily workflow log; a logger that drops everything when it cannot be
// set up, so the operation itself never fails over its log.
struct WorkflowLog {
  base::Logger logger;
  std::shared_ptr<base::CappedLog> file;
};

WorkflowLog open_workflow_log() {
  WorkflowLog out;
  auto cache = platform::user_cache_dir();
  if (!cache) return out;
  const std::string dir = *cache + "/Tavrin/logs";
  if (!base::make_dirs(dir, 0700)) return out;
  const auto now = base::system_clock().now();
  base::remove_old_logs(dir, now, [](std::string_view name) {
    return name.starts_with(kWorkflowLogPrefix) && name.ends_with(".jsonl");
  });
  const std::string day = base::format_rfc3339_local(now).substr(0, 10);
  auto file = base::CappedLog::open(dir + "/" + std::string(kWorkflowLogPrefix) + day + ".jsonl",
                                    base::kCappedLogLimit, kWorkflowLogMarker);
  if (!file) return out;
  out.file = *file;
  auto sink = [f = out.file](std::string_view line) -> base::Result<void> {
    if (auto w = f->write(line); !w) return base::error(w.error());
    return {};
  };
  out.logger = base::Logger(std::make_shared<base::JsonHandler>(sink, base::Level::kDebug))
                   .with({{"pid", static_cast<std::int64_t>(::getpid())}});
  return out;
}

base::Result<agentjob::RuntimeExecutionPlan> plan_from_cache(const std::string& path,
                                                             const std::string& agent,
                                                             const std::string& operation) {
  auto config = platformclient::ReadRuntimeConfigCache(path, agent, platform::kPlatformWord);
  if (!config) return failure("read Agent runtime cache: {}", config.error().message());
  auto plan = agentjob::RuntimePlanFromWorkflow(operation, *config);
  if (!plan) return failure("resolve Agent runtime workflow: {}", plan.error().message());
  return plan;
}

std::atomic<int> g_interrupts{0};

void count_interrupt(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

// In place of the cancelling handler that signal_context put in for
// SIGINT. A caught signal is back at its default in the programs started
// from here, so the Agent still gets Ctrl-C as a terminal program does.
void note_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = count_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

base::Result<agentjob::RuntimeExecutionPlan> plan_from_stdin() {
  std::string input = read_stdin_limited(kMaxPlanBytes);
  // Numbers stay as published, so a refusal names them as written.
  auto doc = base::json::decode(input, {.keep_number_text = true});
  if (!doc) return failure("decode Agent profile: {}", doc.error().message());
  auto plan = agentjob::DecodeExecutionPlan(doc->value);
  if (!plan) return failure("decode Agent profile: {}", plan.error().message());
  return plan;
}

}  // namespace

base::Result<void> run_profile(const Args& args) {
  base::FlagSet flags("profile");
  auto& agent = flags.add_string("agent", "", "opaque Agent catalog ID");
  auto& operation = flags.add_string(
      "operation", "detect", "preflight, detect, install, upgrade, uninstall, verify, or start");
  auto& cache_file =
      flags.add_string("cache-file", "", "verified local runtime configuration cache");
  flags.add_string("runtime-instance", "", "daemon runtime identity");
  flags.add_string("tavrin-version", "", "Tavrin process generation marker");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;
  if (base::is_blank(agent)) {
    return failure("usage: tavrin-agent profile --agent <id> --operation <operation>");
  }

  const bool exact_session = operation == "start" || operation == "resume";
  base::Result<agentjob::RuntimeExecutionPlan> plan = base::error("");
  if (!base::is_blank(cache_file)) {
    plan = plan_from_cache(std::string(base::trim_space(cache_file)), agent, operation);
  } else if (exact_session) {
    return failure("Agent session workflow must be resolved from the local runtime cache");
  } else {
    plan = plan_from_stdin();
  }
  if (!plan) return base::error(plan.error());

  auto ctx = base::signal_context(base::Context::background());
  // The session operations are those whose scripts own the terminal. There
  // Ctrl-C is the Agent's: it reaches the whole foreground group, and the
  // Agent decides what it means (Codex quits on a second one). The launcher
  // lives through it, counting it; only the terminate signal stops the run.
  const bool interactive = agentjob::isInteractiveScriptOperation(operation);
  if (interactive) note_interrupts();
  WorkflowLog log;
  const base::Logger* logger = &base::default_logger();
  if (interactive) {
    log = open_workflow_log();
    logger = &log.logger;
  }
  auto ran = agentjob::RunRuntimePlan(ctx, agent, operation, "", logger, *plan);
  if (log.file) (void)log.file->close();
  // An Agent the user ended with Ctrl-C has exited as asked.
  if (!ran && interactive && g_interrupts.load() > 0 &&
      agentjob::isInterruptedSessionScript(ran.error()))
    return {};
  if (!ran) {
    std::string message = exact_session ? fmt::format("Agent {} {} failed: {}", agent, operation,
                                                      ran.error().message())
                                        : "Agent profile failed: " + ran.error().message();
    // The session's end is the Agent's: its session script's exit status is
    // ours, so 126 and 127 still say its program could not be run, and the
    // signal that ended it ends us.
    if (interactive) {
      if (auto code = agentjob::sessionScriptExitCode(ran.error()))
        return failure_with_status(*code, std::move(message));
      if (auto sig = agentjob::sessionScriptSignal(ran.error()))
        return failure_with_signal(*sig, std::move(message));
    }
    return base::error(std::move(message));
  }
  return {};
}

}  // namespace tavrin::agent
