/*
 * Runs each in-app stream as a child process in terminal-attach mode. Starting one files its
 * helper and input in the shared store and gives its output to a reader thread, which sends base64
 * data events, waits for the child's end, sends a closing event and removes the entries. Writes go
 * to the child's standard input and closing drops that input before any kill, while a resize goes
 * to the daemon instead. The store lock covers only table lookups and changes; process calls and
 * pipe writes run under the helper's or input's own mutex. The store lock is never requested while
 * one of those is held, because the exit hook takes the store lock first and then the helper's.
 */
#include "desktop/terminal_sessions/session_stream.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/desktop_base/child_process.h"
#include "desktop/desktop_shell/task_sequence.h"
#include "desktop/terminal_sessions/session_start.h"
#include "desktop/terminal_sessions/session_store.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace tavrin::terminal_sessions {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr std::size_t kChunk = 16384;
constexpr std::size_t kErrorCap = 16384;
constexpr auto kPoll = 20ms;
constexpr auto kCloseGrace = 350ms;

struct ErrorBuffer {
  std::mutex mu;
  std::string bytes;  // guarded by mu
};

// Reads the helper's error stream to its end, keeping the first 16 KiB.
void collect_errors(base::UniqueFd err, std::shared_ptr<ErrorBuffer> buffer) {
  if (!err) return;
  // Held until the error stream ends; read_stream locks it only after joining this thread, so the
  // two do not contend.
  std::lock_guard lock(buffer->mu);
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(err.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap the loop still reads and drops, so the child cannot block on a full error pipe.
    // With 16000 bytes kept, room is 384, and a read of 4096 adds only those 384.
    std::size_t room = kErrorCap - std::min(kErrorCap, buffer->bytes.size());
    buffer->bytes.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
  }
}

// The caller holds the helper's mutex. The wait after the signals reaps the child, so no zombie
// stays behind.
void kill_child(base::Child& child) {
  (void)child.signal_group(SIGKILL);
  (void)child.signal(SIGKILL);
  (void)child.wait();
}

// The end of the helper: true when it exited with status 0.
bool wait_exit(StreamHelper& helper) {
  for (;;) {
    {
      // Taken anew for each poll and released during the sleep, so that stream_close and the exit
      // hook can reach the child while the reader waits for it.
      std::lock_guard lock(helper.mu);
      if (!helper.child) return false;
      auto ended = helper.child->try_wait();
      if (!ended) {
        desktop_base::terminate_child(*helper.child);
        return false;
      }
      if (*ended) return (*ended)->success();
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// The other-window text wins wherever it appears in the errors. Any other text means disconnected,
// and none at all means unreachable; the raw error text itself is never passed on.
std::string end_message(const std::string& errors) {
  if (errors.find(kStreamOtherWindow) != std::string::npos) return std::string(kStreamOtherWindow);
  if (!errors.empty()) return std::string(kStreamDisconnected);
  return std::string(kStreamUnreachable);
}

// Removes what the stream `stream_id` of `session_id` still holds.
void unregister(SessionState& s, const std::string& stream_id, const std::string& session_id) {
  s.stream_helpers.erase(stream_id);
  // Inputs are filed by session, not by stream, so the input goes only if this stream is still the
  // active one. If stream B has replaced A in the same session, A's late end leaves B's entries
  // alone.
  auto active = s.active_stream.find(session_id);
  if (active != s.active_stream.end() && active->second == stream_id) {
    s.active_stream.erase(active);
    s.stream_inputs.erase(session_id);
    return;
  }
  std::erase_if(s.active_stream, [&](const auto& kv) { return kv.second == stream_id; });
}

void read_stream(std::shared_ptr<SessionStore> store, std::string stream_id, std::string session_id,
                 std::shared_ptr<StreamHelper> helper, base::UniqueFd out, base::UniqueFd err,
                 desktop_shell::Channel events) {
  auto errors = std::make_shared<ErrorBuffer>();
  std::thread collector;
  try {
    collector = std::thread(collect_errors, std::move(err), errors);
  } catch (const std::system_error&) {
    // Without a collector the error text is simply empty.
  }

  std::string chunk(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(out.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // {"type":"data","data":<base64>}, written out: base64 needs no escaping,
    // and a flood is many of these.
    std::string event = R"({"type":"data","data":")";
    event += base::base64_encode(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    event += "\"}";
    if (!events.send_text(std::move(event))) {
      std::lock_guard lock(helper->mu);
      // Nobody receives the events any more, so the child is killed here; otherwise wait_exit
      // below could poll a child that keeps running. wait_exit then collects its status.
      if (helper->child) (void)helper->child->signal(SIGKILL);
      break;
    }
  }

  const bool clean = wait_exit(*helper);
  if (collector.joinable()) collector.join();
  std::string text;
  {
    std::lock_guard lock(errors->mu);
    // Trimming makes whitespace-only output count as empty, which end_message reports as
    // unreachable rather than disconnected.
    text = std::string(base::trim_space(base::to_valid_utf8_lossy(errors->bytes)));
  }
  ordered_json end;
  if (clean) {
    end["type"] = "closed";
  } else {
    end["type"] = "error";
    end["message"] = end_message(text);
  }
  (void)events.send(end);

  if (auto state = store->lock()) unregister(**state, stream_id, session_id);
}

}  // namespace

// The time in hex followed by the low 16 bits of the sequence as four hex digits: millis 255 and
// sequence 65537 give "stream-ff0001". The sequence keeps ids made in the same millisecond apart
// until it wraps at 65536.
std::string stream_id_at(std::uint64_t millis, std::uint64_t sequence) {
  char tail[8];
  std::snprintf(tail, sizeof tail, "%04x", static_cast<unsigned>(sequence & 0xffff));
  char head[24];
  std::snprintf(head, sizeof head, "%llx", static_cast<unsigned long long>(millis));
  return std::string("stream-") + head + tail;
}

base::Result<std::string> stream_start(App& app, const std::string& session_id,
                                       desktop_shell::Channel events) {
  auto endpoint = daemon_client::ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::string stream_id = stream_id_at(static_cast<std::uint64_t>(base::unix_millis_now()),
                                             desktop_shell::next_task_sequence());
  auto agent = daemon_client::helper_executable(app);
  if (!agent) return std::unexpected(agent.error());

  base::SpawnOptions opts;
  opts.argv = {*agent,         "terminal-attach", "--daemon-endpoint", *endpoint,
               "--session-id", session_id,        "--attachment-kind", "app"};
  opts.in = base::Stdio::pipe();
  opts.out = base::Stdio::pipe();
  opts.err = base::Stdio::pipe();
  desktop_base::isolate_process_group(opts);
  auto spawned = base::spawn(opts);
  if (!spawned) return base::error("暂时无法连接会话：" + spawned.error().message());

  // Owns the child until release() moves it into the helper, so each early return in between
  // leaves the child to this guard.
  desktop_base::ChildCleanup guard(std::move(*spawned));
  base::UniqueFd out = std::move(guard.child().stdout_pipe());
  base::UniqueFd err = std::move(guard.child().stderr_pipe());
  if (!out) return base::error("会话输出不可用");
  if (!guard.child().stdin_pipe()) return base::error("会话输入不可用");
  auto input = std::make_shared<StreamInput>();
  input->fd = std::move(guard.child().stdin_pipe());

  auto store = session_store(app);
  auto helper = std::make_shared<StreamHelper>();
  {
    auto state = store->lock();
    if (!state) return std::unexpected(state.error());
    // The exit hook has run: a helper registered now would be neither
    // killed nor waited for.
    if ((*state)->streams_closed) return base::error(std::string(kStreamUnreachable));
    // Done under the store lock, together with the table entries, so the exit hook either finds
    // this child or has already set streams_closed. Filing the input replaces that of an older
    // stream of the same session, whose helper stays listed under its own id.
    helper->child.emplace(guard.release());
    (*state)->stream_helpers[stream_id] = helper;
    (*state)->stream_inputs[session_id] = input;
    (*state)->active_stream[session_id] = stream_id;
  }
  // From here the table and any write in progress hold the input; a reference kept here would hold
  // the child's standard input open.
  input.reset();

  // The job keeps its own reference to the store, whose wait group counts
  // it, until after it has been counted out.
  auto started = store->readers().go(
      [store, stream_id, session_id, helper, out = std::move(out), err = std::move(err),
       events]() mutable {
        read_stream(store, stream_id, session_id, std::move(helper), std::move(out),
                    std::move(err), events);
      },
      "stream reader");
  if (!started) {
    // No reader: take the stream back out and end its helper.
    if (auto state = store->lock()) unregister(**state, stream_id, session_id);
    // The store lock ended with the if statement above, so the two locks are not nested.
    std::lock_guard lock(helper->mu);
    desktop_base::terminate_child(*helper->child);
    return base::error("暂时无法连接会话：" + started.error().message());
  }
  return stream_id;
}

// Unknown or already closed ids succeed without doing anything. The reader thread still sends the
// end event; its later unregister finds nothing left of this stream.
base::Result<void> stream_close(App& app, const std::string& stream_id) {
  auto store = session_store(app);
  std::shared_ptr<StreamHelper> helper;
  std::shared_ptr<StreamInput> input;
  {
    auto state = store->lock();
    if (!state) return std::unexpected(state.error());
    SessionState& s = **state;
    std::optional<std::string> session;
    for (const auto& [sid, sid_stream] : s.active_stream) {
      // Only an active stream yields a session, so closing a replaced stream does not take away
      // its successor's input.
      if (sid_stream == stream_id) session = sid;
    }
    if (auto it = s.stream_helpers.find(stream_id); it != s.stream_helpers.end()) {
      helper = std::move(it->second);
      s.stream_helpers.erase(it);
    }
    if (session) {
      if (auto it = s.stream_inputs.find(*session); it != s.stream_inputs.end()) {
        input = std::move(it->second);
        s.stream_inputs.erase(it);
      }
    }
    std::erase_if(s.active_stream, [&](const auto& kv) { return kv.second == stream_id; });
  }
  // Dropping the last reference closes the child's standard input, which lets it end by itself. A
  // write in progress holds its own reference and delays that.
  input.reset();
  if (!helper) return {};

  const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
  for (;;) {
    {
      std::lock_guard lock(helper->mu);
      if (!helper->child) return {};
      auto ended = helper->child->try_wait();
      if (ended && *ended) return {};
      // A failed status query counts like a passed deadline. With sleeps of exactly 20 ms, a child
      // that ignores the end of its input is killed at the 360 ms poll, the first one past 350.
      if (!ended || std::chrono::steady_clock::now() >= deadline) {
        kill_child(*helper->child);
        return {};
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
}

base::Result<void> stream_write(App& app, const std::string& session_id, std::string_view data) {
  auto bytes = base::base64_decode(data);
  if (!bytes) return base::error("会话输入格式无效");
  auto store = session_store(app);
  std::shared_ptr<StreamInput> input;
  {
    auto state = store->lock();
    if (!state) return std::unexpected(state.error());
    auto it = (*state)->stream_inputs.find(session_id);
    // Copied so that the write can go on without the store lock: a full pipe blocks it, and that
    // must not stall other session commands. The copy also keeps the descriptor open if the stream
    // is closed meanwhile.
    if (it != (*state)->stream_inputs.end()) input = it->second;
  }
  if (!input) return base::error(std::string(kStreamOtherWindow));
  // Held for the whole message, so concurrent writers cannot interleave their bytes.
  std::lock_guard lock(input->mu);
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(input->fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::error("会话输入已断开");
    // A pipe may take only part: of 10 bytes with 4 accepted, the next round sends the remaining
    // 6. After a failure, bytes already accepted stay delivered.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void> stream_resize(App& app, const std::string& session_id, std::uint16_t cols,
                                 std::uint16_t rows) {
  auto endpoint = daemon_client::ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Sizes are raised to at least 20 columns and 5 rows, so 10 by 3 is sent as 20 by 5. No stream
  // has to be open here, as the store is not consulted.
  nlohmann::json payload = {{"sessionId", session_id},
                            {"cols", std::max<std::uint16_t>(cols, 20)},
                            {"rows", std::max<std::uint16_t>(rows, 5)}};
  auto answered =
      daemon_client::task_daemon_call_raw(app, *endpoint, "session_resize", session_id, payload);
  if (!answered) return std::unexpected(answered.error());
  return {};
}

}  // namespace tavrin::terminal_sessions
