#pragma once
// How the install proxy reads what its clients and tunnels send, apart from
// the sockets, so that the fuzz target takes the very same steps: a message
// head (then its body) fed to Beast's parser from whatever delivers bytes,
// the local credential check, and a plain request's target and the head it
// is sent upstream with. Shared by proxy.cpp and fuzz/; pure functions
// apart from the byte source a caller hands in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/errors.h"

namespace tavrin::installproxy::head {

namespace http = boost::beast::http;

inline constexpr std::size_t kHeaderLimit = 1u << 20;
// The error of a head over kHeaderLimit, or with one field longer than the
// parser holds (64 KiB).
inline constexpr std::string_view kHeadTooLarge = "request header fields too large";
inline constexpr std::size_t kCopyBuffer = 64u << 10;

using Request = http::request<http::buffer_body>;
using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

// Appends more bytes to `in`; false at the end of the stream.
using ReadMore = std::function<base::Result<bool>(std::string& in)>;
using BodySink = std::function<base::Result<void>(std::string_view piece)>;

// The proxy's limits on a parser: heads up to kHeaderLimit, bodies of any
// size (they are streamed, never held).
template <class Parser>
void set_limits(Parser& p) {
  p.header_limit(kHeaderLimit);
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
}

// Feeds the parser from `in`, then from `more`, until its head is complete;
// bytes behind the head stay in `in`. True with the head; false when the
// stream ended before a single byte (an empty connection, which is no
// error); an error for anything malformed, too large or cut short.
template <class Parser>
base::Result<bool> parse_head(Parser& p, std::string& in, const ReadMore& more) {
  while (!p.is_header_done()) {
    boost::system::error_code ec;
    std::size_t n = 0;
    try {
      n = in.empty() ? 0 : p.put(boost::asio::buffer(in), ec);
    } catch (const std::length_error&) {
      // Beast keeps each field's size in 16 bits.
      return base::error(std::string(kHeadTooLarge));
    }
    in.erase(0, n);
    if (ec == http::error::header_limit) return base::error(std::string(kHeadTooLarge));
    if (ec && ec != http::error::need_more) return base::error(ec.message());
    if (p.is_header_done()) break;
    auto r = more(in);
    if (!r) return base::error(r.error());
    if (!*r) {
      if (!p.got_some() && in.empty()) return false;
      p.put_eof(ec);
      return base::error(ec ? ec.message() : "unexpected EOF");
    }
  }
  return true;
}

// Feeds the parser until its body is complete, handing each piece of the
// body to `sink`. REQUIRES: the head is complete.
template <class Parser>
base::Result<void> parse_body(Parser& p, std::string& in, const ReadMore& more,
                              const BodySink& sink) {
  std::vector<char> piece(kCopyBuffer);
  // Beast asserts that a last chunk ("0" CRLF, trailers, CRLF) it had to
  // wait for comes back with at least five bytes, as if the CRLF ending a
  // chunk before it came first; a body whose only chunk is the last one,
  // cut byte by byte, gives it four. Five bytes of that chunk always come,
  // so such bytes wait for five.
  constexpr std::size_t kLastChunkResume = 5;
  bool waited = false;
  while (!p.is_done()) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    boost::system::error_code ec;
    bool need_more = in.empty() || (waited && p.chunked() && in.size() < kLastChunkResume &&
                                    in.front() == '0');
    if (!need_more) {
      std::size_t n = p.put(boost::asio::buffer(in), ec);
      in.erase(0, n);
      waited = false;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::need_more) {
        ec = {};
        need_more = true;
        waited = true;
      }
      if (ec) return base::error(ec.message());
    }
    std::size_t produced = piece.size() - p.get().body().size;
    if (produced > 0) {
      if (auto r = sink(std::string_view(piece.data(), produced)); !r) return r;
    }
    if (p.is_done() || !need_more) continue;
    auto r = more(in);
    if (!r) return base::error(r.error());
    if (!*r) {
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      p.put_eof(ec);
      if (ec) return base::error(ec.message());
      std::size_t last = piece.size() - p.get().body().size;
      if (last > 0) {
        if (auto s = sink(std::string_view(piece.data(), last)); !s) return s;
      }
      if (!p.is_done()) return base::error("unexpected EOF");
    }
  }
  return {};
}

// Whether the request carries Proxy-Authorization: Basic with exactly
// `user_pass` ("user:secret"), compared in constant time.
bool authorized(const Request& req, std::string_view user_pass);

// A plain request's absolute http:// target split for the upstream
// request: the authority without user information, and the origin-form
// path and query (fragment dropped, "/" when empty).
struct PlainTarget {
  std::string hostport;
  std::string path;
};
// nullopt when the target is not an absolute URL with the scheme http (any
// letter case).
std::optional<PlainTarget> plain_target(std::string_view target);

// The head sent into the tunnel for a plain request: origin form, the
// target's Host, the client's fields without the hop-by-hop and proxy ones,
// the body's framing (chunked, or the length when one was given) and
// "Connection: close".
std::string upstream_head(const RequestParser& p, const PlainTarget& target);

// Whether a response head is an interim answer (1xx other than 101), after
// which the final answer follows.
bool is_interim(int status);

// One piece of a chunked body.
std::string chunk(std::string_view data);

}  // namespace tavrin::installproxy::head
