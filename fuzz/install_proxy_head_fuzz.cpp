// libFuzzer target: the install proxy's reading of a client request. The
// input is what a client sends on the proxy's port, handed over in pieces
// (their size taken from the input's length, as a slow client or a
// coalescing kernel would cut it) to the same steps the proxy takes: the
// head with the proxy's limits, the local credential check, the target
// check of a CONNECT or of a plain request, the head sent into the tunnel,
// and the body's copy (re-chunked when the client chunked it).
//
// Checked: an empty input is an empty connection, not an error; the head
// sent upstream reads back as exactly one head with the same method, the
// origin-form target, the target's Host, "Connection: close", no proxy
// fields and no field of its own making; a copied body reads back as the
// body that was read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/base/text.h"
#include "internal/installproxy/proxy.h"
#include "internal/installproxy/proxy_head.h"

namespace {

namespace ip = tavrin::installproxy;
namespace hd = tavrin::installproxy::head;
namespace http = boost::beast::http;

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::string_view kUserPass = "job:local-secret-0123456789";

void check(bool ok) {
  if (!ok) std::abort();
}

// Fields of the client's head that the upstream head leaves out.
bool dropped(const hd::Request::value_type& f) {
  auto n = f.name();
  return n == http::field::host || n == http::field::proxy_authorization ||
         n == http::field::proxy_connection || n == http::field::connection ||
         n == http::field::content_length || n == http::field::transfer_encoding ||
         tavrin::base::equal_fold_ascii(f.name_string(), "Proxy-Connection");
}

// How many of the head's fields go upstream (counted before the body,
// whose trailer fields the parser adds to the message).
std::size_t kept_fields(const hd::Request& req) {
  std::size_t kept = 0;
  for (const auto& f : req) kept += dropped(f) ? 0 : 1;
  return kept;
}

// `wire` must read back as one complete message whose body is `body`.
void check_reads_back(const std::string& wire, const hd::Request& req, std::size_t kept,
                      const hd::PlainTarget& t, std::string_view body, bool with_body) {
  // The head on its own first: a declared length may be any size.
  http::request_parser<http::empty_body> back;
  back.header_limit(hd::kHeaderLimit + 4096);
  back.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  std::string_view head_part(wire);
  head_part = head_part.substr(0, head_part.find("\r\n\r\n") + 4);
  back.put(boost::asio::buffer(head_part.data(), head_part.size()), ec);
  check(!ec || ec == http::error::need_more);
  check(back.is_header_done());
  const auto& m = back.get();
  check(m.method_string() == req.method_string());
  check(m.target() == t.path);
  check(m[http::field::host] == t.hostport);
  check(m[http::field::connection] == "close");
  check(m.find(http::field::proxy_authorization) == m.end());
  check(m.find(http::field::proxy_connection) == m.end());
  std::size_t framing = m.find(http::field::transfer_encoding) != m.end() ||
                                m.find(http::field::content_length) != m.end()
                            ? 1
                            : 0;
  check(static_cast<std::size_t>(std::distance(m.begin(), m.end())) == kept + 2 + framing);
  if (!with_body) return;
  http::request_parser<http::string_body> whole;
  whole.header_limit(hd::kHeaderLimit + 4096);
  whole.body_limit(std::numeric_limits<std::uint64_t>::max());
  whole.eager(true);
  std::size_t used = whole.put(boost::asio::buffer(wire), ec);
  check(!ec && used == wire.size() && whole.is_done());
  check(whole.get().body() == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = 1 + size % 61;
  std::size_t at = 0;
  hd::ReadMore more = [&](std::string& in) -> tavrin::base::Result<bool> {
    if (at >= input.size()) return false;
    std::string_view next = input.substr(at, piece);
    at += next.size();
    in.append(next);
    return true;
  };

  std::string in;
  hd::RequestParser p;
  hd::set_limits(p);
  auto got = hd::parse_head(p, in, more);
  if (input.empty()) check(got && !*got);
  if (!got || !*got) return 0;
  const hd::Request& req = p.get();
  (void)hd::authorized(req, kUserPass);
  std::string_view target(req.target().data(), req.target().size());
  if (req.method() == http::verb::connect) {
    (void)ip::parseTarget(target, "");
    return 0;
  }
  auto t = hd::plain_target(target);
  if (!t) return 0;
  auto checked = ip::parseTarget(t->hostport, "http");
  if (!checked) return 0;
  check(!checked->first.empty() && (checked->second == 80 || checked->second == 443));
  std::string wire = hd::upstream_head(p, *t);
  const std::size_t kept = kept_fields(req);

  const bool chunked = p.chunked();
  auto length = p.content_length();
  if (!chunked && !(length && *length > 0)) {
    check_reads_back(wire, req, kept, *t, "", false);
    return 0;
  }
  std::string body, copied;
  auto ok = hd::parse_body(p, in, more, [&](std::string_view d) -> tavrin::base::Result<void> {
    body.append(d);
    copied += chunked ? hd::chunk(d) : std::string(d);
    return {};
  });
  if (!ok) {
    check_reads_back(wire, req, kept, *t, "", false);
    return 0;
  }
  check(p.is_done());
  if (length) check(body.size() == *length);
  if (chunked) copied += "0\r\n\r\n";
  check_reads_back(wire + copied, req, kept, *t, body, true);
  return 0;
}
