#pragma once
// One file served the way download servers serve it, for downloader tests:
// Content-Length, an ETag when one is set, and a Range request ("bytes=N-"
// or "bytes=N-M") answered with 206 and Content-Range, unless If-Range is
// sent and no longer names the current strong ETag (then 200 and the whole
// file); a range starting past the end gets 416. Faults are queued: each
// request takes the first queued fault, if any.
//
// Threads: every method may be called from any thread; handler() runs on
// the server's connection threads and shares this object's state.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "testing/http_server.h"

namespace tavrin::testing {

struct FileFault {
  // Close the connection after this many body bytes; the declared length
  // stays that of the whole answer.
  std::optional<std::size_t> cut_after;
  // Stop sending after this many body bytes and hold the connection open
  // until the server stops.
  std::optional<std::size_t> stall_after;
  // Send the body `pace_bytes` at a time, waiting `pace` before each piece.
  std::size_t pace_bytes = 0;
  std::chrono::milliseconds pace{0};
  // Answer 200 with the whole file whatever Range asks.
  bool ignore_range = false;

  static FileFault cut(std::size_t after);
  static FileFault stall(std::size_t after);
  // `bytes` every `every`; with `stall_after` set, stopping there.
  static FileFault paced(std::size_t bytes, std::chrono::milliseconds every,
                         std::optional<std::size_t> stall_after = std::nullopt);
};

class ServedFile {
 public:
  // `etag` is sent as it is: "\"v1\"" (strong), "W/\"v1\"" (weak), or empty
  // for no ETag header.
  ServedFile(std::string data, std::string etag);

  void set_etag(std::string etag);
  void push_fault(FileFault fault);

  // The answer to one request, taking the next queued fault.
  Reply reply_for(const RecordedRequest& request);
  // A route handler calling reply_for() on this file.
  Handler handler();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::testing
