#pragma once
// A request sent by another user of the machine: curl run under
// `setpriv --reuid 65534` (tests run as root), without any proxy.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"

namespace tavrin::testing {

inline constexpr int kOtherUid = 65534;

// `argv` run as uid and gid 65534, without supplementary groups.
inline std::vector<std::string> as_other_user(std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv",        "--reuid",
                                  std::to_string(kOtherUid), "--regid",
                                  std::to_string(kOtherUid), "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The status code curl saw for a POST of `body` to `url` as uid 65534,
// "000" when no answer came (curl's own form); its stderr after a space.
inline std::string post_as_other_user(const std::string& url, const std::string& body) {
  base::SpawnOptions o;
  o.argv = as_other_user({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "20", "-o",
                          "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json",
                          "-H", "Authorization: Bearer made-up", "--data-binary", body, url});
  auto ran = base::run(o, base::Context::background(), 1u << 16);
  if (!ran) return "spawn failed: " + ran.error().message();
  return ran->out + " " + ran->err;
}

// The status code and body curl got for a POST as uid 65534 ("000" and
// curl's error when no answer came).
struct OtherUserReply {
  std::string code, body;
};
inline OtherUserReply post_reply_as_other_user(const std::string& url, const std::string& body) {
  base::SpawnOptions o;
  o.argv = as_other_user({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "20", "-w",
                          "\n%{http_code}", "--data-binary", body, url});
  auto ran = base::run(o, base::Context::background(), 1u << 16);
  if (!ran) return {"spawn failed", ran.error().message()};
  const auto nl = ran->out.rfind('\n');
  if (nl == std::string::npos) return {ran->out, ran->err};
  return {ran->out.substr(nl + 1), ran->out.substr(0, nl) + ran->err};
}

// A listener on `host`:`port` (0: a port the system picks; an IPv6 host
// takes an IPv6 socket, IPv6-only with `v6only`) as uid 65534; none when
// it could not start or bind. It tells of every
// connection it accepts ("accepted, N bytes" with the bytes it got) and
// ends when its standard input closes, after taking in whatever still
// waits in its backlog ("end").
struct OtherUserListener {
  base::Child child;
  int port = 0;

  // Ends it and answers what it said: "end\n" alone when nobody connected.
  std::string heard() {
    child.stdin_pipe().reset();
    auto out = base::read_all(child.stdout_pipe().get(), 1 << 16);
    (void)child.wait();
    return out ? *out : "read failed: " + out.error().message();
  }
};
inline std::optional<OtherUserListener> listen_as_other_user(int port,
                                                             const std::string& host = "127.0.0.1",
                                                             bool v6only = false) {
  base::SpawnOptions o;
  o.argv = as_other_user(
      {"/usr/bin/python3", "-c",
       "import select,socket,sys\n"
       "h=sys.argv[2]\n"
       "s=socket.socket(socket.AF_INET6 if ':' in h else socket.AF_INET)\n"
       "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
       "if ':' in h: s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,int(sys.argv[3]))\n"
       "s.bind((h,int(sys.argv[1])))\n"
       "s.listen(16)\n"
       "s.setblocking(False)\n"
       "def take():\n"
       "  while True:\n"
       "    try: c,_=s.accept()\n"
       "    except BlockingIOError: return\n"
       "    c.settimeout(1)\n"
       "    try: d=c.recv(65536)\n"
       "    except OSError: d=b''\n"
       "    print('accepted, %d bytes'%len(d),flush=True)\n"
       "    c.close()\n"
       "print('up %d'%s.getsockname()[1],flush=True)\n"
       "while True:\n"
       "  r,_,_=select.select([s,sys.stdin],[],[])\n"
       "  take()\n"
       "  if sys.stdin in r and not sys.stdin.buffer.read1(1): break\n"
       "take()\n"
       "print('end',flush=True)\n",
       std::to_string(port), host, v6only ? "1" : "0"});
  o.in = base::Stdio::pipe();
  o.out = base::Stdio::pipe();
  auto child = base::spawn(o);
  if (!child) return std::nullopt;
  // Python may write the line in more than one piece.
  std::string up;
  char c = 0;
  while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') up += c;
  OtherUserListener out{std::move(*child), 0};
  if (!up.starts_with("up ")) return std::nullopt;
  out.port = std::atoi(up.c_str() + 3);
  return out;
}

}  // namespace tavrin::testing
