/*
 * Sends a request to a session host over a new loopback connection and turns the outcome into a
 * plain struct, an open connection or an error. open() checks the listener, dials and writes the
 * request line; host_type repeats these steps to send its keys in the same write. Snapshots and
 * polls then read one JSON value, while Enter notices and the output stream read a header line and
 * hand on the connection with the bytes already taken in behind it. Error texts matter, because
 * definitive_host_failure reads them to tell whether the host is gone.
 */
#include "internal/agentsession/host_exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/netaddr.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"
#include "internal/platform/peer.h"
#include "internal/sessionhost/wire.h"

namespace tavrin::agentsession {

namespace json = base::json;
namespace netio = base::netio;
namespace wire = sessionhost::wire;
using namespace std::chrono_literals;

namespace {

// A repaint of the whole scrollback in base64 stays far below this.
constexpr std::size_t kMaxAnswer = 64u << 20;

// Owns the connection through fd, while conn only borrows the descriptor's number. Once fd is
// moved out to a caller, conn must not be used any more, since the new owner decides when the
// number is closed.
struct Opened {
  base::UniqueFd fd;
  netio::Conn conn;
};

// definitive_host_failure looks for this text in a lowered message, so it must stay in lower case.
constexpr std::string_view kNotTheHost = "not the session host's listener";

// Nothing listening is left to the dial to tell.
base::Result<void> check_listener(const HostAddress& host) {
  const auto colon = host.endpoint.rfind(':');
  // from_chars leaves this 0 when no digit comes first or the number overflows an int, and the
  // range check below then refuses the endpoint.
  int port = 0;
  if (colon != std::string::npos) {
    const std::string_view digits = std::string_view(host.endpoint).substr(colon + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
  }
  if (colon == std::string::npos || port < 1 || port > 65535 ||
      !base::is_loopback_ip(host.endpoint.substr(0, colon))) {
    return base::error("session host endpoint is not a loopback address: " +
                       base::go_quote(host.endpoint));
  }
  // The two refusals mean different things to definitive_host_failure: kNotTheHost is one of its
  // words, so the host counts as gone, while the text about another user holds none of them.
  switch (platform::loopback_port_holder(port, static_cast<pid_t>(host.pid))) {
    case platform::PortHolder::kNobody:
    case platform::PortHolder::kHolder:
      break;
    case platform::PortHolder::kNotHolder:
      return base::error(fmt::format("tcp {}: {}", host.endpoint, kNotTheHost));
    case platform::PortHolder::kOtherUserToo:
      return base::error(
          fmt::format("tcp {}: another user listens on the session's port", host.endpoint));
  }
  return {};
}

// The dial may take the whole of connect, and the write then gets a fresh deadline of the same
// length, so a call can last about twice that. The result owns the connection, and dropping it
// closes the socket.
base::Result<Opened> open(const HostAddress& host, std::chrono::milliseconds connect,
                          std::string_view command, std::string_view arg = {}) {
  // Has to come before the dial and the write, because the request line carries the token.
  if (auto checked = check_listener(host); !checked) return base::error(checked.error());
  auto fd = netio::dial_tcp(host.endpoint, nullptr, connect);
  if (!fd) return base::error(fd.error());
  Opened o{std::move(*fd), {}};
  o.conn = netio::Conn{.fd = o.fd.get(), .peer = "tcp " + host.endpoint};
  o.conn.deadline = netio::deadline_after(connect);
  if (auto w = netio::write_all(o.conn, wire::request_line(host.token, command, arg)); !w) {
    return base::error(w.error());
  }
  // Stream and input connections live on after the request, so the deadline of the write must not
  // stay. Whoever reads an answer sets a new one.
  o.conn.deadline.reset();
  return o;
}

base::Result<json::Value> read_answer(Opened& o, std::chrono::milliseconds limit) {
  // One point in time for the whole answer, not a limit per piece, and it starts only after open()
  // has used its own time.
  o.conn.deadline = netio::deadline_after(limit);
  std::string buf;
  if (auto r = netio::read_json_value(o.conn, buf, kMaxAnswer); !r) return base::error(r.error());
  auto v = json::decode(buf);
  if (!v) return base::error(v.error());
  return std::move(v->value);
}

// Members the daemon reads; missing ones are zero, a wrong kind fails.
struct Fields {
  std::uint64_t cursor = 0;
  bool exited = false;
  std::string text;  // bootstrap or output
};

// Serves both answers that carry a cursor: text_key names the member with the payload, and type
// goes before the member's name in errors, as in "agentsession.hostPoll.cursor".
base::Result<Fields> fields(const json::Value& v, std::string_view text_key,
                            std::string_view type) {
  Fields f;
  // A JSON null is taken like an object without members: cursor 0, not exited, no text.
  if (v.is_null()) return f;
  if (!v.is_object()) return base::error(json::unmarshal_error(json::kind_name(v), type));
  const std::string t(type);
  auto cursor = json::get_uint64(v, "cursor", t + ".cursor");
  if (!cursor) return base::error(cursor.error());
  auto exited = json::get_bool(v, "exited", t + ".exited");
  if (!exited) return base::error(exited.error());
  auto text = json::get_string(v, text_key, t + "." + std::string(text_key));
  if (!text) return base::error(text.error());
  f.cursor = cursor->value_or(0);
  f.exited = exited->value_or(false);
  f.text = text->value_or("");
  return f;
}

}  // namespace

HostAddress host_address(const Session& s) { return {s.endpoint, s.token, s.pid}; }

base::Result<HostSnapshot> host_snapshot(const HostAddress& host, std::chrono::milliseconds limit) {
  if (limit <= 0ms) limit = 2s;
  auto o = open(host, limit, wire::kSnapshot);
  if (!o) return base::error(o.error());
  auto v = read_answer(*o, limit);
  if (!v) return base::error(v.error());
  auto f = fields(*v, "bootstrap", "agentsession.hostSnapshot");
  if (!f) return base::error(f.error());
  auto repaint = base::base64_decode(f->text);
  if (!repaint) return base::error(repaint.error());
  return HostSnapshot{std::move(*repaint), f->cursor, f->exited};
}

// The limits add up: 500 ms each for the dial and the write, then 700 ms for the read, so a silent
// host can hold the caller for well over a second.
base::Result<HostPoll> host_poll(const HostAddress& host, std::uint64_t cursor) {
  auto o = open(host, 500ms, wire::kPoll, std::to_string(cursor));
  if (!o) return base::error(o.error());
  auto v = read_answer(*o, 700ms);
  if (!v) return base::error(v.error());
  auto f = fields(*v, "output", "agentsession.hostPoll");
  if (!f) return base::error(f.error());
  return HostPoll{f->cursor, f->exited, std::move(f->text)};
}

base::Result<HostEnters> host_enters(const HostAddress& host, std::uint64_t since) {
  auto o = open(host, 2s, wire::kEnters, std::to_string(since));
  if (!o) return base::error(o.error());
  // Covers the header alone. Only the descriptor leaves this function, and the deadline stays
  // behind in conn.
  o->conn.deadline = netio::deadline_after(2s);
  std::string buf;
  auto line = netio::read_line(o->conn, buf);
  if (!line) return base::error(line.error());
  auto v = json::decode_all(*line);
  const std::string t = "agentsession.hostEnters";
  if (!v) return base::error(v.error());
  if (!v->is_object()) return base::error(json::unmarshal_error(json::kind_name(*v), t));
  auto ok = json::get_bool(*v, "ok", t + ".ok");
  auto count = json::get_uint64(*v, "enters", t + ".enters");
  if (!ok) return base::error(ok.error());
  if (!count) return base::error(count.error());
  // A header without ok is a refusal just like ok false. host_stream is milder and reports both as
  // a gap.
  if (!ok->value_or(false)) return base::error("session host refused its Enter notices");
  // buf may already hold notices that came in with the header. Without it those Enters would be
  // lost.
  return HostEnters{std::move(o->fd), std::move(buf), count->value_or(0)};
}

// Each round serves a whole line from the buffer, and only when there is none waits for more
// bytes. The buffer changes without a lock, so a stream must have one reader at a time.
base::Result<HostEnter> next_enter(HostEnters& stream, int wake) {
  const std::string t = "agentsession.hostEnter";
  for (;;) {
    // Must come before the poll: bytes already taken from the socket no longer make it readable,
    // so the second of two notices from one read would wait until more data came.
    if (auto nl = stream.buffered.find('\n'); nl != std::string::npos) {
      const std::string line = stream.buffered.substr(0, nl);
      // Taken out before it is parsed, so a bad line gives one error and the next call goes on
      // with the line behind it.
      stream.buffered.erase(0, nl + 1);
      auto v = json::decode_all(line);
      if (!v) return base::error(v.error());
      if (!v->is_object()) return base::error(json::unmarshal_error(json::kind_name(*v), t));
      auto n = json::get_uint64(*v, "n", t + ".n");
      auto at = json::get_int64(*v, "at", t + ".at");
      auto text = json::get_string(*v, "text", t + ".text");
      auto followed = json::get_bool(*v, "followed", t + ".followed");
      if (!n) return base::error(n.error());
      if (!at) return base::error(at.error());
      if (!text) return base::error(text.error());
      if (!followed) return base::error(followed.error());
      return HostEnter{n->value_or(0), at->value_or(0), text->value_or(""),
                       followed->value_or(true)};
    }
    // A notice is a short line; one that grows without end is no host's.
    if (stream.buffered.size() > kMaxAnswer) return base::error("session host notice too long");
    pollfd p[2] = {{stream.fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, wake >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return base::error(base::errno_error("poll session host"));
    }
    // Tested before the read, so a wake wins over notices that arrive at the same moment; they
    // stay in the socket for a later call. The wake descriptor is not emptied here and stays
    // readable until its owner does that.
    if (wake >= 0 && (p[1].revents & POLLIN)) return base::error("woken");
    char buf[16 * 1024];
    const ssize_t got = ::read(stream.fd.get(), buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return base::error(base::errno_error("read session host"));
    // The host closed its end. Half a line left in the buffer is not parsed.
    if (got == 0) return base::error(std::string(netio::kEOF));
    stream.buffered.append(buf, static_cast<std::size_t>(got));
  }
}

base::Result<HostStream> host_stream(const HostAddress& host, std::uint64_t cursor) {
  auto o = open(host, 2s, wire::kStream, std::to_string(cursor));
  if (!o) return base::error(o.error());
  o->conn.deadline = netio::deadline_after(2s);
  std::string buf;
  auto line = netio::read_line(o->conn, buf);
  if (!line) return base::error(line.error());
  auto v = json::decode(*line);
  if (!v) return base::error(v.error());
  bool ok = false, gap = false;
  if (v->value.is_object()) {
    auto okv = json::get_bool(v->value, "ok", "agentsession.streamHeader.ok");
    auto gapv = json::get_bool(v->value, "gap", "agentsession.streamHeader.gap");
    if (!okv) return base::error(okv.error());
    if (!gapv) return base::error(gapv.error());
    ok = okv->value_or(false);
    gap = gapv->value_or(false);
  } else if (!v->value.is_null()) {
    return base::error(
        json::unmarshal_error(json::kind_name(v->value), "agentsession.streamHeader"));
  }
  // {"ok":true} gives no gap, while {"ok":false}, {} and null all give one, so a caller that looks
  // at gap alone also learns that the stream was not granted.
  return HostStream{std::move(o->fd), std::move(buf), gap || !ok};
}

base::Result<base::UniqueFd> host_input(const HostAddress& host) {
  auto o = open(host, 2s, wire::kInput);
  if (!o) return base::error(o.error());
  return std::move(o->fd);
}

// open() writes the request line by itself and would part it from the keys, so its steps are
// repeated here, the listener check included, since this path sends the token too.
base::Result<void> host_type(const HostAddress& host, std::string_view keys) {
  if (auto checked = check_listener(host); !checked) return base::error(checked.error());
  auto fd = netio::dial_tcp(host.endpoint, nullptr, 500ms);
  if (!fd) return base::error(fd.error());
  netio::Conn conn{.fd = fd->get(), .peer = "tcp " + host.endpoint};
  conn.deadline = netio::deadline_after(500ms);
  return netio::write_all(conn, wire::request_line(host.token, wire::kInput) + std::string(keys));
}

base::Result<void> host_write(const HostAddress& host, std::string_view base64_data) {
  auto o = open(host, 500ms, "");
  if (!o) return base::error(o.error());
  // Decoded when the connection is already up, so bad base64 ends an attach that has typed
  // nothing.
  auto bytes = base::base64_decode(base64_data);
  if (!bytes) return base::error(bytes.error());
  o->conn.deadline = netio::deadline_after(2s);
  if (auto w = netio::write_all(o->conn, *bytes); !w) return w;
  // Our end closed with the repaint still unread would reset the
  // connection, and a reset may drop input the host has not read yet: end
  // our sending side and take in what the host sends until it goes quiet.
  ::shutdown(o->fd.get(), SHUT_WR);
  std::string buf;
  // Two limits work together: 20 ms without output ends the wait, and 250 ms ends it even if
  // output keeps coming.
  const auto until = netio::deadline_after(250ms);
  for (;;) {
    o->conn.deadline = netio::earliest(netio::deadline_after(20ms), until);
    buf.clear();
    if (!netio::read_some(o->conn, buf, 64 * 1024)) break;
  }
  return {};
}

base::Result<void> host_resize(const HostAddress& host, std::uint16_t cols, std::uint16_t rows) {
  // Columns go first: 80 columns and 24 rows are sent as "80 24".
  auto o = open(host, 500ms, wire::kResize, fmt::format("{} {}", cols, rows));
  if (!o) return base::error(o.error());
  return {};
}

void host_stop(const HostAddress& host) { (void)open(host, 500ms, wire::kStop); }

bool definitive_host_failure(const base::Error& err) {
  const std::string text = base::ascii_lower(err.message());
  // Time-outs are ruled out before the words below are tried, so a text that holds both does not
  // count as a host that is gone.
  if (text.empty() || err.is(base::ErrorKind::kDeadline) ||
      text.find(netio::kIoTimeout) != std::string::npos) {
    return false;
  }
  // A plain substring search in the lowered text, so a word added here must be in lower case.
  for (std::string_view word : std::initializer_list<std::string_view>{
           "connection refused", "connection reset", "broken pipe", "no such file or directory",
           "cannot assign requested address", "eof", kNotTheHost}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavrin::agentsession
