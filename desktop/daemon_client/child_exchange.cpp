#include "desktop/daemon_client/child_exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "internal/base/files.h"

namespace tavrin::daemon_client {
namespace {

// Writes one request to a pipe without ever blocking for good: the pipe is
// non-blocking, and a wait for room also watches a stop descriptor, which
// stop() makes readable once the child is gone.
class InputWriter {
 public:
  InputWriter(base::UniqueFd fd, std::string input)
      : fd_(std::move(fd)), input_(std::move(input)), stop_(::eventfd(0, EFD_CLOEXEC)) {}

  // Throws std::system_error when the thread cannot start.
  void start() {
    if (!stop_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tavrin-stdin-writer");
      write_all();
    });
  }

  // Ends a write still waiting for room and joins the thread.
  std::optional<base::Error> stop_and_join() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    return std::move(error_);
  }

 private:
  void write_all() {
    const int fd = fd_.get();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      error_ = base::errno_error("write request");
      fd_.reset();
      return;
    }
    std::size_t done = 0;
    while (done < input_.size()) {
      const ssize_t n = ::write(fd, input_.data() + done, input_.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          error_ = base::errno_error("write request");
          break;
        }
        if (fds[1].revents & POLLIN) break;  // the child is gone
        continue;
      }
      // EPIPE: the child closed its end; what it did tells the caller.
      if (n < 0 && errno != EPIPE) error_ = base::errno_error("write request");
      break;
    }
    fd_.reset();  // the child reads end of file
  }

  base::UniqueFd fd_;
  const std::string input_;
  base::UniqueFd stop_;
  std::thread thread_;
  std::optional<base::Error> error_;  // written by the thread, read after join
};

}  // namespace

base::Result<ExchangeOutput> exchange_child_output_timeout(base::Child child,
                                                           std::optional<std::string> input,
                                                           std::uint64_t seconds,
                                                           std::size_t keep) {
  std::optional<InputWriter> writer;
  if (input) {
    writer.emplace(std::move(child.stdin_pipe()), std::move(*input));
    try {
      writer->start();
    } catch (const std::system_error& e) {
      desktop_base::terminate_child(child);
      return base::error(e.what());
    }
  }
  auto waited = desktop_base::wait_child_output_timeout(std::move(child), seconds, keep);
  // The child is reaped: nothing reads the pipe any more but what it left
  // behind, which is not waited for.
  std::optional<base::Error> input_error = writer ? writer->stop_and_join() : std::nullopt;
  if (!waited) return std::unexpected(waited.error());
  ExchangeOutput out;
  static_cast<desktop_base::ChildOutput&>(out) = std::move(*waited);
  out.input_error = std::move(input_error);
  return out;
}

std::string answer_too_large(std::size_t keep) {
  return "answer larger than " + std::to_string(keep) + " bytes";
}

}  // namespace tavrin::daemon_client
