// Background install tasks: submit, the runner body, progress, finish,
// cancel, the task list, persistence to install_tasks and tasks.json, and
// reading a task's log.

#include "internal/taskdaemon/tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "internal/agentjob/failure.h"
#include "internal/base/capped_log.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/taskdaemon/leftovers.h"
#include "internal/taskdaemon/server.h"

namespace tavrin::taskdaemon {

namespace json = base::json;
using base::Error;

// ---- the record ----

json::Value task_to_json(const Task& t) { return json::to_value(t); }

std::string encode_task(const Task& t) { return json::marshal(task_to_json(t)); }

base::Result<Task> task_from_json(const json::Value& v) { return json::read_record<Task>(v); }

// Text that is not JSON and JSON of the wrong shape both come back as errors, so load_tasks can
// stop before it has changed the task table.
base::Result<std::vector<Task>> decode_task_list(std::string_view text) {
  auto v = json::decode(text);
  if (!v) return base::error(v.error());
  return json::read_records<Task>(v->value);
}

// "cancelling" does not count as final: finish still has to replace it, and submit still treats
// such a task as occupying its Agent.
bool is_final_status(std::string_view s) {
  return s == "completed" || s == "failed" || s == "cancelled" || s == "interrupted" ||
         s == "needs-reboot";
}

// The figure depends on the name alone, not on the progress before it, so it can go down: submit
// stores 5 for "preparing", then run reports the phase "running", which is not in the table and
// gives 0.
std::int64_t progress_for(std::string_view phase) {
  if (is_final_status(phase)) return 100;
  if (phase == "preparing") return 5;
  if (phase == "authorizing") return 20;
  if (phase == "network") return 35;
  if (phase == "installing" || phase == "uninstalling") return 65;
  if (phase == "cleaning") return 80;
  if (phase == "verifying") return 90;
  if (phase == "cancelling") return 95;
  return 0;
}

std::string_view task_message(std::string_view operation, TaskMessage which) {
  enum { kInstall, kUpgrade, kUninstall };
  int op = operation == "upgrade" ? kUpgrade : operation == "uninstall" ? kUninstall : kInstall;
  // Rows follow the order of TaskMessage in tasks.h and columns the order of the enum above, so a
  // new message needs its row at the same position. For example, kStopped is 3 and "upgrade" is
  // column 1, which gives "升级任务已停止".
  static constexpr std::string_view kTable[6][3] = {
      {"安装任务正在后台运行", "升级任务正在后台运行", "卸载任务正在后台运行"},
      {"正在准备安装", "正在准备升级", "正在卸载"},
      {"正在停止安装任务", "正在停止升级任务", "正在停止卸载任务"},
      {"安装任务已停止", "升级任务已停止", "卸载任务已停止"},
      {"安装任务失败", "升级任务失败", "卸载任务失败"},
      {"安装任务完成", "升级任务完成", "卸载任务完成"},
  };
  return kTable[static_cast<int>(which)][op];
}

// The state directory is part of the mark, so a daemon with another state directory does not match
// these processes. Cleaning the path lets different spellings of one directory give the same text:
// "/s/" and "task-1" give "/s#task-1".
std::string task_process_mark(std::string_view state_dir, std::string_view task_id) {
  return base::clean_path(state_dir) + "#" + std::string(task_id);
}

// An id has 5 + 32 = 37 characters. submit uses it as the key of tasks_ and cancels_, as the name
// of the log file and as the job's traceId.
base::Result<std::string> randomID() {
  auto hex = base::random_hex(16);
  if (!hex) return base::error(hex.error());
  return "task-" + *hex;
}

// ---- the server's task table ----

namespace {

constexpr std::string_view kInstallTasksKey = "install_tasks";
constexpr auto kCancelWait = std::chrono::seconds(15);
constexpr auto kCancelPoll = std::chrono::milliseconds(50);
// 262144 is 256 * 1024 bytes, the size that the notice in taskLog tells the user; the two have to
// change together.
constexpr std::size_t kLogTail = 262144;
// What a script of a dead run gets to end by itself before the kill signal.
constexpr auto kLeftoverGrace = std::chrono::milliseconds(1000);

// createdAt is compared as text, which works because submit writes it as an RFC 3339 time in UTC,
// with the largest unit first. The stable sort keeps tasks with equal times in the map's order, by
// id.
std::vector<Task> newest_first(const std::map<std::string, Task>& tasks) {
  std::vector<Task> list;
  list.reserve(tasks.size());
  for (const auto& [id, t] : tasks) list.push_back(t);
  std::stable_sort(list.begin(), list.end(),
                   [](const Task& a, const Task& b) { return a.createdAt > b.createdAt; });
  return list;
}

json::Value list_json(const std::vector<Task>& list) {
  json::Value arr = json::Value::array();
  for (const auto& t : list) arr.push_back(task_to_json(t));
  return arr;
}

// Brings a stored record into a form the table can hold. An unfinished chatgpt install with
// requiresReboot set was waiting for a restart, so it becomes "needs-reboot" here, before
// load_tasks would turn it into "interrupted".
Task normalizeLoadedTask(Task t) {
  bool unfinished = t.status == "running" || t.status == "cancelling";
  if (unfinished && t.agentId == "chatgpt" && t.operation == "install" && t.requiresReboot) {
    t.status = "needs-reboot";
    t.phase = "needs-reboot";
    t.message = std::string(kMsgRestart);
  }
  // Figures out of range are dropped to 0 and then derived again, from the status first and from
  // the phase if that gives 0. A completed task stored with 250 ends at 100; a running one in
  // phase "installing" ends at 65.
  if (t.progress < 0 || t.progress > 100) t.progress = 0;
  if (t.progress == 0) {
    t.progress = progress_for(t.status);
    if (t.progress == 0) t.progress = progress_for(t.phase);
  }
  return t;
}

// Whether target lies inside dir, judged on the cleaned texts alone: the
// relative path from dir to target must exist (both absolute or both
// relative) and must not climb out of dir.
bool inside(std::string_view dir, std::string_view target) {
  const std::string d = base::clean_path(dir), t = base::clean_path(target);
  if ((d.front() == '/') != (t.front() == '/')) return false;
  if (d == t) return true;
  std::string_view rest = t;
  if (d == "/") {
    rest.remove_prefix(1);
  } else if (d != ".") {
    // The slash belongs to the prefix, so "/s/logs2/a" does not pass as lying inside "/s/logs".
    if (!t.starts_with(d + "/")) return false;
    rest.remove_prefix(d.size() + 1);
  }
  // This matters when dir is ".", where nothing has been cut from the target: "../x" would
  // otherwise count as inside.
  return rest != ".." && !rest.starts_with("../");
}

}  // namespace

// Registers the task under the lock and then hands the job to a worker thread. The caller gets the
// record as submitted, with status "running"; later changes are seen through task and list.
Result<Task> Server::submit(JobRequest job) {
  if (job.agentId.empty() || job.apiUrl.empty() ||
      (job.operation != "install" && job.operation != "upgrade" && job.operation != "uninstall")) {
    return base::error("invalid Agent task");
  }
  auto id = randomID();
  if (!id) return base::error(id.error());
  const std::string now = base::format_rfc3339_utc(clock_->now());
  const std::string logs = state_dir_ + "/logs";
  const std::string log_path = logs + "/" + *id + ".log";
  if (auto r = base::make_dirs(logs, 0700); !r) return base::error(r.error());

  Task t;
  t.taskId = *id;
  t.agentId = job.agentId;
  t.operation = job.operation;
  t.accountId = job.accountId;
  t.deviceId = job.deviceId;
  t.status = "running";
  t.phase = "preparing";
  t.progress = 5;
  t.message = std::string(task_message(job.operation, TaskMessage::kSubmitted));
  t.createdAt = now;
  t.updatedAt = now;
  t.logPath = log_path;

  job.traceId = *id;
  // This callback takes mu_ through updatePhase, so it must not be called with the lock held. run
  // replaces it with one that also writes to the task's log.
  job.progress = [this, task_id = *id](std::string_view phase, std::string_view message) {
    updatePhase(task_id, phase, message);
  };
  base::ContextPtr ctx = base::Context::with_cancel(base::Context::background());

  {
    // The search for an unfinished task and the insertion share one locked section. Otherwise two
    // submits for the same Agent could both find nothing and both start.
    std::lock_guard lock(mu_);
    for (const auto& [other_id, other] : tasks_) {
      if (other.agentId == job.agentId &&
          (other.status == "running" || other.status == "cancelling")) {
        ctx->cancel();
        return base::error("Agent " + job.agentId + " already has a task in progress");
      }
    }
    if (job.operation == "install") {
      if (routing_->agent_config_pending_locked(job.agentId)) {
        ctx->cancel();
        return base::error("此 Agent 正在应用配置，请完成后重试安装");
      }
      // Installs alone get this hook, which resets the Agent's API settings when the job calls it.
      // Upgrades and uninstalls leave it unset.
      job.beforeInstall = [this, agent = job.agentId](const base::ContextPtr& c) {
        return resetAgentAPI(c, agent);
      };
    }
    tasks_[t.taskId] = t;
    // An entry in cancels_ is what tells cancel that the task can still be stopped. It is added
    // together with the record and removed by finish.
    cancels_[t.taskId] = ctx;
    if (auto r = persistLocked(); !r) {
      // Withdrawn again: a "running" record without a runner would block
      // the Agent for good.
      tasks_.erase(t.taskId);
      cancels_.erase(t.taskId);
      ctx->cancel();
      return base::error(r.error());
    }
    // A submit that arrives while the server is closing is still recorded, but with its context
    // already ended, so the job can stop at once and run records it as cancelled.
    if (closing_) ctx->cancel();
  }

  // The worker holds a share of the server, so the server object outlives the run even if its
  // other owners let go.
  auto self = shared_from_this();
  // Copied here because job is moved into the worker's closure, while the message for a failed
  // start below still needs the operation.
  const std::string operation = job.operation;
  auto started = workers_.go(
      [self, ctx, id = t.taskId, log_path, job = std::move(job)]() mutable {
        self->run(ctx, id, log_path, std::move(job));
      },
      "task daemon task", log_, start_thread_);
  if (!started) {
    // The record must not stay "running" with nothing behind it.
    finish(t.taskId, "failed", task_message(operation, TaskMessage::kFailed));
    return base::error(base::wrap(started.error(), "start task"));
  }
  return t;
}

void Server::run(const base::ContextPtr& ctx, std::string task_id, std::string log_path,
                 JobRequest job) {
  const std::string operation = job.operation;
  updatePhase(task_id, "running", task_message(operation, TaskMessage::kStarting));

  // Without a log the job is not started at all; the task fails and the runner is not called.
  auto file = base::CappedLog::open(log_path);
  if (!file) {
    finish(task_id, "failed", kMsgLogFailed);
    return;
  }
  // The handler below holds a share of the log, so a copy of the logger that outlives this
  // function still refers to an existing object, even though the log has been closed.
  std::shared_ptr<base::CappedLog> log_file = *file;
  base::Logger logger(std::make_shared<base::JsonHandler>(
                          [log_file](std::string_view line) -> Result<void> {
                            auto w = log_file->write(line);
                            if (!w) return base::error(w.error());
                            return {};
                          },
                          base::Level::kDebug),
                      clock_);
  logger.info("task started", {{"agent", job.agentId}, {"operation", operation}});

  job.progress = [this, task_id, logger](std::string_view phase, std::string_view message) {
    updatePhase(task_id, phase, message);
    logger.info("task phase", {{"phase", phase}, {"message", message}});
  };

  JobOutcome outcome;
  // Every process the job starts from here carries the task's mark.
  base::ScopedChildMark mark(std::string(kTaskProcessVariable),
                             task_process_mark(state_dir_, task_id));
  // An exception that left this function would skip finish, and the record would stay "running"
  // and block the Agent's next task. Both handlers therefore log the fault and end the task as
  // failed.
  try {
    outcome = runner_(ctx, std::move(job), logger);
  } catch (const std::exception& e) {
    logger.error("agent job panic", {{"panic", e.what()}});
    finish(task_id, "failed", task_message(operation, TaskMessage::kFailed));
    (void)log_file->close();
    return;
  } catch (...) {
    logger.error("agent job panic", {{"panic", "unknown fault"}});
    finish(task_id, "failed", task_message(operation, TaskMessage::kFailed));
    (void)log_file->close();
    return;
  }

  // A job that did not complete leaves nothing running, also not what its
  // scripts started outside their own group (a setsid'd helper), before
  // its record lets a new task of the Agent start.
  if (!outcome.status || ctx->done()) end_leftovers(task_id);
  if (!outcome.status) {
    const Error& err = outcome.status.error();
    // Both signs are needed: the error kind and the result's flag. A restart error without the
    // flag is recorded as an ordinary failure.
    if (err.is(base::ErrorKind::kRestartRequired) && outcome.result.requiresReboot) {
      logger.warn("Agent task paused for required Windows restart");
      finish(task_id, "needs-reboot", kMsgRestart, true);
    } else {
      // The error's text goes to the log alone, redacted and limited in length; the record gets
      // the general message from task_message.
      logger.error(
          "agent job failed",
          {{"error", agentjob::redactDiagnostic(err.message(), agentjob::kPlatformErrorLimit)}});
      // An error after the context has ended is taken as the effect of the cancel, not as a
      // failure of the job.
      if (ctx->done()) {
        finish(task_id, "cancelled", task_message(operation, TaskMessage::kStopped));
      } else {
        finish(task_id, "failed", task_message(operation, TaskMessage::kFailed));
      }
    }
  } else if (ctx->done()) {
    // The job succeeded although its context had ended, for instance because it ignored the
    // cancel. The task still counts as cancelled.
    finish(task_id, "cancelled", task_message(operation, TaskMessage::kStopped));
  } else {
    std::string message = outcome.result.message.empty()
                              ? std::string(task_message(operation, TaskMessage::kCompleted))
                              : outcome.result.message;
    logger.info("task completed", {{"message", message}});
    finish(task_id, "completed", message);
  }
  (void)log_file->close();
}

void Server::updatePhase(const std::string& task_id, std::string_view phase,
                         std::string_view message) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  // Phases are accepted while the status is "running" and not later, so a job that goes on
  // reporting after a cancel request cannot overwrite the "cancelling" phase and message.
  if (it == tasks_.end() || it->second.status != "running") return;
  Task& t = it->second;
  t.phase = std::string(phase);
  t.message = std::string(message);
  t.progress = progress_for(phase);
  t.updatedAt = base::format_rfc3339_utc(clock_->now());
  (void)persistLocked();
}

void Server::finish(const std::string& task_id, std::string_view status, std::string_view message,
                    std::optional<bool> restart) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  // The first final status wins; a second call for the same task changes nothing.
  if (it == tasks_.end() || is_final_status(it->second.status)) return;
  Task& t = it->second;
  std::string new_status(status), new_message(message);
  // Once a cancel has been asked for, whatever the job reports becomes "cancelled", including
  // success, failure and a needed restart.
  if (t.status == "cancelling" && new_status != "cancelled") {
    new_status = "cancelled";
    new_message = std::string(task_message(t.operation, TaskMessage::kStopped));
  }
  t.status = new_status;
  t.phase = new_status;
  t.message = new_message;
  // An explicit value is stored as given. Without one, completion clears the flag and the other
  // statuses leave it as it was.
  if (restart) {
    t.requiresReboot = *restart;
  } else if (new_status == "completed") {
    t.requiresReboot = false;
  }
  t.progress = progress_for(new_status);
  t.updatedAt = base::format_rfc3339_utc(clock_->now());
  cancels_.erase(task_id);
  (void)persistLocked();
}

Result<Task> Server::cancel(const std::string& task_id) {
  Task seen;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return base::error("task not found");
    auto c = cancels_.find(task_id);
    // No entry means that the task has ended or was loaded from an earlier run. Its record is
    // returned unchanged.
    if (c == cancels_.end()) return it->second;
    c->second->cancel();
    Task& t = it->second;
    t.status = "cancelling";
    t.phase = "cancelling";
    t.message = std::string(task_message(t.operation, TaskMessage::kCancelAsked));
    t.progress = 95;
    t.updatedAt = base::format_rfc3339_utc(clock_->now());
    (void)persistLocked();
    // Kept as the answer in case the wait below runs out: the caller then sees "cancelling" at 95,
    // and the task ends later by itself.
    seen = t;
  }
  // Polled without the lock, so a slow job delays no other request.
  const auto until = std::chrono::steady_clock::now() + kCancelWait;
  while (std::chrono::steady_clock::now() < until) {
    auto t = task(task_id);
    if (!t) break;
    seen = *t;
    // "needs-reboot" need not be listed, because finish turns it into "cancelled" for a task that
    // is being cancelled.
    if (t->status == "cancelled" || t->status == "failed" || t->status == "completed" ||
        t->status == "interrupted") {
      break;
    }
    std::this_thread::sleep_for(kCancelPoll);
  }
  return seen;
}

std::optional<Task> Server::task(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  // The caller gets a copy, so nothing refers into the map once the lock is released.
  return it->second;
}

// The caller must hold mu_, since the table is read here without locking.
bool Server::agentTaskActiveLocked(std::string_view agent_id) const {
  for (const auto& [id, t] : tasks_) {
    if (t.agentId == agent_id && (t.status == "running" || t.status == "cancelling")) return true;
  }
  return false;
}

std::vector<Task> Server::list() {
  std::lock_guard lock(mu_);
  return newest_first(tasks_);
}

Result<void> Server::load_tasks() {
  // The store has precedence; tasks.json is read when the store holds no value under this key.
  // Once the store has a list, an edit to the file has no effect on loading.
  auto stored = store_->Get(kInstallTasksKey);
  if (!stored) return base::error(stored.error());
  std::vector<Task> loaded;
  if (*stored) {
    auto list = decode_task_list(**stored);
    if (!list) return base::error(list.error());
    loaded = std::move(*list);
  } else {
    auto file = base::read_file_if_exists(state_dir_ + "/tasks.json", 256 << 20);
    if (!file) return base::error(base::wrap(file.error(), "read task state"));
    // With neither form present, nothing is written either, so a fresh state directory gets no
    // empty task list.
    if (!*file) return {};
    auto list = decode_task_list(**file);
    if (!list) return base::error(base::wrap(list.error(), "decode task state"));
    loaded = std::move(*list);
  }
  // What the runs of a dead daemon left running is ended first, so that a
  // new install of the same Agent never runs beside the old one.
  for (const auto& t : loaded) {
    if (t.status == "running" || t.status == "cancelling") end_leftovers(t.taskId);
  }
  std::lock_guard lock(mu_);
  const std::string now = base::format_rfc3339_utc(clock_->now());
  for (auto& raw : loaded) {
    Task t = normalizeLoadedTask(std::move(raw));
    // Whatever is still unfinished after normalizing has no runner in this process. The phase is
    // kept, so a task stopped in "installing" shows as interrupted at 100 with that phase.
    if (t.status == "running" || t.status == "cancelling") {
      t.status = "interrupted";
      t.message = std::string(kMsgInterrupted);
      t.progress = 100;
      t.updatedAt = now;
    }
    tasks_[t.taskId] = std::move(t);
  }
  // Writes the corrected records back to both the store and tasks.json, so the next start finds
  // them already final.
  return persistLocked();
}

void Server::end_leftovers(const std::string& task_id) {
  // Whole marks are compared, so processes of other tasks, or of a daemon with another state
  // directory, are left alone.
  const std::string mark = task_process_mark(state_dir_, task_id);
  const std::size_t n = end_marked_processes(
      *log_, kTaskProcessVariable, [&](std::string_view v) { return v == mark; }, kLeftoverGrace);
  if (n > 0) {
    log_->warn("ended what an unfinished task left running",
               {{"taskId", task_id}, {"processes", std::to_string(n)}});
  }
}

// The caller must hold mu_. Each call writes the whole list, first to the store and then to
// tasks.json through a temporary file and a rename, so a reader of the file finds either the old
// list or the new one.
Result<void> Server::persistLocked() {
  const std::vector<Task> list = newest_first(tasks_);
  const json::Value doc = list_json(list);
  if (auto r = store_->PutValue(kInstallTasksKey, doc); !r) return r;

  auto suffix = base::random_below(1'000'000'000);
  if (!suffix) return base::error(suffix.error());
  const std::string tmp = state_dir_ + "/.tasks-" + std::to_string(*suffix) + ".tmp";
  auto fd = base::create_exclusive(tmp, 0600);
  if (!fd) return base::error(base::wrap(fd.error(), "create task state temporary file"));
  auto fail = [&](const Error& err, std::string_view context) -> Result<void> {
    ::unlink(tmp.c_str());
    return base::error(base::wrap(err, context));
  };
  // The mode given at creation is reduced by the process's umask; this sets exactly 0600.
  if (::fchmod(fd->get(), 0600) != 0) {
    return fail(base::errno_error("chmod " + tmp), "prepare task state temporary file");
  }
  if (auto w = base::write_all(fd->get(), json::marshal_indent(doc, "", "  ")); !w) {
    return fail(w.error(), "write task state");
  }
  // The descriptor is released from its owner so that it is closed once, here, where an error
  // reported by close can still stop the rename.
  int raw_fd = fd->release();
  if (::close(raw_fd) != 0) {
    return fail(base::errno_error("close " + tmp), "close task state temporary file");
  }
  const std::string target = state_dir_ + "/tasks.json";
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(base::errno_error("rename " + tmp + " " + target), "commit task state");
  }
  return {};
}

Result<std::string> Server::taskLog(const std::string& task_id) {
  if (task_id.empty()) return base::error("task id is required");
  auto t = task(task_id);
  if (!t) return base::error("task not found");
  if (t->logPath.empty()) return std::string();
  // logPath may come from a stored record and not from submit, so it is checked again before the
  // file is opened.
  if (!inside(state_dir_ + "/logs", t->logPath)) return base::error("task log path is invalid");

  auto fd = base::open_file(t->logPath, O_RDONLY);
  if (!fd) {
    // A task whose log does not exist yet, or no longer exists, has an empty log and not an error.
    if (!base::path_exists(t->logPath)) return std::string();
    return base::error(base::wrap(fd.error(), "open task log"));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return base::error(base::wrap(base::errno_error("stat " + t->logPath), "stat task log"));
  }
  bool from_start = true;
  // Of a longer file the last kLogTail bytes are read: with 300000 bytes, reading starts at 37856.
  // The cut can fall inside a line.
  if (st.st_size > static_cast<off_t>(kLogTail)) {
    if (::lseek(fd->get(), st.st_size - static_cast<off_t>(kLogTail), SEEK_SET) < 0) {
      return base::error(base::wrap(base::errno_error("seek " + t->logPath), "seek task log"));
    }
    from_start = false;
  }
  std::string out;
  out.resize(kLogTail);
  std::size_t got = 0;
  // read may return less than was asked for, so it is repeated until the buffer is full or the
  // file ends. A log that grows meanwhile cannot push the result past kLogTail.
  while (got < kLogTail) {
    ssize_t n = ::read(fd->get(), out.data() + got, kLogTail - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::error(base::wrap(base::errno_error("read " + t->logPath), "read task log"));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (!from_start) return "[日志过长，已截取最后 256 KB]\n" + out;
  return out;
}

}  // namespace tavrin::taskdaemon
