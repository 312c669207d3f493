#pragma once
// The resumable, verified file downloader. Fetch() brings one file over
// HTTP(S) to a destination path within a time budget and a size limit:
// a broken transfer resumes where it stopped when the server proves (by the
// same strong ETag) that the file has not changed; a stalled or too slow
// transfer is cut and retried; with an expected SHA-256 the file is checked
// before it takes its final name, so the destination only ever holds a
// complete (and, when asked, verified) file.
//
// Beside the destination D it keeps:
//   D.download       the partial data, renamed to D when complete;
//   D.download.json  the checkpoint {"Identity","ETag","Total"} (0600);
//   D.download.lock  the lock file (0600, never removed), flocked while a
//                    download of D runs, so one Fetch per destination runs
//                    at a time across processes.
// The partial and checkpoint files survive failures that a later call can
// resume from, and are removed after success, a digest mismatch, a range
// or identity mismatch, a 416 answer and the size limit.
//
// Logs carry only fixed texts and counts, never the URL, a header or a
// failure's text.
//
// Threads: Fetch blocks its caller; it runs one watchdog thread per
// transfer. Calls for different destinations may run at once.

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/httpclient/client.h"

namespace tavrin::download {

// Failure texts that callers and tests check.
inline constexpr const char* kErrMissing = "download URL and destination are required";
inline constexpr const char* kErrBadDigest = "invalid expected SHA256";
inline constexpr const char* kErrBusy = "download destination is busy";
inline constexpr const char* kErrConnection = "download connection failed";
inline constexpr const char* kErrRangeMismatch = "download range or file identity mismatch";
inline constexpr const char* kErrRangeGone = "saved range no longer available";
inline constexpr const char* kErrStalled = "download stalled or remained below minimum throughput";
inline constexpr const char* kErrCompressed = "unexpected compressed download";
inline constexpr const char* kErrTooLarge = "download exceeds configured size limit";
inline constexpr const char* kErrEmpty = "empty download";
inline constexpr const char* kErrBadRequest = "invalid download request";
inline constexpr const char* kErrMismatch = "download SHA256 mismatch";
inline constexpr const char* kErrUnexpectedEof = "unexpected EOF";

// The request. A numeric field of zero or below takes its default.
struct Options {
  std::string URL;
  std::string Destination;
  // Expected digest: 64 hexadecimal digits, either letter case; empty for
  // none.
  std::string SHA256;
  // What every request starts from: its proxy, redirect policy
  // (max_redirects, on_redirect), time limits, connection reuse and CA file
  // are the caller's. Its method, URL, headers, body handling and context
  // are set by the downloader. The default follows up to 10 redirects.
  httpclient::Request Client = default_client();
  // Sent with every request, in order. Accept-Encoding, Connection, Range
  // and If-Range are the downloader's own and replace any given here.
  httpclient::HeaderList Headers;
  // What makes two downloads the same one for resuming; the URL when empty.
  std::string Identity;
  std::int64_t MaxBytes = 0;                   // 2 GiB
  std::chrono::nanoseconds Timeout{0};         // 15 min, retries and waits included
  int Attempts = 0;                            // 3
  std::int64_t LowSpeedBytes = 0;              // 128 KiB per second
  std::chrono::nanoseconds LowSpeedWindow{0};  // 20 s
  std::chrono::nanoseconds StallTimeout{0};    // 20 s
  base::Logger Logger;                         // discards everything

  static httpclient::Request default_client();
};

inline constexpr std::int64_t kDefaultMaxBytes = std::int64_t{2} << 30;
inline constexpr std::chrono::minutes kDefaultTimeout{15};
inline constexpr int kDefaultAttempts = 3;
inline constexpr std::int64_t kDefaultLowSpeedBytes = 128 * 1024;
inline constexpr std::chrono::seconds kDefaultLowSpeedWindow{20};
inline constexpr std::chrono::seconds kDefaultStallTimeout{20};

// Downloads options.URL to options.Destination. Success: the destination
// holds the complete file (verified when a digest was given) and the
// partial and checkpoint files are gone.
//
// Errors, as texts (see the constants above):
//   before any attempt: kErrMissing, kErrBadDigest, a failure creating the
//   destination's directory, kErrBusy + ": " + the lock's cause;
//   final failures of a transfer, as they are: "download HTTP N" for a
//   status below 500 other than 408 and 429, kErrCompressed, kErrTooLarge,
//   kErrEmpty, kErrBadRequest, local file failures;
//   after a complete transfer: kErrMismatch, "activate download: <cause>";
//   retries run out: "download failed after N attempts: <last failure>"
//   (kErrConnection, or the client's refusal of a redirect, kErrRangeMismatch,
//   kErrRangeGone, kErrStalled, "download HTTP N", a broken body,
//   kErrUnexpectedEof);
//   the budget ends or ctx is cancelled: the context's own error
//   (ErrorKind::kDeadline or kCancelled).
base::Result<void> Fetch(const base::ContextPtr& ctx, Options options);

}  // namespace tavrin::download
