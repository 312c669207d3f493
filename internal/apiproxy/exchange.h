#pragma once
// One HTTP exchange as the router's request handling sees it, apart from
// the server that framed it: the request head, a way to read its body, the
// request's context (done once the Agent has gone away) and a writer for
// the answer. The server (server.cpp) provides both over a client socket;
// tests may provide their own.
//
// Both are used by one thread at a time: the connection's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace tavrin::apiproxy {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct BodyRead {
  enum class Status { kOk, kTooLarge, kError };
  Status status = Status::kOk;
  std::string body;
};

struct IncomingRequest {
  std::string method;
  std::string target;  // request target as sent: path, then "?" and the query
  HeaderList headers;  // in arrival order, names as sent
  base::ContextPtr context;
  // The inode of the client's end of the connection (whose descriptor
  // table holds it tells which process sent the request); 0 when unknown.
  std::uint32_t peer_socket = 0;
  // The connection's descriptor, open while the request is served; -1 when
  // there is none. Only for looking at the connection, never to read or
  // write it.
  int peer_fd = -1;
  // Reads the whole body, failing with kTooLarge past `limit` bytes. Called
  // at most once.
  std::function<BodyRead(std::size_t limit)> read_body;

  std::optional<std::string> header(std::string_view name) const;
};

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Status line and headers. With `length`, the body has exactly that many
  // bytes; without, it runs until end(). `flush` sends the head at once
  // rather than with the first piece of body. False once the Agent is gone.
  virtual bool head(int status, const HeaderList& headers, std::optional<std::size_t> length,
                    bool flush) = 0;
  // One piece of body, sent at once. False once the Agent is gone.
  virtual bool body(std::string_view data) = 0;
  // The body is complete.
  virtual bool end() = 0;
  // The body was cut short: the Agent must not take it as complete.
  virtual void abort() = 0;
};

}  // namespace tavrin::apiproxy
