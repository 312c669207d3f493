/*
 * Fetches a session's output from its host with one request and tags the answer with the session's
 * id and state. session_attach_poll takes an attach point from the store's cache, or from the
 * daemon on a miss, checks its address and who holds its port, dials, sends one line and reads
 * until the host closes. A failed dial drops the cached point and tries once more with a new one;
 * a failure after the connection is made is returned without a retry.
 */
#include "desktop/terminal_sessions/session_poll.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>

#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/terminal_sessions/session_store.h"
#include "desktop/terminal_sessions/system_terminal.h"
#include "internal/base/netio.h"
#include "internal/base/strict_json.h"
#include "internal/platform/peer.h"
#include "internal/sessionhost/wire.h"

namespace tavrin::terminal_sessions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace netio = base::netio;

constexpr auto kConnectLimit = 500ms;
constexpr auto kReadLimit = 700ms;

// The limit of five characters keeps the later stoul and stoi calls from overflowing, and the
// digit test refuses "+1", which stoul alone would accept.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The port of an endpoint loopback_endpoint accepted.
int port_of(std::string_view endpoint) {
  // The last colon starts the port, so "[::1]:9" gives 9. Text that loopback_endpoint has not
  // accepted could make stoi throw.
  return std::stoi(std::string(endpoint.substr(endpoint.rfind(':') + 1)));
}

// Hands out a copy, so the caller can dial after the lock is released. A lock that cannot be taken
// counts as a miss and leads to the daemon.
std::optional<AttachPoint> cached(SessionStore& store, const std::string& session_id) {
  auto guard = store.lock();
  if (!guard) return std::nullopt;
  auto it = (*guard)->attach_cache.find(session_id);
  if (it == (*guard)->attach_cache.end()) return std::nullopt;
  return it->second;
}

void forget(SessionStore& store, const std::string& session_id) {
  if (auto guard = store.lock()) (*guard)->attach_cache.erase(session_id);
}

// The daemon's attach point of the session, cached.
base::Result<AttachPoint> ask_daemon(App& app, SessionStore& store, const std::string& session_id) {
  auto endpoint = daemon_client::ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto info =
      daemon_client::task_daemon_call_raw(app, *endpoint, "session_attach_info", session_id, {});
  if (!info) return std::unexpected(info.error());
  if (!info->attach) return base::error(std::string(kSessionNotRunning));
  AttachPoint point{info->attach->endpoint, info->attach->token};
  // The pid is optional: without an integer one, host_pid keeps its default and the point is still
  // used.
  if (info->session && info->session->is_object()) {
    auto pid = info->session->find("pid");
    if (pid != info->session->end() && pid->is_number_integer()) {
      point.host_pid = pid->get<std::int64_t>();
    }
  }
  // Stored before the address is checked or dialed, so a point with a refused address stays
  // cached. If the lock fails, only the caching is lost.
  if (auto guard = store.lock()) (*guard)->attach_cache[session_id] = point;
  return point;
}

// Reads until the host closes the connection, at most kPollReplyCap bytes.
base::Result<json> read_reply(const netio::Conn& conn) {
  std::string text, buf;
  for (;;) {
    // Asking for one byte past the cap lets a reply of exactly 1048576 bytes still reach its end:
    // the last request is then for 1 byte, not 0, and a byte that does arrive makes the text too
    // long.
    auto got = netio::read_some(conn, buf, kPollReplyCap + 1 - text.size());
    if (!got) {
      if (got.error().message() == netio::kEOF) break;
      return base::error(std::string(kPollReplyInvalid));
    }
    text += *got;
    if (text.size() > kPollReplyCap) return base::error(std::string(kPollReplyInvalid));
  }
  // With exceptions off, bad text gives a discarded value instead of a throw. That covers an empty
  // reply and a second value after the first.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return base::error(std::string(kPollReplyInvalid));
  return value;
}

void mark_exited(SessionStore& store, const std::string& session_id) {
  auto guard = store.lock();
  if (!guard) return;
  auto it = (*guard)->records.find(session_id);
  if (it == (*guard)->records.end()) return;
  it->second.status = "exited";
  it->second.processId.reset();
}

}  // namespace

std::optional<std::string> loopback_endpoint(std::string_view endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || !all_digits(endpoint.substr(colon + 1))) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(std::string(endpoint.substr(colon + 1)));
  // Five digits reach up to 99999, so the range needs its own check.
  if (port > 65535) return std::nullopt;
  std::string host(endpoint.substr(0, colon));
  // An IPv6 host needs its brackets: "::1:80" splits into "::1" and "80", and the bare "::1" then
  // fails the IPv4 parse.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) != 1) {
      return std::nullopt;
    }
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
  } else {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
  }
  return std::string(endpoint);
}

base::Result<ordered_json> session_attach_poll(App& app, const std::string& session_id,
                                               std::uint64_t cursor) {
  auto store = session_store(app);
  base::UniqueFd fd;
  std::string address;
  AttachPoint point;
  // At most two passes. If the second one fails too, the point the daemon just gave stays in the
  // cache for the next poll to try.
  for (int attempt = 0; !fd; ++attempt) {
    std::optional<AttachPoint> hit = cached(*store, session_id);
    if (!hit) {
      auto asked = ask_daemon(app, *store, session_id);
      if (!asked) return std::unexpected(asked.error());
      hit = std::move(*asked);
    }
    point = std::move(*hit);
    auto checked = loopback_endpoint(point.endpoint);
    if (!checked) return base::error(std::string(kPollAddressInvalid));
    address = std::move(*checked);
    // A port that outlived its host may be another program's now: the
    // token goes only to the recorded host's own listener.
    const platform::PortHolder holder =
        platform::loopback_port_holder(port_of(address), static_cast<pid_t>(point.host_pid));
    // Any other holder counts as a failed dial without a connection being made, so it takes the
    // same path of forgetting and asking again.
    auto dialed = holder == platform::PortHolder::kNobody || holder == platform::PortHolder::kHolder
                      ? netio::dial_tcp(address, nullptr, kConnectLimit)
                      : base::Result<base::UniqueFd>(base::error(std::string(kPollUnreachable)));
    if (dialed) {
      fd = std::move(*dialed);
    } else if (attempt == 0) {
      forget(*store, session_id);
    } else {
      return base::error(std::string(kPollUnreachable));
    }
  }

  // The connection borrows the descriptor; `fd` must stay alive until the reply is read.
  netio::Conn conn{fd.get(), "tcp " + address, {}, kReadLimit, {}};
  const std::string line = sessionhost::wire::request_line(point.token, sessionhost::wire::kPoll,
                                                           std::to_string(cursor));
  if (!netio::write_all(conn, line)) return base::error(std::string(kPollWriteFailed));
  auto value = read_reply(conn);
  if (!value) return std::unexpected(value.error());

  if (value->is_object()) {
    // The null default covers a reply without the key. Only a JSON true means exited; a 1 or
    // "true" leaves the session running.
    const bool exited = value->value("exited", json()) == true;
    (*value)["sessionId"] = session_id;
    (*value)["status"] = exited ? "exited" : "running";
    if (exited) mark_exited(*store, session_id);
  }
  // The reply's keys are already in byte order (json sorts them).
  return base::strict::to_ordered(*value);
}

}  // namespace tavrin::terminal_sessions
