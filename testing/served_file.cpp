/*
 * Builds replies for one in-memory file, with optional faults in how the body is delivered. Each
 * request takes a fault from the queue, settles whether its Range applies, fixes the status and
 * headers, then slices the chosen bytes into timed chunks. The content, ETag and fault queue sit
 * in one mutex-guarded state that copies of the object share.
 */
#include "testing/served_file.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace tavrin::testing {

struct ServedFile::State {
  std::mutex mu;
  std::string data;              // guarded by mu
  std::string etag;              // guarded by mu
  std::deque<FileFault> faults;  // guarded by mu
};

namespace {

// "bytes=N-" or "bytes=N-M"; nullopt for anything else.
std::optional<std::pair<std::size_t, std::optional<std::size_t>>> parse_range(
    const std::string& value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string spec = value.substr(6);
  auto dash = spec.find('-');
  // A suffix range such as "bytes=-5" has its dash at 0 and counts as unparsed, so the caller
  // sends the whole file with 200.
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  try {
    std::size_t start = std::stoull(spec.substr(0, dash));
    std::string last = spec.substr(dash + 1);
    if (last.empty()) return std::make_pair(start, std::optional<std::size_t>());
    return std::make_pair(start, std::optional<std::size_t>(std::stoull(last)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

FileFault FileFault::cut(std::size_t after) {
  FileFault f;
  f.cut_after = after;
  return f;
}

FileFault FileFault::stall(std::size_t after) {
  FileFault f;
  f.stall_after = after;
  return f;
}

FileFault FileFault::paced(std::size_t bytes, std::chrono::milliseconds every,
                           std::optional<std::size_t> stall_after) {
  FileFault f;
  f.pace_bytes = bytes;
  f.pace = every;
  f.stall_after = stall_after;
  return f;
}

ServedFile::ServedFile(std::string data, std::string etag) : state_(std::make_shared<State>()) {
  state_->data = std::move(data);
  state_->etag = std::move(etag);
}

void ServedFile::set_etag(std::string etag) {
  std::lock_guard lock(state_->mu);
  state_->etag = std::move(etag);
}

void ServedFile::push_fault(FileFault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(fault);
}

Reply ServedFile::reply_for(const RecordedRequest& request) {
  // Popping under the lock gives concurrent requests different faults. The fault is taken before
  // Range is examined, so a request answered with 416 uses one up too.
  std::unique_lock lock(state_->mu);
  FileFault fault;
  if (!state_->faults.empty()) {
    fault = state_->faults.front();
    state_->faults.pop_front();
  }
  const std::string& data = state_->data;
  std::string etag = state_->etag;

  Reply reply;
  if (!etag.empty()) reply.headers.emplace_back("ETag", etag);
  std::size_t start = 0;
  std::size_t end = data.size();  // one past the last byte sent
  auto range = request.header("Range");
  auto if_range = request.header("If-Range");
  // If-Range needs a strong match: a weak ETag starts with W/ rather than a quote, so it fails
  // even when both strings are equal.
  bool use_range =
      range && !fault.ignore_range && (!if_range || (etag.starts_with('"') && *if_range == etag));
  if (use_range) {
    auto r = parse_range(*range);
    if (r && r->first >= data.size()) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(data.size()));
      return reply;
    }
    if (r) {
      start = r->first;
      // The requested last byte is inclusive, end is not: "bytes=2-5" of 10 bytes gives end 6,
      // length 4 and "bytes 2-5/10".
      if (r->second) end = std::min(data.size(), *r->second + 1);
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                      std::to_string(end - 1) + "/" +
                                                      std::to_string(data.size()));
    }
  }
  std::size_t length = end - start;
  reply.headers.emplace_back("Content-Length", std::to_string(length));

  std::size_t send = length;
  // Faults shrink only what is sent, after Content-Length is set: cut(3) on a 10-byte body
  // declares 10 and sends 3.
  if (fault.cut_after) send = std::min(send, *fault.cut_after);
  if (fault.stall_after) send = std::min(send, *fault.stall_after);
  // Without pacing the body is a single piece; 10 bytes paced by 4 become pieces of 4, 4 and 2.
  std::size_t piece = fault.pace_bytes > 0 ? fault.pace_bytes : std::max<std::size_t>(send, 1);
  for (std::size_t off = 0; off < send; off += piece) {
    reply.chunks.push_back({data.substr(start + off, std::min(piece, send - off)), fault.pace});
  }
  lock.unlock();
  // The empty chunk carries only a delay. It is added even when stall_after lies beyond the body,
  // so a complete body can be followed by a stall.
  if (fault.stall_after) reply.chunks.push_back({"", std::chrono::hours(1)});
  if (fault.cut_after && send < length) reply.cut = true;
  return reply;
}

Handler ServedFile::handler() {
  // The copied object holds the shared state, so the route outlives this instance and still sees
  // later set_etag() and push_fault() calls.
  return [self = *this](const RecordedRequest& request) mutable { return self.reply_for(request); };
}

}  // namespace tavrin::testing
