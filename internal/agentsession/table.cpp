#include "internal/agentsession/table.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "internal/base/text.h"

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

base::Result<void> persist_locked(Table& table, localstore::Store& store) {
  // Only what changed since the last save is written, all in one
  // transaction: a table of thousands of ended sessions costs nothing.
  std::vector<localstore::SessionRow> rows;
  std::vector<std::pair<SavedForm*, SavedForm>> forms;
  for (auto& [id, e] : table.sessions) {
    SavedForm next;
    auto row = session_row(store, e.record, e.saved, next);
    if (!row) return base::error(row.error());
    if (!*row) continue;
    rows.push_back(std::move(**row));
    forms.emplace_back(&e.saved, std::move(next));
  }
  if (auto r = store.UpsertSessions(rows); !r) return r;
  for (auto& [saved, next] : forms) *saved = std::move(next);
  return {};
}

void Core::persist_ignoring_locked(taskdaemon::Server& srv) const {
  if (!srv.store()) return;
  if (auto r = persist_locked(*table, *srv.store()); !r) {
    srv.log().warn("saving sessions failed", {{"error", r.error().message()}});
  }
}

}  // namespace tavrin::agentsession
