#pragma once
// How the router's server frames a request head with Beast, shared with
// its fuzz target so that both meet the same limits and the same refusals.
// Beast includes: for server.cpp and the fuzz target only.
//
// Beast keeps each header field's name and value in fewer than 64 KiB and
// throws std::length_error past that, well below the head limit. A head
// (or a chunked body's trailer) holding such a field is refused like any
// head over the limit (http::error::header_limit), and the exception never
// leaves parse_step.

#include <cstddef>
#include <stdexcept>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tavrin::apiproxy {

// The whole head, request line and fields, at most this many bytes.
inline constexpr std::size_t kRequestHeadLimit = 1u << 20;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A parser as the server uses it: the head limit set, no body limit yet
// (the handler sets one when it reads the body).
inline void prepare_request_parser(RequestParser& parser) {
  parser.header_limit(kRequestHeadLimit);
  parser.body_limit(boost::none);
}

// Runs one parsing step (a read of the head, of the rest of the message,
// or a put of bytes) with an oversized field reported in `ec`; the step's
// value, or a default one then.
template <class Step>
auto parse_step(Step&& step, boost::beast::error_code& ec) -> decltype(step()) {
  try {
    return step();
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::header_limit;
    return decltype(step())();
  }
}

}  // namespace tavrin::apiproxy
