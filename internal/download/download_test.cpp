// The downloader against a real HTTPS server on loopback, trusted through
// SSL_CERT_FILE: resuming by strong ETag, restarting when the server cannot
// prove the file unchanged, the speed and stall rules, final and retried
// failures, the side files and the destination lock.

#include "internal/download/download.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/served_file.h"
#include "testing/test_ca.h"

namespace tavrin::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Context;
using testing::FileFault;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::ServedFile;

// The low byte of i * 131 repeats every 256 bytes; the XOR with the 512-byte block number makes
// neighbouring blocks differ, so a piece written at a wrong offset shows up in a comparison. Byte
// 102400 is 200 (102400 >> 9) while byte 0 is 0. The whole pattern repeats after 128 KiB, so a
// shift by exactly that much would go unnoticed.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

// Gives the digest in the letter case that sha256_hex does not use, to exercise the rule that
// Options::SHA256 takes either.
std::string upper_hex_digest(std::string_view data) {
  std::string hex = base::sha256_hex(data);
  // std::toupper is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

class Fetching : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavrin-download-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto ca = testing::TestCa::create(dir_);
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    // Set before a test makes its first request, since the downloader's client finds the test CA
    // only through this variable; options() names no CA file.
    cert_env_.emplace("SSL_CERT_FILE", ca->ca_file.c_str());
    auto s = HttpServer::start({true, ca->cert_file, ca->key_file});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    // The "out" directory is left uncreated, so a test that calls Fetch first also relies on it to
    // make the destination's directory.
    dest_ = dir_ + "/out/file.bin";
  }
  void TearDown() override {
    // The server stops before the directory with its certificate and key is removed.
    server_.reset();
    cert_env_.reset();
    fs::remove_all(dir_);
  }

  // Starts from the defaults, so a test states only what it changes: three attempts and 20 s speed
  // and stall limits unless overridden. The proxy is switched off to keep the environment out of
  // the result.
  Options options(const std::string& path = "/file") {
    Options o;
    o.URL = server_->url(path);
    o.Destination = dest_;
    o.Client.proxy = httpclient::ProxyMode::kNone;
    o.Logger = base::Logger(log_);
    return o;
  }

  std::string read(const std::string& path) {
    // Reads up to 64 MiB. A failed read yields a marker text, so a missing file appears as an
    // ordinary mismatch in the comparison.
    auto s = base::read_file(path, 64u << 20);
    return s.value_or("<unreadable>");
  }
  bool exists(const std::string& path) { return fs::exists(path); }
  // Leaves out the lock file, which stays behind after every download by design.
  bool side_files_gone() {
    return !exists(dest_ + ".download") && !exists(dest_ + ".download.json");
  }

  // Keeps the log's order, so index 1 of "download attempt" is the second attempt since the log
  // was last cleared.
  std::vector<base::Record> records(std::string_view msg) {
    std::vector<base::Record> out;
    for (auto& r : log_->records()) {
      if (r.message == msg) out.push_back(r);
    }
    return out;
  }
  // The pointer leads into the given record, so a record taken from a temporary records() result
  // must be used within the same expression. A missing key gives null, which the callers
  // dereference unchecked: a renamed log key crashes the test instead of failing an expectation.
  static const base::Attr::Value* attr(const base::Record& r, std::string_view key) {
    for (const auto& a : r.attrs) {
      if (a.key == key) return &a.value;
    }
    return nullptr;
  }

  // Optional because the variable can be set only once SetUp has the CA file's path, and has to be
  // released in TearDown.
  std::optional<testing::ScopedEnv> cert_env_;
  std::string dir_;
  std::string dest_;
  std::unique_ptr<HttpServer> server_;
  // Shared with the Logger that options() builds, so the test can read the records after Fetch
  // returns.
  std::shared_ptr<base::CaptureHandler> log_ = std::make_shared<base::CaptureHandler>();
};

TEST_F(Fetching, BrokenTransferResumesWithRangeAndStrongETag) {
  std::string data = pattern(300 * 1024);
  ServedFile file(data, "\"v1\"");
  // A fault is used up by one answer: the first request breaks off after 102400 bytes and the
  // second is served normally from there.
  file.push_fault(FileFault::cut(100 * 1024));
  server_->route("GET", "/file", file.handler());

  Options o = options();
  o.SHA256 = upper_hex_digest(data);
  // Range and accept-encoding belong to the downloader and must be replaced, the latter despite
  // its lower case; Authorization must pass through.
  o.Headers = {{"Authorization", "Bearer t"}, {"Range", "bytes=5-"}, {"accept-encoding", "gzip"}};
  auto got = Fetch(Context::background(), o);
  ASSERT_TRUE(got.has_value()) << got.error().message();

  EXPECT_EQ(read(dest_), data);
  EXPECT_TRUE(side_files_gone());
  EXPECT_TRUE(exists(dest_ + ".download.lock"));
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Range"), std::nullopt);
  EXPECT_EQ(reqs[0].header_values("Accept-Encoding"), std::vector<std::string>{"identity"});
  EXPECT_EQ(reqs[0].header("Connection"), "close");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[1].header_values("Range"), std::vector<std::string>{"bytes=102400-"});
  EXPECT_EQ(reqs[1].header("If-Range"), "\"v1\"");

  auto attempts = records("download attempt");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(*attr(attempts[1], "resumeBytes")), 102400);
  EXPECT_EQ(std::get<std::int64_t>(*attr(attempts[1], "maxAttempts")), 3);
  auto failed = records("download attempt failed");
  ASSERT_EQ(failed.size(), 1u);
  // The log holds a fixed text here, not the client's own failure text, which could name the host.
  EXPECT_EQ(std::get<std::string>(*attr(failed[0], "error")), "transfer failed");
  EXPECT_TRUE(std::get<bool>(*attr(failed[0], "willRetry")));
  ASSERT_EQ(records("download completed").size(), 1u);
  // Searches every string attribute for the server's host, as a logged URL or raw connection error
  // would bring it in.
  for (const auto& r : log_->records()) {
    for (const auto& a : r.attrs) {
      if (auto* s = std::get_if<std::string>(&a.value)) {
        EXPECT_EQ(s->find("127.0.0.1"), std::string::npos) << r.message;
      }
    }
  }
}

// Each case breaks the first answer at 100 KiB and expects exactly two requests. Without a strong
// ETag the saved bytes are dropped before the second request; with one that has changed, the range
// is requested but the whole file comes back.
TEST_F(Fetching, NoProofOfTheSameFileRestartsFromZero) {
  struct Case {
    const char* name;
    const char* etag;
    bool changes;  // the strong ETag changes after the first answer
  };
  const Case cases[] = {
      {"no ETag", "", false},
      {"weak ETag", "W/\"v1\"", false},
      {"changed ETag answers 200", "\"v1\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the server start afresh for each case, because the checks below use absolute
    // request and record positions.
    log_->clear();
    auto s = HttpServer::start({true, dir_ + "/server.pem", dir_ + "/server.key"});
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    std::string data = pattern(200 * 1024);
    // Shared with the handler's lambda, which the server still holds after this iteration ends,
    // until the next case or TearDown replaces it.
    auto file = std::make_shared<ServedFile>(data, c.etag);
    file->push_fault(FileFault::cut(100 * 1024));
    bool changes = c.changes;
    server_->route("GET", "/file", [file, changes](const RecordedRequest& r) {
      // The reply is built before the tag changes, so the first answer carries "v1" and the later
      // ones "v2"; the other order would leave nothing for If-Range to disagree with.
      Reply reply = file->reply_for(r);
      if (changes) file->set_etag("\"v2\"");
      return reply;
    });
    auto got = Fetch(Context::background(), options());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(read(dest_), data);
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // With a strong ETag the resume is asked for, and refused by the server.
    EXPECT_EQ(reqs[1].header("Range").has_value(), c.changes);
    // resumeBytes tells what the attempt set out to resume, not what the server granted: 102400 in
    // the changed case, although that file is then fetched from zero.
    EXPECT_EQ(std::get<std::int64_t>(*attr(records("download attempt")[1], "resumeBytes")),
              c.changes ? 102400 : 0);
    EXPECT_TRUE(side_files_gone());
  }
}

TEST_F(Fetching, CheckpointCarriesAResumeAcrossCallsOfTheSameIdentity) {
  std::string data = pattern(64 * 1024);
  ServedFile file(data, "\"abc\"");
  file.push_fault(FileFault::cut(1000));
  server_->route("GET", "/file", file.handler());

  Options o = options();
  // With one attempt per call, each Fetch makes one request and the request index equals the
  // call's index. Any resume seen here must therefore come from the files on disk, not from a
  // retry inside the call.
  o.Attempts = 1;
  auto first = Fetch(Context::background(), o);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with("download failed after 1 attempts: "))
      << first.error().message();
  // The identity is stored as a SHA-256, here of the URL because Identity is empty, and the ETag
  // keeps its own quotes, escaped for JSON. 65536 is the full 64 KiB, not the 1000 bytes received.
  EXPECT_EQ(read(dest_ + ".download.json"), "{\"Identity\":\"" + base::sha256_hex(o.URL) +
                                                "\",\"ETag\":\"\\\"abc\\\"\",\"Total\":65536}");
  struct stat st {};
  ASSERT_EQ(::stat((dest_ + ".download.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dest_ + ".download").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_FALSE(exists(dest_));

  // Another identity is another download: it starts over.
  file.push_fault(FileFault::cut(2000));
  o.Identity = "other";
  ASSERT_FALSE(Fetch(Context::background(), o).has_value());
  EXPECT_FALSE(server_->requests()[1].header("Range").has_value());

  // Back to the URL as identity: the checkpoint of "other" does not match.
  file.push_fault(FileFault::cut(1000));
  o.Identity = "";
  ASSERT_FALSE(Fetch(Context::background(), o).has_value());
  EXPECT_FALSE(server_->requests()[2].header("Range").has_value());
  file.push_fault(FileFault::cut(3000));
  ASSERT_FALSE(Fetch(Context::background(), o).has_value());
  EXPECT_EQ(server_->requests()[3].header("Range"), "bytes=1000-");
  ASSERT_TRUE(Fetch(Context::background(), o).has_value());
  // A cut counts the bytes of one answer, not a file offset: 1000 were saved, the resumed answer
  // added 3000, so the last call asks from 4000.
  EXPECT_EQ(server_->requests()[4].header("Range"), "bytes=4000-");
  EXPECT_EQ(read(dest_), data);
}

TEST_F(Fetching, RangeTheServerCannotKeepRemovesTheSideFilesAndStartsOver) {
  std::string data = pattern(1000);
  ServedFile file(data, "\"v1\"");
  // Counts requests to pick the answer: a cut after 100 bytes, then a range that falls short, then
  // the whole file.
  int n = 0;
  server_->route("GET", "/file", [&](const RecordedRequest& r) {
    ++n;
    if (n == 1) {
      file.push_fault(FileFault::cut(100));
      return file.reply_for(r);
    }
    if (n == 2) {
      // The request asks for everything from byte 100, that is 100-999, but this answer covers
      // only 100-199. The ETag matches, so the range alone is what makes it unacceptable.
      Reply part = Reply::text(206, data.substr(100, 100), "application/octet-stream");
      part.headers.emplace_back("ETag", "\"v1\"");
      part.headers.emplace_back("Content-Range", "bytes 100-199/1000");
      return part;
    }
    return file.reply_for(r);
  });
  auto got = Fetch(Context::background(), options());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(read(dest_), data);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].header("Range"), "bytes=100-");
  EXPECT_FALSE(reqs[2].header("Range").has_value());

  // A saved range past the end of what the server now has: 416, then over.
  server_->route("GET", "/small", ServedFile(data.substr(0, 400), "\"v1\"").handler());
  Options o = options("/small");
  // Plants the state of an earlier call by hand: 500 saved bytes with a matching identity and
  // ETag, while the server's file has only 400. The request for bytes=500- thus has nothing to
  // return.
  ASSERT_TRUE(base::write_file(dest_ + ".download", data.substr(0, 500)).has_value());
  ASSERT_TRUE(
      base::write_file(dest_ + ".download.json", "{\"Identity\":\"" + base::sha256_hex(o.URL) +
                                                     "\",\"ETag\":\"\\\"v1\\\"\",\"Total\":1000}")
          .has_value());
  got = Fetch(Context::background(), o);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(read(dest_), data.substr(0, 400));
  reqs = server_->requests();
  // The three requests of the first half still count, so this download's own are numbers 3 and 4.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[3].header("Range"), "bytes=500-");
  EXPECT_FALSE(reqs[4].header("Range").has_value());
}

TEST_F(Fetching, FailuresThatEndAtOnceAndThoseRetried) {
  Reply gzip = Reply::text(200, "compressed", "application/octet-stream");
  gzip.headers.emplace_back("Content-Encoding", "gzip");
  Reply unbounded = Reply::text(200, std::string(5000, 'x'));
  // Ending the body by closing the connection leaves no declared length, so the 4096-byte limit
  // can only be hit while data arrives; declared_big has the same 5000 bytes but announces them in
  // its headers.
  unbounded.framing = Reply::Framing::kClose;
  Reply declared_big = Reply::text(200, std::string(5000, 'x'));
  Reply dropped;
  dropped.drop = true;
  Reply partial = Reply::text(206, "abc");
  // A 206 to a request that asked for no range, with the total left unknown by the asterisk.
  partial.headers.emplace_back("Content-Range", "bytes 0-2/*");
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
    std::size_t requests;
  };
  const Case cases[] = {
      {"compressed", gzip, kErrCompressed, 1},
      {"not found", Reply::text(404, "no"), "download HTTP 404", 1},
      {"empty", Reply::text(200, ""), kErrEmpty, 1},
      {"no length, too long", unbounded, kErrTooLarge, 1},
      {"declared too long", declared_big, kErrTooLarge, 1},
      {"unavailable", Reply::text(503, "busy"),
       "download failed after 3 attempts: download HTTP 503", 3},
      {"too many requests", Reply::text(429, "slow down"),
       "download failed after 3 attempts: download HTTP 429", 3},
      {"unknown range total", partial,
       std::string("download failed after 3 attempts: ") + kErrRangeMismatch, 3},
      {"no answer", dropped, std::string("download failed after 3 attempts: ") + kErrConnection, 3},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own gives each case its own URL and so its own identity; a checkpoint left by
    // the previous case cannot turn into a resume.
    std::string path = "/case" + std::to_string(i++);
    server_->route("GET", path, c.reply);
    auto before = server_->requests().size();
    Options o = options(path);
    o.MaxBytes = 4096;
    auto got = Fetch(Context::background(), o);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(server_->requests().size() - before, c.requests);
    EXPECT_FALSE(exists(dest_));
    if (c.error == kErrTooLarge) {
      EXPECT_TRUE(side_files_gone());
    }
  }
  // Final failures made one attempt each, the others three.
  EXPECT_EQ(records("download attempt").size(), 5u + 3 * 4);
}

TEST_F(Fetching, DigestIsCheckedBeforeTheFileTakesItsName) {
  std::string data = pattern(10000);
  server_->route("GET", "/file", ServedFile(data, "\"v1\"").handler());
  ASSERT_TRUE(base::make_dirs(dir_ + "/out").has_value());
  ASSERT_TRUE(base::write_file(dest_, "old").has_value());

  Options o = options();
  o.SHA256 = base::sha256_hex("something else");
  auto got = Fetch(Context::background(), o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kErrMismatch);
  // A wrong digest is final: the same file is not fetched again, although two attempts remain.
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(side_files_gone());
  EXPECT_EQ(read(dest_), "old");

  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    o.SHA256 = bad;
    got = Fetch(Context::background(), o);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kErrBadDigest);
  }
  Options missing = options();
  missing.URL = "";
  EXPECT_EQ(Fetch(Context::background(), missing).error().message(), kErrMissing);
  // Still the one request from the mismatch: malformed digests and a missing URL are refused
  // before anything is sent.
  EXPECT_EQ(server_->requests().size(), 1u);

  o.SHA256 = base::sha256_hex(data);
  ASSERT_TRUE(Fetch(Context::background(), o).has_value());
  EXPECT_EQ(read(dest_), data);
}

// Both calls run in this process. flock conflicts between separate opens of a file even within one
// process, so the second call is refused just as another process would be.
TEST_F(Fetching, SecondDownloadOfTheSameDestinationIsRefusedAtOnce) {
  ServedFile file(pattern(4096), "\"v1\"");
  file.push_fault(FileFault::stall(1000));
  server_->route("GET", "/file", file.handler());
  auto ctx = Context::with_cancel(Context::background());
  base::Result<void> first;
  std::thread runner([&] { first = Fetch(ctx, options()); });
  ASSERT_TRUE(server_->wait_for_requests(1, testing::kWaitLimit));

  // Waits until all 1000 bytes are on disk, not just until the request has arrived; otherwise the
  // cancel could come earlier and the final bytes=1000- would depend on timing.
  EXPECT_EVENTUALLY(exists(dest_ + ".download") && fs::file_size(dest_ + ".download") == 1000);

  auto second = Fetch(Context::background(), options());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().message().starts_with(std::string(kErrBusy) + ": "))
      << second.error().message();
  EXPECT_EQ(server_->requests().size(), 1u);

  // Cancelled before the join, which would otherwise wait for the 20 s stall limit and a retry.
  // Only the join makes it sound to read first, which the other thread writes.
  ctx->cancel();
  runner.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "context canceled");
  EXPECT_TRUE(first.error().is(base::ErrorKind::kCancelled));
  // What arrived stays for the next call to resume.
  EXPECT_TRUE(exists(dest_ + ".download.json"));
  ASSERT_TRUE(Fetch(Context::background(), options()).has_value());
  EXPECT_EQ(server_->requests().back().header("Range"), "bytes=1000-");
}

TEST_F(Fetching, SlowTransferIsCutThenTheLastAttemptOnlyByASilence) {
  // 4 KiB every 50 ms is about 80 KiB/s, under the 200 KiB/s asked for.
  std::string data = pattern(400 * 1024);
  ServedFile file(data, "\"v1\"");
  file.push_fault(FileFault::paced(4096, 50ms));
  // Sends 80 KiB at the same pace, then goes silent. That takes about a second, several 300 ms
  // windows, so the speed rule would have cut this attempt too if it applied.
  file.push_fault(FileFault::paced(4096, 50ms, 80 * 1024));
  server_->route("GET", "/file", file.handler());

  Options o = options();
  o.Attempts = 2;
  o.LowSpeedBytes = 200 * 1024;
  // In one window the rule wants about 60 KiB and the server sends about 24, so the first attempt
  // is cut. The 600 ms stall limit is far above the 50 ms between pieces and can only be reached
  // by the real silence.
  o.LowSpeedWindow = 300ms;
  o.StallTimeout = 600ms;
  auto got = Fetch(Context::background(), o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), std::string("download failed after 2 attempts: ") + kErrStalled);

  auto failed = records("download attempt failed");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& r : failed) EXPECT_EQ(std::get<std::string>(*attr(r, "error")), kErrStalled);
  EXPECT_FALSE(std::get<bool>(*attr(failed[1], "willRetry")));
  // The last attempt, free of the speed rule, reported its progress.
  auto progress = records("download progress");
  ASSERT_GE(progress.size(), 2u);
  std::int64_t resumed =
      std::get<std::int64_t>(*attr(records("download attempt")[1], "resumeBytes"));
  EXPECT_GT(resumed, 0);
  EXPECT_EQ(server_->requests()[1].header("Range"), "bytes=" + std::to_string(resumed) + "-");
  std::int64_t previous = 0;
  for (const auto& r : progress) {
    std::int64_t bytes = std::get<std::int64_t>(*attr(r, "bytes"));
    EXPECT_GE(bytes, previous);  // the silence still ends windows
    // Progress counts from the start of the file, resumed bytes included, so the bound is the
    // resume offset plus the 80 KiB of this answer.
    EXPECT_LE(bytes, static_cast<std::int64_t>(resumed + 80 * 1024));
    previous = bytes;
    EXPECT_EQ(std::get<std::int64_t>(*attr(r, "totalBytes")), 400 * 1024);
    EXPECT_GT(std::get<std::int64_t>(*attr(r, "bytesPerSecond")), 0);
  }
  // The silence lasts two windows before the stall limit ends it, so a window closes after the
  // last piece and reports the full count.
  EXPECT_EQ(previous, resumed + 80 * 1024);
  EXPECT_EQ(read(dest_ + ".download").size(), static_cast<std::size_t>(resumed + 80 * 1024));
}

TEST_F(Fetching, BudgetEndsTheWholeCall) {
  server_->route("GET", "/file", Reply::hanging());
  Options o = options();
  // Far below the 20 s stall limit, so only the budget can end the wait. The context's error comes
  // back without the "download failed after" prefix, and no second attempt starts.
  o.Timeout = 300ms;
  auto got = Fetch(Context::background(), o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
  EXPECT_TRUE(got.error().is(base::ErrorKind::kDeadline));
  EXPECT_EQ(records("download attempt").size(), 1u);
}

}  // namespace
}  // namespace tavrin::download
