// Background tasks with fake job runners in-process: the task's states,
// progress, cancel, persistence and reload, the log, and the API reset hook.

#include "internal/taskdaemon/tasks.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/taskdaemon/server.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_home.h"

namespace tavrin::taskdaemon {
namespace {

using testing::slurp;

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// The task record's JSON form: members in order, the optional ones left out
// when empty, and Go's texts for what does not decode.
TEST(TaskRecord, FormAndReading) {
  // The values are matched to the members by position, so reordering the fields of Task changes
  // what this initializer means.
  Task full{"task-1",
            "a",
            "install",
            "acct",
            "dev",
            "running",
            "m",
            "installing",
            65,
            "2024-01-01T00:00:00Z",
            "2024-01-02T00:00:00Z",
            "/l",
            true};
  const std::string full_text =
      R"({"taskId":"task-1","agentId":"a","operation":"install","accountId":"acct",)"
      R"("deviceId":"dev","status":"running","message":"m","phase":"installing","progress":65,)"
      R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00Z","logPath":"/l",)"
      R"("requiresReboot":true})";
  EXPECT_EQ(encode_task(full), full_text);
  // An empty record still carries progress 0 and the two time fields; the account, device, phase,
  // log path and reboot flag disappear.
  EXPECT_EQ(encode_task(Task{}),
            R"({"taskId":"","agentId":"","operation":"","status":"","message":"","progress":0,)"
            R"("createdAt":"","updatedAt":""})");
  auto back = task_from_json(*json::decode_all(full_text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(encode_task(*back), full_text);
  // Keys match in any letter case, and the unknown "other" is skipped without an error.
  auto folded = task_from_json(*json::decode_all(R"({"TASKID":"x","Progress":7,"other":1})"));
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->taskId, "x");
  EXPECT_EQ(folded->progress, 7);

  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  // A wrong kind inside the record is reported with the field's name and the type it should have.
  // The fraction case also quotes the number.
  const Case errors[] = {
      {"not an object", "[]", "json: cannot unmarshal array into Go value of type taskdaemon.Task"},
      {"text of the wrong kind", R"({"phase":1})",
       "json: cannot unmarshal number into Go struct field Task.phase of type string"},
      {"progress not a number", R"({"progress":"5"})",
       "json: cannot unmarshal string into Go struct field Task.progress of type int64"},
      {"progress with a fraction", R"({"progress":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Task.progress of type int64"},
      {"reboot not a bool", R"({"requiresReboot":1})",
       "json: cannot unmarshal number into Go struct field Task.requiresReboot of type bool"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    auto r = task_from_json(*json::decode_all(c.doc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(decode_task_list("null")->empty());
  EXPECT_EQ(decode_task_list("{}").error().message(),
            "json: cannot unmarshal object into Go value of type []taskdaemon.Task");
  EXPECT_EQ(decode_task_list(R"([{},"x"])").error().message(),
            "json: cannot unmarshal string into Go value of type taskdaemon.Task");
  // A null element keeps its place as an empty task, so the real one is found at index 1.
  EXPECT_EQ(decode_task_list(R"([null,{"taskId":"t"}])")->at(1).taskId, "t");
}

// The job request inside a daemon request: its form and Go's texts, with the
// member path it was found at.
TEST(JobRequestRecord, FormAndReading) {
  JobRequest full;
  full.apiUrl = "https://api";
  full.agentId = "a";
  full.operation = "install";
  full.traceId = "tr";
  full.accessToken = "tok";
  full.accountId = "acct";
  full.deviceId = "dev";
  full.removeUserData = true;
  const std::string full_text =
      R"({"apiUrl":"https://api","agentId":"a","operation":"install","traceId":"tr",)"
      R"("accessToken":"tok","accountId":"acct","deviceId":"dev","removeUserData":true})";
  // The request's JSON form does carry the access token, unlike the task record, which has no
  // field for it.
  EXPECT_EQ(encode_job_request(full), full_text);
  EXPECT_EQ(encode_job_request(JobRequest{}), R"({"apiUrl":"","agentId":"","operation":""})");
  auto back = decode_job_request(full_text);
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_job_request(*back), full_text);
  EXPECT_EQ(decode_job_request("null")->agentId, "");
  EXPECT_EQ(decode_job_request("5").error().message(),
            "json: cannot unmarshal number into Go value of type agentjob.Request");
  EXPECT_EQ(decode_job_request(R"({"agentId":true})").error().message(),
            "json: cannot unmarshal bool into Go struct field Request.agentId of type string");
  // The second argument is the path to the request within its parent, and it appears in the error
  // between the type and the field.
  EXPECT_EQ(decode_job_request(R"({"removeUserData":"y"})", "job").error().message(),
            "json: cannot unmarshal string into Go struct field Request.job.removeUserData of "
            "type bool");
}

// A latch the runner waits on and the test opens.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot miss the change between checking it and
  // going to sleep.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // true when opened, false when ctx ended first.
  bool wait(const base::ContextPtr& ctx) {
    // The end of a context does not signal this condition variable, so the wait wakes every 5 ms
    // to look at ctx. With a null ctx it waits for the gate alone, which is how tests model a job
    // that ignores cancelling.
    std::unique_lock lock(mu_);
    while (!open_) {
      if (ctx && ctx->done()) return false;
      cv_.wait_for(lock, 5ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Routing seam that can claim a pending plan or fail its reload.
class FakeRouting : public RoutingHooks {
 public:
  // These are atomic because the test's thread sets or reads them while worker threads may call
  // the hooks.
  std::atomic<bool> pending{false};
  std::atomic<bool> fail_detach{false};
  std::atomic<int> undos{0};
  std::atomic<int> resets{0};

  Result<void> start_managed_api_proxy(const base::ContextPtr&) override { return {}; }
  void stop_managed_proxies() override {}
  // Blocks until the context ends, like a refresh loop that has nothing to do.
  void run_catalog_refresh(const base::ContextPtr& ctx) override { ctx->wait(); }
  Result<void> put_routing_state(std::string_view, std::string_view) override { return {}; }
  Result<std::string> ensure_agent_proxy(std::string_view,
                                         const std::optional<std::string>&) override {
    return std::string("{}");
  }
  std::string agent_proxy_status(std::string_view) override { return "{}"; }
  Result<void> stop_agent_proxy(std::string_view) override { return {}; }
  Result<void> clear_agent_proxies() override { return {}; }
  Result<std::string> refresh_api_catalog(const base::ContextPtr&, std::string_view) override {
    return std::string("{}");
  }
  Result<std::string> routing_action(std::string_view, const std::optional<std::string>&) override {
    return std::string("{}");
  }
  bool agent_config_pending_locked(std::string_view) override { return pending; }
  // Either refuses to detach or returns an undo step that counts its call and then fails itself,
  // so that a test can see whether the errors of both steps are reported.
  Result<Undo> detach_agent_providers_locked(std::string_view) override {
    if (fail_detach) return base::error("invalid listen address: bad\nrestore failed");
    return Undo([this]() -> Result<void> {
      ++undos;
      return base::error("restoring reload failed");
    });
  }
  void agent_api_reset_done_locked(std::string_view) override { ++resets; }
};

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = home_.root() + "/state"; }
  // The gate is opened first because some jobs ignore their context, and Close waits for its
  // workers. Closing here also matters because gate_ is declared after server_ and so is destroyed
  // before it.
  void TearDown() override {
    gate_.open();
    if (server_) (void)server_->Close();
  }

  // Calling this again after closing the first server starts another one on the same directory,
  // which is how the reload test works.
  void start(Runner runner, base::netio::ThreadStarter start_thread = {}) {
    Server::Options o;
    o.runner = std::move(runner);
    o.start_thread = std::move(start_thread);
    o.routing = [this](Server&) {
      auto r = std::make_unique<FakeRouting>();
      // The server owns the fake; the test keeps a plain pointer that is valid as long as that
      // server lives.
      routing_ = r.get();
      return r;
    };
    auto s = Server::New(dir_, std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
  }
  JobRequest job(std::string agent = "codex", std::string op = "install") {
    JobRequest j;
    j.apiUrl = "http://127.0.0.1:1";
    j.agentId = std::move(agent);
    j.operation = std::move(op);
    // The lifecycle and persistence tests search the log and the stored list for this text, and
    // the latter also for the address above, to show that neither is kept.
    j.accessToken = "token-never-kept";
    j.accountId = "acct";
    return j;
  }
  // Waits until the task's status satisfies pred.
  Task wait_for(const std::string& id, std::function<bool(const Task&)> pred) {
    std::optional<Task> seen;
    // The record that satisfied pred is kept from inside the poll, because the task may already
    // have moved on when the poll returns. On a timeout the test is marked failed and the current
    // record is returned.
    EXPECT_TRUE(testing::eventually("task " + id + " to reach the state", [&] {
      auto t = server_->task(id);
      if (t && pred(*t)) seen = *t;
      return seen.has_value();
    }));
    return seen ? *seen : *server_->task(id);
  }
  Task wait_final(const std::string& id) {
    return wait_for(id, [](const Task& t) { return is_final_status(t.status); });
  }

  testing::TempHome home_;
  std::string dir_;
  std::shared_ptr<Server> server_;
  FakeRouting* routing_ = nullptr;
  Gate gate_;
};

// Blocks until the gate opens (or the context ends); reports phases first.
Runner gated(Gate& gate, std::vector<std::string> phases = {}) {
  return [&gate, phases](const base::ContextPtr& ctx, JobRequest j, const base::Logger&) {
    for (const auto& p : phases) j.progress(p, "working on " + p);
    JobOutcome out;
    out.result.agentId = j.agentId;
    if (!gate.wait(ctx)) {
      out.status = base::error("context canceled", base::ErrorKind::kCancelled);
    }
    return out;
  };
}

TEST_F(TasksTest, LifecycleAndProgress) {
  std::atomic<bool> in_runner{false};
  // The first wait keeps the job from reporting anything, so the test can observe the phase
  // "running". After the gate opens, the second wait returns at once.
  start([&](const base::ContextPtr& ctx, JobRequest j, const base::Logger& log) {
    EXPECT_EQ(j.traceId.substr(0, 5), "task-");
    in_runner = true;
    gate_.wait(ctx);
    j.progress("installing", "copying");
    log.info("agent job started", {{"component", "agent-job"}});
    gate_.wait(ctx);
    JobOutcome out;
    if (j.agentId == "codex") out.result.message = "done by the job";
    return out;
  });
  auto t = server_->submit(job());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->status, "running");
  EXPECT_EQ(t->phase, "preparing");
  EXPECT_EQ(t->progress, 5);
  EXPECT_EQ(t->message, "安装任务正在后台运行");
  EXPECT_TRUE(t->createdAt.ends_with("Z"));
  EXPECT_EQ(t->logPath, dir_ + "/logs/" + t->taskId + ".log");
  EXPECT_EQ(t->taskId.size(), 5u + 32u);

  Task running = wait_for(t->taskId, [](const Task& x) { return x.phase == "running"; });
  // The figure falls from 5 to 0 here, since "running" has no entry in the progress table.
  EXPECT_EQ(running.progress, 0);
  EXPECT_EQ(running.message, "正在准备安装");

  // One unfinished task per Agent; another Agent may run beside it.
  auto again = server_->submit(job());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Agent codex already has a task in progress");
  auto other = server_->submit(job("claude", "upgrade"));
  // The check for an unfinished task goes by Agent, so a second Agent is accepted while the first
  // is still busy.
  ASSERT_TRUE(other);

  gate_.open();
  Task done = wait_final(t->taskId);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.phase, "completed");
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.message, "done by the job");
  // This job returned no message of its own, so the general one for an upgrade is used.
  EXPECT_EQ(wait_final(other->taskId).message, "升级任务完成");
  // With the first task final, the same Agent is accepted again.
  EXPECT_TRUE(server_->submit(job()));

  // run writes its closing log line before it calls finish, so a task seen as completed already
  // has it in the log.
  const std::string log = slurp(done.logPath);
  // The closing brace is part of the searched text, which shows that the line has no further
  // members after these.
  EXPECT_NE(log.find(R"("msg":"task started","agent":"codex","operation":"install"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("msg":"task phase","phase":"installing","message":"copying"})"),
            std::string::npos);
  EXPECT_NE(log.find(R"("msg":"agent job started","component":"agent-job"})"), std::string::npos);
  EXPECT_NE(log.find(R"("msg":"task completed","message":"done by the job"})"), std::string::npos);
  EXPECT_EQ(log.find("token-never-kept"), std::string::npos);
}

TEST_F(TasksTest, ProgressByPhase) {
  struct Case {
    const char* phase;
    std::int64_t progress;
  };
  const Case cases[] = {{"preparing", 5},     {"authorizing", 20},  {"network", 35},
                        {"installing", 65},   {"uninstalling", 65}, {"cleaning", 80},
                        {"verifying", 90},    {"cancelling", 95},   {"needs-reboot", 100},
                        {"interrupted", 100}, {"running", 0},       {"mystery", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    EXPECT_EQ(progress_for(c.phase), c.progress);
  }
  // The unknown phase follows "network", so the 0 below also shows that the earlier 35 is not
  // kept.
  start(gated(gate_, {"network", "whatever"}));
  auto t = server_->submit(job());
  Task seen = wait_for(t->taskId, [](const Task& x) { return x.phase == "whatever"; });
  EXPECT_EQ(seen.progress, 0);
  EXPECT_EQ(seen.message, "working on whatever");
}

TEST_F(TasksTest, Outcomes) {
  struct Case {
    const char* name;
    std::function<JobOutcome(const base::ContextPtr&)> body;
    const char* status;
    const char* message;
    bool reboot;
  };
  const Case cases[] = {
      {"failure",
       [](const base::ContextPtr&) {
         JobOutcome o;
         o.status = base::error("script exited 3");
         return o;
       },
       "failed", "卸载任务失败", false},
      {"restart needed",
       [](const base::ContextPtr&) {
         JobOutcome o;
         o.result.requiresReboot = true;
         o.status =
             base::error(std::string(kRestartRequiredText), base::ErrorKind::kRestartRequired);
         return o;
       },
       "needs-reboot", "Windows 要求重启。重启后返回 Agents 页面继续安装。", true},
      {"restart error without the flag",
       [](const base::ContextPtr&) {
         JobOutcome o;
         o.status =
             base::error(std::string(kRestartRequiredText), base::ErrorKind::kRestartRequired);
         return o;
       },
       "failed", "卸载任务失败", false},
      {"unexpected fault",
       [](const base::ContextPtr&) -> JobOutcome { throw std::runtime_error("boom"); }, "failed",
       "卸载任务失败", false},
  };
  // The runner reads this pointer on a worker thread. That works because it is set before each
  // submit and the loop waits for the final status before it moves on.
  const Case* current = nullptr;
  start([&](const base::ContextPtr& ctx, JobRequest, const base::Logger&) {
    return current->body(ctx);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    auto t = server_->submit(job("codex", "uninstall"));
    ASSERT_TRUE(t) << t.error().message();
    Task done = wait_final(t->taskId);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.message, c.message);
    EXPECT_EQ(done.progress, 100);
    EXPECT_EQ(done.requiresReboot, c.reboot);
  }
  const std::string log = slurp(server_->list().front().logPath);
  // The throwing case runs last and the list is newest first, so its log belongs to the first
  // entry.
  EXPECT_NE(log.find(R"("msg":"agent job panic","panic":"boom")"), std::string::npos) << log;
}

// The gate stays shut, so the job can end through its context alone. It does so within the 15
// seconds that cancel waits, and the answer is already final.
TEST_F(TasksTest, CancelInTime) {
  start(gated(gate_));
  auto t = server_->submit(job());
  wait_for(t->taskId, [](const Task& x) { return x.phase == "running"; });
  auto c = server_->cancel(t->taskId);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, "cancelled");
  EXPECT_EQ(c->progress, 100);
  EXPECT_EQ(c->message, "安装任务已停止");

  // A final task is answered as it is, at once.
  auto again = server_->cancel(t->taskId);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "cancelled");
  EXPECT_EQ(server_->cancel("task-unknown").error().message(), "task not found");
}

TEST_F(TasksTest, CancelTooLateStillEndsCancelled) {
  // The job ignores its context and even succeeds afterwards.
  start([&](const base::ContextPtr&, JobRequest, const base::Logger&) {
    gate_.wait(nullptr);
    return JobOutcome{};
  });
  auto t = server_->submit(job("codex", "upgrade"));
  wait_for(t->taskId, [](const Task& x) { return x.phase == "running"; });
  // Other requests are served while the cancel waits.
  std::thread other([&] {
    // The cancel's wait cannot be seen from here: give it time to begin.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server_->list().size(), 1u);
  });
  // The job is still held by the gate, so this call uses up its full wait of 15 seconds and
  // answers with the unfinished state.
  auto c = server_->cancel(t->taskId);
  other.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, "cancelling");
  EXPECT_EQ(c->progress, 95);
  EXPECT_EQ(c->message, "正在停止升级任务");
  gate_.open();
  Task done = wait_final(t->taskId);
  // The runner returned success, but the ended context and the "cancelling" status make the result
  // "cancelled".
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.message, "升级任务已停止");
}

TEST_F(TasksTest, SubmitWhileClosingIsCancelledAtOnce) {
  // The first job ignores its context, so Close stays in its wait for the
  // workers; a submit that arrives then must not run on uncancelled.
  std::atomic<bool> first_saw_cancel{false};
  start([&](const base::ContextPtr& ctx, JobRequest j, const base::Logger&) {
    JobOutcome out;
    if (j.agentId == "codex") {
      EXPECT_TRUE(ctx->wait_for(testing::kWaitLimit));
      first_saw_cancel = true;
      // Held on purpose after the context has ended: as long as this worker lives, Close cannot
      // return.
      gate_.wait(nullptr);
      return out;
    }
    if (!gate_.wait(ctx)) out.status = base::error("context canceled", base::ErrorKind::kCancelled);
    return out;
  });
  auto first = server_->submit(job("codex"));
  ASSERT_TRUE(first);
  std::thread closing([&] { EXPECT_TRUE(server_->Close()); });
  // The first job has seen its context end, so Close is under way when the next submit is made.
  EXPECT_EVENTUALLY(first_saw_cancel.load());

  auto late = server_->submit(job("claude", "upgrade"));
  ASSERT_TRUE(late) << late.error().message();
  // The gate is still shut, so this task can have ended through its context alone.
  Task done = wait_final(late->taskId);
  EXPECT_EQ(done.status, "cancelled");
  gate_.open();
  closing.join();
}

TEST_F(TasksTest, SubmitRefusals) {
  start(gated(gate_));
  struct Case {
    const char* name;
    JobRequest job;
  };
  JobRequest no_url = job();
  no_url.apiUrl = "";
  const Case cases[] = {{"no agent", job("")},
                        {"other operation", job("codex", "detect")},
                        {"no API address", no_url}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server_->submit(c.job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid Agent task");
  }
  routing_->pending = true;
  auto install = server_->submit(job());
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(), "此 Agent 正在应用配置，请完成后重试安装");
  // A pending configuration blocks installs and not upgrades, so the same Agent is accepted here.
  EXPECT_TRUE(server_->submit(job("codex", "upgrade")));
  // The one record is the upgrade's; none of the refused requests left a trace in the table.
  EXPECT_TRUE(server_->list().size() == 1u);
}

TEST_F(TasksTest, FailedPersistWithdrawsTheTask) {
  start(gated(gate_));
  // tasks.json cannot be replaced while a directory sits in its place.
  fs::create_directories(dir_ + "/tasks.json/blocker");
  auto r = server_->submit(job());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("commit task state: ")) << r.error().message();
  EXPECT_TRUE(server_->list().empty());
  fs::remove_all(dir_ + "/tasks.json");
  // The Agent is free again, which shows that the withdrawn record does not count as a task in
  // progress.
  EXPECT_TRUE(server_->submit(job()));
  // A failed commit must also remove its temporary file, whose name starts with this prefix.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tasks-")) << e.path();
  }
}

TEST_F(TasksTest, FailedThreadStartFailsTheTaskAndCloseDoesNotHang) {
  start(gated(gate_), [](base::netio::Job) -> Result<void> {
    return base::error("start thread: resource temporarily unavailable");
  });
  auto r = server_->submit(job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start task: start thread: resource temporarily unavailable");
  auto tasks = server_->list();
  // Unlike a failed persist, a failed thread start keeps the record, now with a final status.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, "failed");
  EXPECT_TRUE(server_->Close());  // returns: no worker was counted
}

TEST_F(TasksTest, PersistedFormsAndReload) {
  // A phase from inside the runner: by then both log files exist.
  start(gated(gate_, {"working"}));
  auto a = server_->submit(job("a"));
  auto b = server_->submit(job("b", "uninstall"));
  ASSERT_TRUE(a && b);
  for (const auto& id : {a->taskId, b->taskId}) {
    // Both jobs now stand at the gate and report nothing more, so the file and the store are
    // compared while no further write is due.
    wait_for(id, [](const Task& x) { return x.phase == "working"; });
  }

  const std::string file = slurp(dir_ + "/tasks.json");
  auto kv = server_->store()->Get("install_tasks");
  ASSERT_TRUE(kv && *kv);
  // The store holds the compact form and the file the indented one. Reading the file and writing
  // it out compactly must give the store's text exactly.
  EXPECT_EQ(json::marshal(*json::decode_all(file)), **kv);
  EXPECT_TRUE(file.starts_with("[\n  {\n    \"taskId\": ")) << file;
  EXPECT_FALSE(file.ends_with("\n"));
  EXPECT_EQ(kv->value().find("token-never-kept"), std::string::npos);
  EXPECT_EQ(kv->value().find("127.0.0.1"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/tasks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(a->logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A daemon that closes in order cancels and waits for its tasks.
  ASSERT_TRUE(server_->Close());
  server_.reset();
  // The second server reads what the first one stored. The tasks come back as "cancelled" and not
  // as "interrupted", because Close let them reach a final status first.
  start(gated(gate_));
  auto list = server_->list();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& t : list) EXPECT_EQ(t.status, "cancelled");
  EXPECT_GE(list[0].createdAt, list[1].createdAt);
}

TEST_F(TasksTest, UnfinishedTasksFromTheFileBecomeInterrupted) {
  fs::create_directories(dir_);
  // Three cases: a plain unfinished install, a chatgpt install that waits for a restart, and a
  // finished task whose progress of 250 is out of range.
  std::ofstream(dir_ + "/tasks.json") << R"([
    {"taskId":"task-1","agentId":"a","operation":"install","status":"running","message":"m",
     "phase":"installing","progress":65,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"x"},
    {"taskId":"task-2","agentId":"chatgpt","operation":"install","status":"cancelling",
     "message":"m","phase":"installing","progress":0,"createdAt":"2024-01-02T00:00:00Z",
     "updatedAt":"x","requiresReboot":true},
    {"taskId":"task-3","agentId":"b","operation":"upgrade","status":"completed","message":"ok",
     "progress":250,"createdAt":"2024-01-03T00:00:00Z","updatedAt":"x"}])";
  start(gated(gate_));
  auto t1 = server_->task("task-1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->status, "interrupted");
  // Loading changes the status and keeps the phase, so it can still be seen how far the task had
  // come.
  EXPECT_EQ(t1->phase, "installing");
  EXPECT_EQ(t1->progress, 100);
  EXPECT_EQ(t1->message, "后台服务曾异常退出，任务状态无法恢复");
  auto t2 = server_->task("task-2");
  EXPECT_EQ(t2->status, "needs-reboot");
  EXPECT_EQ(t2->progress, 100);
  auto t3 = server_->task("task-3");
  EXPECT_EQ(t3->status, "completed");
  // 250 is first dropped to 0 and then derived again from "completed".
  EXPECT_EQ(t3->progress, 100);
  // Written back to both forms; a cancel of a loaded task changes nothing.
  EXPECT_TRUE(server_->store()->Get("install_tasks")->has_value());
  EXPECT_EQ(server_->cancel("task-1")->status, "interrupted");
  // The interrupted Agent may start again.
  EXPECT_TRUE(server_->submit(job("a")));
}

TEST_F(TasksTest, NothingStoredNothingWritten) {
  start(gated(gate_));
  // Loading returns before its write-back when there is nothing to load.
  EXPECT_FALSE(fs::exists(dir_ + "/tasks.json"));
  EXPECT_FALSE(server_->store()->Get("install_tasks")->has_value());
  EXPECT_TRUE(server_->list().empty());
}

TEST_F(TasksTest, BadTaskFileStopsTheStart) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/tasks.json") << "{not json";
  // Called directly because the fixture's start would fail the test when the server cannot be
  // made.
  auto s = Server::New(dir_, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("decode task state: ")) << s.error().message();
}

TEST_F(TasksTest, InstallRunsTheAPIResetHook) {
  start([&](const base::ContextPtr& ctx, JobRequest j, const base::Logger&) {
    JobOutcome out;
    if (j.operation == "install") {
      EXPECT_TRUE(j.beforeInstall);
      // The hook's result becomes the job's outcome, so a failing reset would show as a failed
      // task below.
      out.status = j.beforeInstall(ctx);
    } else {
      EXPECT_FALSE(j.beforeInstall);
    }
    return out;
  });
  ASSERT_TRUE(server_->store()->Put("agent-api-route:codex", R"({"x":1})"));
  auto t = server_->submit(job());
  EXPECT_EQ(wait_final(t->taskId).status, "completed");
  // The reset leaves its own marker in the store and removes the route that was put there before
  // the task.
  EXPECT_EQ(**server_->store()->Get("agent-api-reset:codex"), "true");
  EXPECT_FALSE(server_->store()->Get("agent-api-route:codex")->has_value());
  EXPECT_EQ(routing_->resets, 1);
  // The runner's else branch checks that an upgrade arrives without the hook.
  auto u = server_->submit(job("codex", "upgrade"));
  EXPECT_EQ(wait_final(u->taskId).status, "completed");
}

TEST_F(TasksTest, ResetRefusalsAndRestore) {
  start(gated(gate_));
  auto bg = base::Context::background();
  // A name of spaces alone is refused like an empty one.
  EXPECT_EQ(server_->resetAgentAPI(bg, "  ").error().message(), "agent is required");
  auto done = base::Context::with_cancel(bg);
  done->cancel();
  EXPECT_EQ(server_->resetAgentAPI(done, "codex").error().message(), "context canceled");

  routing_->pending = true;
  EXPECT_EQ(server_->resetAgentAPI(bg, "codex").error().message(),
            "此 Agent 正在应用配置，请完成后重试安装");
  routing_->pending = false;

  routing_->fail_detach = true;
  EXPECT_FALSE(server_->resetAgentAPI(bg, "codex"));
  // The detach failed, so the reset must not be marked as done in the store.
  EXPECT_FALSE(server_->store()->Get("agent-api-reset:codex")->has_value());
  routing_->fail_detach = false;

  // A store failure puts the providers back; both errors are reported.
  ASSERT_TRUE(server_->store()->Put("agent-api-config-cache:acct", R"("not an object")"));
  auto r = server_->resetAgentAPI(bg, "codex");
  ASSERT_FALSE(r);
  EXPECT_EQ(routing_->undos, 1);
  // The undo step fails as well, and its text follows the first error on a line of its own.
  EXPECT_NE(r.error().message().find("\nrestoring reload failed"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(routing_->resets, 0);
  EXPECT_FALSE(server_->store()->Get("agent-api-reset:codex")->has_value());

  ASSERT_TRUE(server_->store()->Delete("agent-api-config-cache:acct"));
  EXPECT_TRUE(server_->resetAgentAPI(bg, "codex"));
  // Repeating a finished reset succeeds too and reports completion again, hence the count of 2.
  EXPECT_TRUE(server_->resetAgentAPI(bg, "codex"));
  EXPECT_EQ(routing_->resets, 2);
}

}  // namespace
}  // namespace tavrin::taskdaemon
