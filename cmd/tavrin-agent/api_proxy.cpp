// `tavrin-agent api-proxy`: the local API router as a process of its own.
// The configuration comes from --config or from the first line of standard
// input; with standard input, each later line replaces the configuration
// without a restart. Serves until an interrupt or terminate signal.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "cmd/tavrin-agent/subcommands.h"
#include "internal/apiproxy/runtime.h"
#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace tavrin::agent {

namespace {

// A replacement line longer than this ends the reading of standard input.
constexpr std::size_t kLineLimit = 64u << 10;

// Lines of standard input, read through one buffer so that the first line
// and the later ones share what was read ahead.
class StdinLines {
 public:
  enum class Status { kLine, kEnd, kTooLong, kError };

  // The next line without its line feed. The last line may lack one. With
  // `limit`, a line longer than that many bytes gives kTooLong.
  Status next(std::string& line, std::size_t limit = SIZE_MAX) {
    line.clear();
    for (;;) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > limit) return Status::kTooLong;
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return Status::kLine;
      }
      scanned_ = buf_.size();
      if (buf_.size() > limit) return Status::kTooLong;
      if (eof_) {
        if (buf_.empty()) return Status::kEnd;
        line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return Status::kLine;
      }
      char chunk[8192];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = base::go_errno_text(errno);
        return Status::kError;
      }
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  const std::string& error() const { return error_; }

 private:
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  std::string error_;
};

}  // namespace

base::Result<void> run_api_proxy(const Args& args) {
  (void)base::raise_descriptor_limit();
  base::FlagSet flags("api-proxy");
  std::string& config_path = flags.add_string("config", "", "JSON config path; stdin when omitted");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;

  std::string text;
  auto stdin_lines = std::make_shared<StdinLines>();
  bool from_stdin = base::is_blank(config_path);
  if (!from_stdin) {
    std::string path(base::trim_space(config_path));
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failure("open API proxy config: open {}: {}", path, base::go_errno_text(errno));
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return failure("read API proxy config: read {}: {}", path, base::go_errno_text(errno));
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
  } else {
    auto status = stdin_lines->next(text);
    if (status == StdinLines::Status::kEnd) return failure("read API proxy config: EOF");
    if (status == StdinLines::Status::kError)
      return failure("read API proxy config: {}", stdin_lines->error());
  }

  auto config = apiproxy::ConfigFromJSON(text);
  if (!config) return failure("decode API proxy config: {}", config.error().message());

  base::ContextPtr ctx = base::signal_context(base::Context::background());
  auto router = apiproxy::Runtime::New(nullptr, std::move(*config));
  if (!router) return failure("create API proxy: {}", router.error().message());
  auto address = (*router)->Start(ctx);
  if (!address) return failure("start API proxy: {}", address.error().message());

  base::json::Value line = base::json::Value::object();
  line["address"] = *address;
  std::string out = base::json::marshal_line(line);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  if (from_stdin) {
    // The only caller of Reload, so replacements apply in line order. It is
    // left blocked on standard input when the process ends.
    std::thread([stdin_lines, r = *router] {
      std::string next;
      while (stdin_lines->next(next, kLineLimit) == StdinLines::Status::kLine) {
        auto c = apiproxy::ConfigFromJSON(next);
        if (c) (void)r->Reload(std::move(*c));
      }
    }).detach();
  }

  auto served = (*router)->Wait();
  (void)(*router)->Close(
      base::Context::with_timeout(base::Context::background(), std::chrono::seconds(3)));
  if (!served) return failure("API proxy stopped: {}", served.error().message());
  return {};
}

}  // namespace tavrin::agent
