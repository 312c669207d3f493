// Port recovery for the shared router's fixed address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/peer.h"
#include "internal/platform/proc.h"
#include "internal/taskrouting/routes.h"

namespace tavrin::taskrouting {

bool isAddressInUse(const base::Error& err) {
  const std::string lower = base::ascii_lower(err.message());
  return lower.find("address already in use") != std::string::npos ||
         lower.find("only one usage of each socket address") != std::string::npos;
}

std::string portOfOtherUserText(uid_t uid) {
  return std::string(kRouterAddress) + " 被其他用户（uid " + std::to_string(uid) + "）的程序占用";
}

std::optional<std::string> portUsersText(const std::vector<PortUser>& users) {
  if (users.empty()) return std::nullopt;
  auto connection = std::find_if(users.begin(), users.end(),
                                 [](const PortUser& u) { return !u.time_wait; });
  if (connection == users.end()) {
    return std::string(kRouterAddress) +
           " 被刚关闭的连接留下的 TIME_WAIT 占用：系统最多 60 秒后才释放，期间任何程序都无法在此端口"
           "监听；端口一释放路由即接管";
  }
  std::string who = "uid " + std::to_string(connection->uid) + " 的程序";
  if (!connection->program.empty()) {
    who += " " + connection->program + "，pid " + std::to_string(connection->pid);
  }
  return std::string(kRouterAddress) + " 被本机的一个连接用作本端端口（" + who +
         "）；连接断开后路由即接管此端口";
}

std::string routedSessionWarningText(uid_t uid) {
  return "路由端口被其他用户（uid " + std::to_string(uid) + "）的程序占用，此会话的模型请求可能被其接收";
}

bool isRouterPortTaken(const base::Error& err) {
  return isAddressInUse(err) || err.message().starts_with(std::string(kRouterAddress) + " 被");
}

ListenerProbe system_listener_probe() {
  ListenerProbe p;
  p.listeners = [](int port) { return platform::tcp_listener_pids(port); };
  p.is_own_daemon = [](pid_t pid) {
    // Another user's process is never ours to stop, whatever it runs.
    auto uid = platform::process_uid(pid);
    if (!uid || *uid != ::getuid()) return false;
    auto argv = platform::process_cmdline(pid);
    if (!argv || argv->size() < 2) return false;
    const std::string& prog = (*argv)[0];
    const auto slash = prog.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(prog)
                                      : std::string_view(prog).substr(slash + 1);
    return name.starts_with("tavrin-agent") && (*argv)[1] == "daemon";
  };
  p.holder = [](int port) { return platform::tcp_listener_uid("127.0.0.1", port); };
  p.users = [](int port) {
    std::vector<PortUser> out;
    for (const auto& s : platform::tcp_sockets_on("127.0.0.1", port)) {
      if (s.state == platform::kTcpListen) continue;
      PortUser u;
      u.time_wait = s.state == platform::kTcpTimeWait;
      u.uid = s.uid;
      // Only what /proc lets this user see: the fd tables of its own
      // processes.
      for (pid_t pid : s.inode != 0 ? platform::pids_holding_socket(s.inode)
                                    : std::vector<pid_t>{}) {
        std::string program;
        if (auto exe = platform::process_exe(pid)) {
          program = *exe;
        } else if (auto argv = platform::process_cmdline(pid); argv && !argv->empty()) {
          program = (*argv)[0];
        }
        if (program.empty()) continue;
        u.pid = pid;
        u.program = std::move(program);
        break;
      }
      out.push_back(std::move(u));
    }
    return out;
  };
  p.kill = [](pid_t pid) -> Result<void> {
    if (::kill(pid, SIGKILL) != 0) {
      return base::error(base::errno_error("kill process " + std::to_string(pid)));
    }
    return {};
  };
  return p;
}

Result<bool> stopAPIListener(std::string_view address, const ListenerProbe& probe) {
  if (address != kRouterAddress) {
    return base::error("listener recovery is restricted to the fixed Tavrin API port");
  }
  const std::string_view port_text = address.substr(address.rfind(':') + 1);
  int port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  auto pids = probe.listeners(port);
  if (!pids) return base::error(pids.error());
  if (pids->empty()) return false;
  const pid_t self = ::getpid();
  std::vector<pid_t> handled;
  bool stopped = false;
  for (pid_t pid : *pids) {
    if (pid <= 4 || pid == self) continue;
    if (std::find(handled.begin(), handled.end(), pid) != handled.end()) continue;
    handled.push_back(pid);
    if (!probe.is_own_daemon(pid)) continue;
    if (auto r = probe.kill(pid); !r) return base::error(r.error());
    stopped = true;
  }
  if (!stopped) return base::error("could not terminate the process holding port 60011");
  return true;
}

Result<void> waitForAddressRelease(std::string_view address, std::chrono::milliseconds limit) {
  auto hp = apiproxy::split_host_port(address);
  if (!hp) return base::error(hp.error());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  int port = 0;
  std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr) != 1) {
    return base::error("address remains in use");
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::error(base::errno_error("socket"));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::listen(fd.get(), 1) == 0) {
      if (::close(fd.release()) != 0) return base::error(base::errno_error("close"));
      return {};
    }
    fd.reset();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::error("address remains in use");
}

Result<std::string> startAPIRouterWithRecovery(const base::ContextPtr& ctx,
                                               apiproxy::Runtime& runtime, std::string_view address,
                                               const ListenerProbe& probe) {
  auto first = runtime.Start(ctx);
  if (first || !isAddressInUse(first.error())) return first;
  // Another user's listener is beyond our reach (and our sight: its
  // descriptors are not ours to read); say whose it is.
  if (probe.holder) {
    const std::string_view port_text = address.substr(address.rfind(':') + 1);
    int port = 0;
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    auto uid = probe.holder(port);
    if (uid && *uid && **uid != ::getuid()) return base::error(portOfOtherUserText(**uid));
  }
  auto stopped = stopAPIListener(address, probe);
  if (!stopped) {
    return base::error(
        base::Error(first.error().message() +
                    "; could not release the fixed Tavrin API port: " + stopped.error().message()));
  }
  // No listener: a connection holds the port, and only its end frees it.
  if (!*stopped) return first;
  if (auto freed = waitForAddressRelease(address, std::chrono::seconds(2)); !freed) {
    return base::error(
        base::Error(first.error().message() +
                    "; Tavrin API listener did not release the port: " + freed.error().message()));
  }
  return runtime.Start(ctx);
}

}  // namespace tavrin::taskrouting
