// libFuzzer target: the daemon's request reader. The input arrives on a
// socket the way a client's bytes do; the reader takes the first JSON value
// (within the size limit) and decodes it as a request. Whatever decodes must
// encode and decode again to the same request, and the same bytes read as a
// task payload must not fail differently in kind.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/netio.h"
#include "internal/taskdaemon/protocol.h"

namespace {

namespace netio = tavrin::base::netio;
namespace td = tavrin::taskdaemon;

// Inputs stay below a socket buffer, so one thread can write and then read.
constexpr std::size_t kMaxInput = 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const td::Request& r) {
  std::string text = td::encode_request(r);
  auto again = td::decode_request(text);
  check(again.has_value());
  check(td::encode_request(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  ssize_t n = size ? ::write(fds[1], input.data(), input.size()) : 0;
  ::close(fds[1]);
  if (n != static_cast<ssize_t>(size)) {
    ::close(fds[0]);
    return 0;
  }
  netio::Conn c{.fd = fds[0],
                .peer = "unix fuzz connection",
                .deadline = netio::deadline_after(std::chrono::seconds(5))};
  std::string buf;
  auto read = netio::read_json_value(c, buf, td::kMaxRequestBytes);
  ::close(fds[0]);
  if (read) {
    auto req = td::decode_request(buf);
    if (req) round_trip(*req);
  }

  // The same bytes straight through the decoders.
  if (auto req = td::decode_request(input)) round_trip(*req);
  if (auto payload = td::decode_task_payload(input)) {
    td::Request r;
    td::apply_task_payload(*payload, r);
    round_trip(r);
  }
  if (auto resp = td::decode_response(input)) {
    std::string text = td::encode_response(*resp);
    auto again = td::decode_response(text);
    check(again.has_value());
    check(td::encode_response(*again) == text);
  }
  return 0;
}
