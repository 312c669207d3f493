#include "internal/agentsession/table.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/base/time.h"

namespace tavrin::agentsession {

RefreshQueue::RefreshQueue() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void RefreshQueue::send(std::string_view agent_id) {
  const auto id = base::trim_space(agent_id);
  if (id.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kRoom) return;
    queue_.emplace_back(id);
  }
  const std::uint64_t one = 1;
  (void)!::write(event_.get(), &one, sizeof one);
}

std::optional<std::string> RefreshQueue::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    std::uint64_t n = 0;
    (void)!::read(event_.get(), &n, sizeof n);
    return std::nullopt;
  }
  std::string id = std::move(queue_.front());
  queue_.pop_front();
  return id;
}

// Newest first: the later of the stop and the start, as a number of
// nanoseconds (or a bare integer some old records carry).
std::int64_t lifecycle_key(const Session& s) {
  const std::string& t = s.stoppedAt > s.startedAt ? s.stoppedAt : s.startedAt;
  const std::string trimmed(base::trim_space(t));
  if (!trimmed.empty()) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(trimmed.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && end != trimmed.c_str()) return v;
  }
  if (auto tp = base::parse_rfc3339(trimmed)) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tp->time_since_epoch()).count();
  }
  return 0;
}

const Entry::Listed& Entry::listed(SteadyClock::time_point now, std::string_view routing_warning) {
  const bool leased = leased_view(now);
  const std::string_view kind = leased ? std::string_view(controllerKind) : std::string_view();
  if (record_.status != kRunning) routing_warning = {};
  if (listed_changes_ != changes_ || listed_leased_ != leased || listed_kind_ != kind ||
      listed_warning_ != routing_warning) {
    const Session v = view(now, routing_warning);
    // Kept at its own size: the writer's spare room, times thousands of
    // records, would double what the list holds.
    const std::string text = encode_session(v);
    listed_.text = std::make_shared<const std::string>(text.data(), text.size());
    listed_.key = lifecycle_key(v);
    listed_changes_ = changes_;
    listed_leased_ = leased;
    listed_kind_ = std::string(kind);
    listed_warning_ = std::string(routing_warning);
  }
  return listed_;
}

base::Result<void> persist_locked(Table& table, localstore::Store& store) {
  // Only what changed since the last save is written, all in one
  // transaction: a table of thousands of ended sessions costs nothing.
  std::vector<localstore::SessionRow> rows;
  std::vector<std::pair<SavedForm*, SavedForm>> forms;
  std::vector<Entry*> checked;
  for (auto& [id, e] : table.sessions) {
    if (!e.unsaved()) continue;
    SavedForm next;
    auto row = session_row(store, e.record(), e.saved, next);
    if (!row) return base::error(row.error());
    checked.push_back(&e);
    if (!*row) continue;
    rows.push_back(std::move(**row));
    forms.emplace_back(&e.saved, std::move(next));
  }
  if (auto r = store.UpsertSessions(rows); !r) return r;
  for (auto& [saved, next] : forms) *saved = std::move(next);
  for (Entry* e : checked) e->mark_saved();
  return {};
}

void Core::persist_ignoring_locked(taskdaemon::Server& srv) const {
  if (!srv.store()) return;
  if (auto r = persist_locked(*table, *srv.store()); !r) {
    srv.log().warn("saving sessions failed", {{"error", r.error().message()}});
  }
}

}  // namespace tavrin::agentsession
