/*
 * Numbers each batch of presses, keeps the newest few and writes them to the subscribers as JSON
 * lines. A client that subscribes gets the count and the kept presses above its own last number
 * first, so it catches up before live notices reach it.
 */
#include "internal/sessionhost/enter_notices.h"

#include "internal/base/json.h"
#include "internal/base/netio.h"
#include "internal/sessionhost/terminal_state.h"

namespace tavrin::sessionhost {

std::string EnterNotices::line(std::uint64_t n, const EnterPress& p) {
  base::json::Value v = base::json::Value::object();
  v["at"] = p.at;
  v["followed"] = p.followed;
  v["n"] = n;
  v["text"] = p.text;
  return base::json::marshal_line(v);
}

void EnterNotices::add(std::vector<EnterPress> presses) {
  if (presses.empty()) return;
  std::string lines;
  for (auto& p : presses) {
    ++count_;
    // The line is built before p is moved into kept_.
    lines += line(count_, p);
    kept_.emplace_back(count_, std::move(p));
    while (kept_.size() > kKept) kept_.pop_front();
  }
  std::erase_if(subscribers_, [&](const base::UniqueFd& fd) { return !send_whole(fd.get(), lines); });
}

bool EnterNotices::subscribe(base::UniqueFd out, std::uint64_t since,
                             std::chrono::milliseconds limit) {
  base::json::Value head = base::json::Value::object();
  head["enters"] = count_;
  head["ok"] = true;
  std::string initial = base::json::marshal_line(head);
  for (const auto& [n, p] : kept_)
    if (n > since) initial += line(n, p);
  // Written before the descriptor joins subscribers_; on failure it closes with out.
  if (!base::netio::send_bounded({.fd = out.get(), .peer = "tcp session client"}, initial, limit))
    return false;
  subscribers_.push_back(std::move(out));
  if (subscribers_.size() > kMaxSubscribers) subscribers_.erase(subscribers_.begin());
  return true;
}

}  // namespace tavrin::sessionhost
