#pragma once
// Clients of the daemon's endpoint. Each call opens one connection, sends
// one Request (always as protocol version 17, whatever the caller set) and
// reads the answer. Thread-safe: calls share nothing.

#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/taskdaemon/protocol.h"

namespace tavrin::taskdaemon {

// One request, one answer. The context bounds the connect and, when it has
// a deadline, every read and write. On `ok` false the error's text is
// exactly the answer's `error` (empty when it has none); `answer`, when
// given, receives every Response that was read, also on `ok` false.
// Other errors: the connect error, "read unix ...: i/o timeout", the decode
// error of the answer, "answer larger than N bytes" (N: max_answer).
Result<Response> Call(const base::ContextPtr& ctx, const std::string& endpoint, Request request,
                      Response* answer = nullptr, std::size_t max_answer = kMaxAnswerBytes);

// Call, giving the answer as encode_response writes it. A session list that
// already came in that form is passed on as it came, without decoding it.
Result<std::string> CallEncoded(const base::ContextPtr& ctx, const std::string& endpoint,
                                Request request, std::size_t max_answer = kMaxAnswerBytes);

// Sends the request, reads the header line, and on `ok` true copies every
// byte that follows (also those already read behind the header) to
// `out_fd` until the daemon closes. The context's end closes the connection
// and is the error. No deadline is set on the connection.
Result<void> Stream(const base::ContextPtr& ctx, const std::string& endpoint, int out_fd,
                    Request request);

// As Stream, and also copies `in_fd` to the daemon, until either direction
// ends. `input_first` (when given) tells whether the copy from in_fd ended
// first; it is false after a header failure or the end of the context. An
// end of input or the close of the connection reads as no error. The
// context's deadline, when set, applies until the header has been read.
Result<void> Bridge(const base::ContextPtr& ctx, const std::string& endpoint, int in_fd, int out_fd,
                    Request request, bool* input_first = nullptr);

}  // namespace tavrin::taskdaemon
