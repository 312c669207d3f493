#pragma once
// Reading a running session's terminal output once, straight from its
// session host: the host's loopback endpoint and token come from the task
// daemon (kept in the attach cache of SessionStore), then one POLL request
// from a byte position on a fresh connection. A caller pages through the
// output by passing back the `cursor` of each answer.
//
// The token goes only to loopback addresses: an endpoint elsewhere is
// refused before any connection, and so is a port where another user's
// program listens or this user's that the session's host (its pid in the
// daemon's record) does not hold. The host's reply is read to its end but
// never past kPollReplyCap bytes.
//
// Runs on the calling thread; the store lock is held only for cache and
// record work, never across a daemon request or the network exchange.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::terminal_sessions {

using desktop_shell::App;

inline constexpr std::string_view kPollAddressInvalid = "会话地址无效";
inline constexpr std::string_view kPollUnreachable = "暂时无法连接会话";
inline constexpr std::string_view kPollWriteFailed = "会话连接失败";
inline constexpr std::string_view kPollReplyInvalid = "会话返回数据无效";

// A host retains 128 KiB of output; its base64 in a JSON line stays well
// below this.
inline constexpr std::size_t kPollReplyCap = 1u << 20;

// The address of a loopback "IP:port" endpoint ("[::1]:port" for IPv6), or
// nullopt when it is no IP address and port or not a loopback address.
std::optional<std::string> loopback_endpoint(std::string_view endpoint);

// The host's reply (keys in byte order) with `sessionId` and `status`
// ("exited" or "running") added when it is an object. An exited session's
// record, when the store holds it, becomes "exited" with no process id.
// Failures: the daemon client's texts, kSessionNotRunning,
// kPollAddressInvalid, kPollUnreachable, kPollWriteFailed, kPollReplyInvalid.
base::Result<nlohmann::ordered_json> session_attach_poll(App& app, const std::string& session_id,
                                                         std::uint64_t cursor);

}  // namespace tavrin::terminal_sessions
