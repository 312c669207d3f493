/*
 * Fetches one URL into a destination file, resuming an earlier partial body where the server's
 * ETag shows it still belongs to the same content. Fetch fills in defaults, takes a lock beside
 * the destination and hands over to Download, whose run loops over attempts: pick a resume offset,
 * transfer, then check and rename. Within a transfer the HTTP client calls back with the headers
 * and then the pieces of the body, and both callbacks record what they learn in one TransferState,
 * from which the attempt's result is decided. A Watchdog thread reads the byte counter meanwhile
 * and cancels a transfer that is too slow. The partial file and its JSON checkpoint outlive a
 * failed attempt, so a later attempt or a later process can continue from them.
 */
#include "internal/download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/httpclient/url.h"

namespace tavrin::download {

namespace {

using base::ContextPtr;
using base::Error;
using Clock = std::chrono::steady_clock;
namespace json = base::json;

// Upper bound passed when reading the checkpoint back, 1 MiB.
constexpr std::size_t kCheckpointLimit = 1u << 20;
constexpr std::size_t kHashBlock = 1u << 20;
// Fewer, larger reads and file writes for large bodies.
constexpr std::size_t kReceiveBuffer = 256u << 10;
// Grows with the attempt number: 250 ms before the second attempt, 500 ms before the third.
constexpr auto kRetryStep = std::chrono::milliseconds(250);

// The checkpoint file's record; member names are its keys.
struct Checkpoint {
  // Compared with Download::identity_ before resuming, so bytes fetched for another source are not
  // continued.
  std::string Identity;
  // Empty when the answer had no strong ETag; such a partial file is not resumed.
  std::string ETag;
  // Length of the whole file, not of the rest still to come; -1 when the server did not declare
  // it, which also rules out resuming.
  std::int64_t Total = 0;
  static constexpr std::string_view kGoName = "checkpoint";
  static constexpr std::string_view kGoType = "download.checkpoint";
  static constexpr auto go_fields() {
    return std::tuple{json::field("Identity", &Checkpoint::Identity),
                      json::field("ETag", &Checkpoint::ETag),
                      json::field("Total", &Checkpoint::Total)};
  }
};

// A checkpoint that does not read is no checkpoint: the download starts over.
Checkpoint read_checkpoint(const std::string& path) {
  auto text = base::read_file_if_exists(path, kCheckpointLimit);
  // A read error and a missing file are treated alike; the empty Identity then fails the match in
  // resume_offset.
  if (!text || !*text) return {};
  auto cp = json::decode_record<Checkpoint>(**text);
  return cp ? std::move(*cp) : Checkpoint{};
}

base::Result<void> write_checkpoint(const std::string& path, const Checkpoint& cp) {
  return base::write_file_atomic(path, json::marshal(json::to_value(cp)), 0600);
}

// Takes either letter case, since finish compares digests without regard to case.
bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<std::int64_t> parse_decimal(std::string_view s) {
  // Eighteen digits are at most 999999999999999999, which fits in 64 signed bits, so the loop
  // below cannot overflow. Signs and spaces are refused by the digit test.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Both ends are inclusive, as in the header: "bytes 400-999/1000" gives start 400, end 999, total
// 1000, a body of 600 bytes.
struct ContentRange {
  std::int64_t start = 0, end = 0, total = 0;
};

// "bytes start-end/total", all decimal, 0 <= start <= end < total; an
// unknown total ("*") does not parse.
std::optional<ContentRange> parseRange(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  auto dash = text.find('-');
  auto slash = text.find('/');
  // With the slash before the dash, the unsigned length slash - dash - 1 below would wrap.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto start = parse_decimal(text.substr(0, dash));
  auto end = parse_decimal(text.substr(dash + 1, slash - dash - 1));
  auto total = parse_decimal(text.substr(slash + 1));
  if (!start || !end || !total) return std::nullopt;
  if (!(*start <= *end && *end < *total)) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

// The answer's declared body length, -1 when unknown.
std::int64_t content_length(const httpclient::HeaderList& headers) {
  auto te = httpclient::find_header(headers, "Transfer-Encoding");
  // Under a transfer coding such as chunked, Content-Length does not give the body's length, so it
  // is not consulted.
  if (te && !base::equal_fold_ascii(base::trim_space(*te), "identity")) return -1;
  auto cl = httpclient::find_header(headers, "Content-Length");
  if (!cl) return -1;
  return parse_decimal(base::trim_space(*cl)).value_or(-1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Cuts a transfer that stalls or stays below the lowest speed: it ticks
// beside the body copy, reads the shared byte counter and cancels the
// transfer's context when a rule is broken.
class Watchdog {
 public:
  struct Rules {
    std::int64_t low_speed_bytes;  // 0: off
    // Span over which the average speed is judged; it also sets the tick and how often progress is
    // logged.
    Clock::duration window;
    // Longest time without a new byte.
    Clock::duration stall;
  };

  // Keeps references to the counter and the logger, so both must outlive this object. The thread
  // starts in the body, once the members it reads are initialized.
  Watchdog(Rules rules, const std::atomic<std::int64_t>& received, ContextPtr transfer,
           const base::Logger& logger, std::int64_t offset, std::int64_t length)
      : rules_(rules),
        received_(received),
        transfer_(std::move(transfer)),
        logger_(logger),
        offset_(offset),
        length_(length) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() { stop(); }

  // Setting the flag under the mutex keeps the wake-up from falling between the thread's check of
  // it and its wait. A second call finds nothing to join, which lets the destructor follow an
  // explicit stop.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Final once stop has returned, because the thread has been joined by then.
  bool fired() const { return fired_.load(); }

 private:
  void run() {
    // Four looks per window, within 1 ms and 1 s: a 200 ms window ticks every 50 ms, a 30 s window
    // every second.
    auto tick = std::clamp<Clock::duration>(rules_.window / 4, std::chrono::milliseconds(1),
                                            std::chrono::seconds(1));
    auto start = Clock::now();
    auto last_progress = start;
    auto window_start = start;
    std::int64_t window_count = 0;
    std::int64_t largest = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      if (cv_.wait_for(lock, tick, [&] { return stopping_; })) return;
      // The transfer ended for another reason, such as the budget running out; leaving fired_
      // unset lets outcome report that reason.
      if (transfer_->done()) return;
      auto t = Clock::now();
      std::int64_t count = received_.load();
      if (count > largest) {
        largest = count;
        last_progress = t;
      }
      bool stalled = t - last_progress >= rules_.stall;
      bool window_over = t - window_start >= rules_.window;
      // Judged once a full window has passed: with a limit of 1000 bytes per second, 8000 bytes in
      // a 10 s window make 800 and cut the transfer.
      bool slow = rules_.low_speed_bytes > 0 && window_over &&
                  static_cast<double>(count - window_count) / seconds(t - window_start) <
                      static_cast<double>(rules_.low_speed_bytes);
      if (stalled || slow) {
        // The flag tells a cut made here from a cancellation by the caller, since both reach the
        // request through the context.
        fired_.store(true);
        transfer_->cancel();
        return;
      }
      // The logged byte count includes the resumed part, while the rate is this transfer's average
      // since its start. Resetting the window afterwards means an early burst cannot hide a later
      // slow stretch.
      if (window_over) {
        double elapsed = seconds(t - start);
        logger_.info(
            "download progress",
            {{"bytes", offset_ + count},
             {"totalBytes", length_},
             {"bytesPerSecond",
              static_cast<std::int64_t>(elapsed > 0 ? static_cast<double>(count) / elapsed : 0)}});
        window_start = t;
        window_count = count;
      }
    }
  }

  Rules rules_;
  const std::atomic<std::int64_t>& received_;
  ContextPtr transfer_;
  const base::Logger& logger_;
  std::int64_t offset_;
  std::int64_t length_;
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// One failed transfer: its error and whether another attempt may help.
struct Failure {
  Error error;
  bool retry = false;
};

Failure final_failure(Error e) { return {std::move(e), false}; }
Failure retry_failure(Error e) { return {std::move(e), true}; }

// Timeouts, rate limiting and server errors may pass, so 408, 429 and 500 upwards are retried; a
// 404, for example, ends the download at once.
Failure status_failure(int status) {
  Error e("download HTTP " + std::to_string(status));
  return status == 408 || status == 429 || status >= 500 ? retry_failure(e) : final_failure(e);
}

// What one transfer learns while its answer comes in, shared by the
// request's callbacks and read when it ends.
struct TransferState {
  TransferState(ContextPtr transfer, std::int64_t from, Watchdog::Rules watch)
      : ctx(std::move(transfer)), offset(from), rules(watch) {}

  // Child of the overall budget: the watchdog cancels this one and leaves the budget usable for
  // the next attempt.
  ContextPtr ctx;
  std::int64_t offset;  // where the body starts in the file
  Watchdog::Rules rules;
  // Kept here so that outcome can return the redirect policy's own error in place of a general
  // connection error.
  std::optional<Error> refused_redirect;
  std::optional<Failure> failed;  // decided from the answer's headers
  bool accepted = false;          // a 200/206 answer whose body is being copied
  // Length of the whole file once accept has run, also for a 206; -1 when unknown.
  std::int64_t length = -1;
  std::int64_t limit = 0;  // most bytes read from the body
  std::int64_t copied = 0;
  // The same number as copied, made atomic because the watchdog's thread reads it.
  std::atomic<std::int64_t> received{0};
  std::optional<Error> write_error;
  bool over_limit = false;
  base::UniqueFd file;
  // Set once an answer is accepted. As the last member it is destroyed first, which joins its
  // thread before the counter it reads goes away.
  std::optional<Watchdog> watchdog;
};

// State of one Fetch call, which holds the destination's lock while this runs; without it two
// downloads could write the same side files.
class Download {
 public:
  Download(Options o, std::string identity)
      : o_(std::move(o)),
        identity_(std::move(identity)),
        partial_(o_.Destination + ".download"),
        checkpoint_path_(o_.Destination + ".download.json") {}

  base::Result<void> run(const ContextPtr& budget);

 private:
  // The resume offset for the next transfer; sets cp_.
  std::int64_t resume_offset();
  // An empty result means success: the whole body is in the partial file, synced and closed.
  std::optional<Failure> transfer(const ContextPtr& budget, std::int64_t offset,
                                  std::int64_t low_speed_bytes);
  // The GET of one transfer with the caller's headers and ours; nullopt
  // when a header of the caller's cannot go out.
  std::optional<httpclient::Request> request_for(const ContextPtr& ctx, std::int64_t offset) const;
  // The answer's headers: opens the partial file for its body, or refuses.
  base::Result<void> accept(TransferState& s, int status, const httpclient::HeaderList& headers);
  // A piece of the body into the partial file, up to the size limit.
  base::Result<void> copy(TransferState& s, std::string_view data);
  // The transfer's failure, if any, once the request has ended.
  std::optional<Failure> outcome(TransferState& s, const ContextPtr& budget,
                                 const base::Result<httpclient::Response>& answer, bool fired);
  base::Result<void> finish(int attempt);
  void remove_side_files() {
    ::unlink(partial_.c_str());
    ::unlink(checkpoint_path_.c_str());
  }

  // Must stay the first member: the constructor builds the paths below from o_ after moving the
  // argument into it.
  Options o_;
  std::string identity_;  // lower-case hex SHA-256 of the identity
  std::string partial_;
  std::string checkpoint_path_;
  Checkpoint cp_;
};

std::int64_t Download::resume_offset() {
  cp_ = read_checkpoint(checkpoint_path_);
  struct stat st {};
  bool partial = ::stat(partial_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // All of these must hold to resume: 400 bytes on disk with a Total of 1000 continue at 400. A
  // partial file already at Total starts over, since a range from there would ask for bytes past
  // the end.
  if (partial && st.st_size <= o_.MaxBytes && cp_.Identity == identity_ && !cp_.ETag.empty() &&
      st.st_size < cp_.Total) {
    return st.st_size;
  }
  remove_side_files();
  // ETag and Total stay blank until accept has seen an answer and saves the record.
  cp_ = Checkpoint{identity_, "", 0};
  return 0;
}

std::optional<Failure> Download::transfer(const ContextPtr& budget, std::int64_t offset,
                                          std::int64_t low_speed_bytes) {
  ContextPtr ctx = base::Context::with_cancel(budget);
  auto req = request_for(ctx, offset);
  if (!req) return final_failure(Error(kErrBadRequest));
  TransferState s(ctx, offset,
                  Watchdog::Rules{low_speed_bytes,
                                  std::chrono::duration_cast<Clock::duration>(o_.LowSpeedWindow),
                                  std::chrono::duration_cast<Clock::duration>(o_.StallTimeout)});

  // The client's own redirect policy decides; a refusal is told as it is.
  if (o_.Client.on_redirect) {
    // The policy is copied into the wrapper, while s is captured by reference; it lives on this
    // frame until after perform has returned.
    req->on_redirect = [&, inner = o_.Client.on_redirect](const httpclient::Url& next,
                                                          int followed) -> base::Result<void> {
      auto allowed = inner(next, followed);
      if (!allowed) s.refused_redirect = allowed.error();
      return allowed;
    };
  }
  req->on_headers = [&](int status, const httpclient::HeaderList& headers) {
    return accept(s, status, headers);
  };
  req->on_body = [&](std::string_view data) { return copy(s, data); };

  auto answer = httpclient::perform(*req);
  bool fired = false;
  if (s.watchdog) {
    // Join the thread before reading the flag, so a cut cannot come in after the outcome has been
    // decided.
    s.watchdog->stop();
    fired = s.watchdog->fired();
  }
  return outcome(s, budget, answer, fired);
}

std::optional<httpclient::Request> Download::request_for(const ContextPtr& ctx,
                                                         std::int64_t offset) const {
  auto url = httpclient::parse_url(o_.URL);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;

  // Starting from the caller's client keeps its other settings; what defines this request is
  // overwritten below.
  httpclient::Request req = o_.Client;
  req.method = "GET";
  req.url = o_.URL;
  req.body.clear();
  req.context = ctx;
  // The size limit is kept by copy, which sees each piece, so the client's own body limit is
  // lifted.
  req.max_body = std::numeric_limits<std::size_t>::max();
  req.truncate_body = false;
  req.receive_buffer = kReceiveBuffer;
  req.headers.clear();
  for (const auto& [name, value] : o_.Headers) {
    // A line break in a value could end the header early and begin another. The explicit length of
    // 3 is needed for the search set to include the NUL.
    if (!httpclient::is_token(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    bool ours = false;
    // The caller's versions of these are dropped without an error; a second Range or encoding
    // would contradict the offset handling.
    for (std::string_view own : {"Accept-Encoding", "Connection", "Range", "If-Range"}) {
      ours = ours || base::equal_fold_ascii(name, own);
    }
    if (!ours) req.headers.emplace_back(name, value);
  }
  // Offsets, lengths and the digest all count the file's plain bytes, so a compressed answer would
  // be of no use.
  req.headers.emplace_back("Accept-Encoding", "identity");
  req.headers.emplace_back("Connection", "close");
  if (offset > 0) {
    req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    // If the content has changed, the server answers 200 with the whole file and not 206 with a
    // tail that does not fit the bytes on disk. resume_offset gives a nonzero offset only with a
    // nonempty ETag.
    req.headers.emplace_back("If-Range", cp_.ETag);
  }
  return req;
}

base::Result<void> Download::accept(TransferState& s, int status,
                                    const httpclient::HeaderList& headers) {
  // Stores the failure with its retry flag for outcome, and returns the error to the client to end
  // the request.
  auto refuse = [&](Failure f) -> base::Result<void> {
    Error e = f.error;
    s.failed = std::move(f);
    return base::error(std::move(e));
  };
  if (status == 416) {
    // The server cannot serve the range, so the side files go and the next attempt asks for the
    // whole file.
    remove_side_files();
    return refuse(retry_failure(Error(kErrRangeGone)));
  }
  if (status != 200 && status != 206) return refuse(status_failure(status));

  auto encoding = httpclient::find_header(headers, "Content-Encoding");
  if (encoding && !encoding->empty() && !base::equal_fold_ascii(*encoding, "identity")) {
    return refuse(final_failure(Error(kErrCompressed)));
  }
  s.length = content_length(headers);
  std::string etag = httpclient::find_header(headers, "ETag").value_or("");
  // A weak tag starts with W/ and does not promise identical bytes, so it is dropped and If-Range
  // is not built from it.
  if (!etag.starts_with('"')) etag.clear();
  if (status == 206) {
    auto range = parseRange(httpclient::find_header(headers, "Content-Range").value_or(""));
    // The part must begin at our offset and run to the end of the file. From offset 400, "bytes
    // 400-999/1000" passes with a body length of 600 or none declared, provided the ETag and total
    // match the checkpoint.
    bool ok =
        range && range->start == s.offset && range->total == range->end + 1 &&
        (s.length < 0 || s.length == range->end - range->start + 1) &&
        (s.offset == 0 || (!cp_.ETag.empty() && cp_.ETag == etag && cp_.Total == range->total));
    if (!ok) {
      remove_side_files();
      return refuse(retry_failure(Error(kErrRangeMismatch)));
    }
    s.length = range->total;
  } else {
    // A 200 carries the file from its first byte, even if a range was asked for; offset 0 makes
    // the open below truncate the old bytes.
    s.offset = 0;
  }
  // An unknown length of -1 passes here and is held to the limit in copy.
  if (s.length > o_.MaxBytes || s.offset > o_.MaxBytes) {
    return refuse(final_failure(Error(kErrTooLarge)));
  }
  int flags = O_WRONLY | O_CREAT | (s.offset == 0 ? O_TRUNC : O_APPEND);
  auto opened = base::open_file(partial_, flags, 0600);
  if (!opened) return refuse(final_failure(opened.error()));
  s.file = std::move(*opened);
  // Saved before the body arrives, so an interrupted copy can be resumed, but after the file was
  // truncated: in the other order, a process killed in between could leave a new ETag beside old
  // bytes.
  cp_.ETag = etag;
  cp_.Total = s.length;
  if (auto w = write_checkpoint(checkpoint_path_, cp_); !w) {
    return refuse(final_failure(w.error()));
  }
  // One byte more than allowed, so that going over can be told from filling the limit exactly:
  // with MaxBytes 1000 and offset 400 this is 601, and copying the 601st byte proves the file too
  // large.
  s.limit = o_.MaxBytes - s.offset + 1;
  s.accepted = true;
  // The speed and stall clocks start here, so waiting for the headers does not count against them.
  s.watchdog.emplace(s.rules, s.received, s.ctx, o_.Logger, s.offset, s.length);
  return {};
}

base::Result<void> Download::copy(TransferState& s, std::string_view data) {
  // Stays above zero, because reaching the limit returns an error that ends the body.
  auto room = static_cast<std::size_t>(s.limit - s.copied);
  std::string_view part = data.substr(0, std::min(room, data.size()));
  if (auto w = base::write_all(s.file.get(), part); !w) {
    s.write_error = base::wrap(w.error(), "write " + partial_);
    return base::error(*s.write_error);
  }
  s.copied += static_cast<std::int64_t>(part.size());
  // Published after the write, so the watchdog measures bytes stored, not merely received.
  s.received.store(s.copied);
  if (s.copied >= s.limit) {
    s.over_limit = true;
    return base::error(kErrTooLarge);
  }
  return {};
}

std::optional<Failure> Download::outcome(TransferState& s, const ContextPtr& budget,
                                         const base::Result<httpclient::Response>& answer,
                                         bool fired) {
  // The order of these tests matters: one cause can also make the request itself fail, so the
  // specific reasons recorded along the way come before the client's answer.
  if (s.failed) return s.failed;
  if (!s.accepted) {
    if (budget->done()) return final_failure(budget->err());
    if (s.refused_redirect) return retry_failure(*s.refused_redirect);
    return retry_failure(Error(kErrConnection));
  }
  // Tested ahead of the answer, which the watchdog's cancel may have turned into a plain
  // cancellation error. It is retryable, and the partial file stays for the next attempt.
  if (fired) return retry_failure(Error(kErrStalled));
  if (budget->done()) return final_failure(budget->err());
  // A local write error is not retried, as another transfer would write to the same place.
  if (s.write_error) return final_failure(*s.write_error);
  if (s.over_limit) {
    s.file.reset();
    remove_side_files();
    return final_failure(Error(kErrTooLarge));
  }
  if (!answer) return retry_failure(answer.error());

  // Now the end of the file, to compare with the whole length: 400 resumed plus 600 copied must
  // equal 1000. A short body is retried and can resume; with an unknown length the check is
  // skipped.
  s.offset += s.copied;
  if (s.length >= 0 && s.length != s.offset) return retry_failure(Error(kErrUnexpectedEof));
  if (s.offset == 0) return final_failure(Error(kErrEmpty));
  // The data is synced before finish renames the file, so the final name is not given to content
  // that has yet to reach the disk.
  if (::fsync(s.file.get()) != 0) return final_failure(base::errno_error("sync " + partial_));
  // release gives up ownership first, so the descriptor is not closed a second time and the result
  // of close can be checked.
  if (::close(s.file.release()) != 0) {
    return final_failure(base::errno_error("close " + partial_));
  }
  return std::nullopt;
}

base::Result<void> Download::finish(int attempt) {
  if (!o_.SHA256.empty()) {
    // The digest is taken from the file on disk, not during the copy, because a resumed transfer
    // sees only the tail.
    auto fd = base::open_file(partial_, O_RDONLY);
    if (!fd) return base::error(fd.error());
    base::Sha256Hasher hasher;
    std::string block(kHashBlock, '\0');
    for (;;) {
      ssize_t n = ::read(fd->get(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::error(base::errno_error("read " + partial_));
      if (n == 0) break;
      hasher.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    auto digest = hasher.finish();
    if (!base::equal_fold_ascii(base::hex_encode(std::span<const std::uint8_t>(digest)),
                                o_.SHA256)) {
      // Resuming could not repair wrong bytes, so both files go; run returns this error without
      // another attempt.
      remove_side_files();
      return base::error(kErrMismatch);
    }
  }
  // Both names are in the same directory, so the rename replaces an existing destination in one
  // step and readers do not see a half-written file.
  if (::rename(partial_.c_str(), o_.Destination.c_str()) != 0) {
    return base::error(base::wrap(base::errno_error("rename " + partial_ + " " + o_.Destination),
                                  "activate download"));
  }
  ::unlink(checkpoint_path_.c_str());
  o_.Logger.info("download completed", {{"attempt", attempt}});
  return {};
}

base::Result<void> Download::run(const ContextPtr& budget) {
  Error last;
  for (int attempt = 1; attempt <= o_.Attempts; ++attempt) {
    if (budget->done()) return base::error(budget->err());
    // True when the budget ends during the pause.
    if (attempt > 1 && budget->wait_for((attempt - 1) * kRetryStep)) {
      return base::error(budget->err());
    }
    // Worked out from the disk anew each time, so it counts what the previous attempt managed to
    // write.
    std::int64_t offset = resume_offset();
    o_.Logger.info("download attempt",
                   {{"attempt", attempt}, {"maxAttempts", o_.Attempts}, {"resumeBytes", offset}});
    bool last_attempt = attempt == o_.Attempts;
    // The last attempt runs without the low-speed rule, as a slow download is better than none;
    // the stall rule still applies.
    auto failed = transfer(budget, offset, last_attempt ? 0 : o_.LowSpeedBytes);
    if (!failed) return finish(attempt);
    if (budget->done()) return base::error(budget->err());
    if (!failed->retry) return base::error(failed->error);
    // The log gets one of three fixed phrases; the full error, which may carry paths or other
    // details, goes to the caller only.
    std::string safe = "transfer failed";
    if (failed->error.message() == kErrStalled) {
      safe = kErrStalled;
    } else if (failed->error.is(base::ErrorKind::kCancelled)) {
      safe = "cancelled";
    }
    o_.Logger.warn("download attempt failed",
                   {{"attempt", attempt}, {"willRetry", !last_attempt}, {"error", safe}});
    last = failed->error;
  }
  return base::error(
      base::wrap(last, "download failed after " + std::to_string(o_.Attempts) + " attempts"));
}

}  // namespace

httpclient::Request Options::default_client() {
  httpclient::Request r;
  r.max_redirects = 10;
  return r;
}

base::Result<void> Fetch(const ContextPtr& ctx, Options o) {
  if (o.URL.empty() || o.Destination.empty()) return base::error(kErrMissing);
  // Zero or a negative value selects the default for each of these settings. The loop in run
  // relies on Attempts being at least 1.
  if (o.MaxBytes <= 0) o.MaxBytes = kDefaultMaxBytes;
  if (o.Timeout.count() <= 0) o.Timeout = kDefaultTimeout;
  if (o.Attempts <= 0) o.Attempts = kDefaultAttempts;
  if (o.LowSpeedBytes <= 0) o.LowSpeedBytes = kDefaultLowSpeedBytes;
  if (o.LowSpeedWindow.count() <= 0) o.LowSpeedWindow = kDefaultLowSpeedWindow;
  if (o.StallTimeout.count() <= 0) o.StallTimeout = kDefaultStallTimeout;

  // A caller whose URL varies can pass a stable Identity and still resume. Hashing keeps the URL
  // itself out of the checkpoint file.
  std::string identity = base::sha256_hex(o.Identity.empty() ? o.URL : o.Identity);
  if (!o.SHA256.empty() && !is_hex_digest(o.SHA256)) return base::error(kErrBadDigest);

  if (auto made = base::make_dirs(base::clean_path(base::parent_dir(o.Destination)), 0700); !made) {
    return made;
  }
  std::string lock_path = o.Destination + ".download.lock";
  // Held until this function returns, across all attempts and the final rename. An error and a
  // lock held elsewhere come back differently, but both are reported as kErrBusy.
  auto lock = base::FileLock::try_acquire(lock_path, 0600);
  if (!lock) return base::error(base::wrap(lock.error(), kErrBusy));
  if (!*lock) {
    return base::error(base::wrap(base::errno_error("lock " + lock_path, EWOULDBLOCK), kErrBusy));
  }

  // One timeout spans all attempts and the pauses between them, not each transfer separately. A
  // null context counts as one without a caller's cancellation.
  ContextPtr budget =
      base::Context::with_timeout(ctx ? ctx : base::Context::background(), o.Timeout);
  Download download(std::move(o), std::move(identity));
  return download.run(budget);
}

}  // namespace tavrin::download
