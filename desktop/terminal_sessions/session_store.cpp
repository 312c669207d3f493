#include "desktop/terminal_sessions/session_store.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/daemon_client/task_store.h"
#include "desktop/desktop_base/child_process.h"
#include "desktop/desktop_shell/app_paths.h"

namespace tavrin::terminal_sessions {

SessionStore::Guard::Guard(SessionStore& store)
    : store_(&store), lock_(store.mu_), uncaught_(std::uncaught_exceptions()) {}

SessionStore::Guard::Guard(Guard&& other) noexcept
    : store_(other.store_), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}

SessionStore::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) store_->broken_ = true;
}

base::Result<SessionStore::Guard> SessionStore::lock() {
  if (broken_) return base::error(std::string(kStoreUnavailable));
  Guard guard(*this);
  // Broken by the holder we waited for.
  if (broken_) return base::error(std::string(kStoreUnavailable));
  return guard;
}

std::shared_ptr<SessionStore> session_store(App& app) {
  if (auto store = app.state<SessionStore>()) return store;
  app.manage(std::make_shared<SessionStore>());
  return app.state<SessionStore>();
}

base::Result<void> load_sessions_if_needed(App& app, SessionStore& store) {
  auto state = store.lock();
  if (!state) return std::unexpected(state.error());
  if ((*state)->loaded) return {};
  auto dir = desktop_shell::tavrin_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // The file is small; a generous cap keeps a runaway file from filling
  // memory (it is then ignored like any unreadable file).
  auto text = base::read_file((*dir / kLegacyFile).string(), 64u << 20);
  if (text) {
    if (auto records = read_legacy_records(*text)) {
      for (auto& r : *records) {
        std::string id = r.sessionId;
        (*state)->records.insert_or_assign(std::move(id), std::move(r));
      }
    }
  }
  (*state)->loaded = true;
  return {};
}

std::vector<SessionRecord> merge_session_list(SessionState& state,
                                              const std::vector<nlohmann::json>& sessions) {
  for (auto& [id, r] : state.records) {
    r.attached = false;
    r.attachmentKind.reset();
    r.logPath.reset();
  }
  for (const auto& s : sessions) {
    auto id = text_member(s, "sessionId");
    if (!id) continue;
    if (auto it = state.records.find(*id); it != state.records.end()) {
      merge_daemon_session(it->second, s);
    } else if (auto r = session_record_from_daemon(s)) {
      state.records.emplace(*id, std::move(*r));
    }
  }
  std::vector<SessionRecord> out;
  out.reserve(state.records.size());
  for (const auto& [id, r] : state.records) out.push_back(r);
  sort_records(out);
  return out;
}

daemon_client::CallLimits session_list_limits(std::uintmax_t store_bytes) {
  // A listed session encodes to less than it takes in the store (which also
  // keeps its sealed token and its indexes); twice the store leaves room for
  // the answer's own growth between two reads.
  const std::uintmax_t cap = std::max<std::uintmax_t>(daemon_client::kTaskOutputCap,
                                                      store_bytes * 2);
  // The daemon lists some 17 MB of store a second here (100,000 sessions,
  // 110 MB, in 6.3 s); a second for every 4 MiB on top of the default
  // leaves room for a slower machine and a busy daemon.
  constexpr std::uintmax_t kBytesPerSecond = 4u << 20;
  const std::uintmax_t seconds = std::min<std::uintmax_t>(8 + store_bytes / kBytesPerSecond, 120);
  return {static_cast<std::uint64_t>(seconds), static_cast<std::size_t>(cap)};
}

daemon_client::CallLimits session_list_limits(const App& app) {
  std::uintmax_t bytes = 0;
  if (auto paths = daemon_client::task_daemon_paths(app)) {
    for (const char* name : {"state.db", "state.db-wal"}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(paths->state_dir / name, ec);
      if (!ec) bytes += size;
    }
  }
  return session_list_limits(bytes);
}

base::Result<std::vector<SessionRecord>> refresh_sessions(App& app, SessionStore& store) {
  if (auto ok = load_sessions_if_needed(app, store); !ok) return std::unexpected(ok.error());
  std::vector<nlohmann::json> sessions;
  if (auto endpoint = daemon_client::ensure_task_daemon(app)) {
    const auto limits = session_list_limits(app);
    auto answer = daemon_client::task_daemon_call_raw(app, *endpoint, "session_list", std::nullopt,
                                                      std::nullopt, limits);
    if (!answer) {
      const std::string& cause = answer.error().message();
      // A limit that was passed says which.
      if (cause.find(desktop_base::kProbeTimedOut) != std::string::npos)
        return base::error(std::string(kListFailed) + "超过 " + std::to_string(limits.seconds) +
                           " 秒仍未读完（" + cause + "）");
      return base::error(std::string(kListFailed) + cause);
    }
    sessions = std::move(answer->sessions);
  }
  auto state = store.lock();
  if (!state) return std::unexpected(state.error());
  return merge_session_list(**state, sessions);
}

void terminate_all_children(App& app) {
  if (auto tasks = app.state<daemon_client::TaskStore>()) tasks->begin_shutdown();
  auto store = app.state<SessionStore>();
  if (!store) return;
  {
    auto state = store->lock();
    if (!state) return;
    (*state)->streams_closed = true;
    for (auto& [id, helper] : (*state)->stream_helpers) {
      std::lock_guard child_lock(helper->mu);
      if (helper->child && !helper->child->reaped()) {
        (void)helper->child->signal_group(SIGKILL);
        (void)helper->child->signal(SIGKILL);
        (void)helper->child->wait();
      }
    }
    (*state)->stream_helpers.clear();
    (*state)->stream_inputs.clear();
    (*state)->active_stream.clear();
  }
  // The readers see their helpers' end, send the end event and unregister
  // (which takes the store lock, released above).
  store->readers().wait();
}

}  // namespace tavrin::terminal_sessions
