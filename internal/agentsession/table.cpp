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
  for (auto& [id, e] : table.sessions) {
    if (auto r = save_session(store, e.record, e.saved); !r) return r;
  }
  return {};
}

void Core::persist_ignoring_locked(taskdaemon::Server& srv) const {
  if (!srv.store()) return;
  if (auto r = persist_locked(*table, *srv.store()); !r) {
    srv.log().warn("saving sessions failed", {{"error", r.error().message()}});
  }
}

}  // namespace tavrin::agentsession
