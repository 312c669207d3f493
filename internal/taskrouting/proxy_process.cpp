// Port recovery for the shared router's fixed address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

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

std::string portOfOwnDaemonText(pid_t pid, std::string_view state_dir) {
  return std::string(kRouterAddress) + " 被本用户的另一个 tavrin-agent daemon 占用（pid " +
         std::to_string(pid) + "，状态目录 " + std::string(state_dir) + "）；它退出后路由即接管此端口";
}

std::string portOfOwnProgramText(pid_t pid, std::string_view program) {
  return std::string(kRouterAddress) + " 被本用户的程序 " + std::string(program) + " 占用（pid " +
         std::to_string(pid) + "）；它退出后路由即接管此端口";
}

namespace {

namespace fs = std::filesystem;

// The program `pid` runs: its executable, else the first word of its
// command line; empty when neither can be read.
std::string program_of(pid_t pid) {
  if (auto exe = platform::process_exe(pid)) return *exe;
  if (auto argv = platform::process_cmdline(pid); argv && !argv->empty()) return (*argv)[0];
  return {};
}

// A program file named tavrin-agent, with or without a suffix.
bool is_agent_program(std::string_view prog) {
  const auto slash = prog.rfind('/');
  return (slash == std::string_view::npos ? prog : prog.substr(slash + 1))
      .starts_with("tavrin-agent");
}

// A `tavrin-agent daemon` of this user: its state directory as its
// command line names it, made absolute against its working directory;
// empty when it names none. Nullopt for any other process.
std::optional<std::string> own_daemon_state_dir(pid_t pid) {
  // Another user's process is never ours to stop, whatever it runs.
  auto uid = platform::process_uid(pid);
  if (!uid || *uid != ::getuid()) return std::nullopt;
  auto argv = platform::process_cmdline(pid);
  if (!argv || argv->size() < 2) return std::nullopt;
  if (!is_agent_program((*argv)[0]) || (*argv)[1] != "daemon") return std::nullopt;
  // Its flags as it read them: each takes a value, the last one counts,
  // the first word that is no flag ends them.
  std::string dir;
  for (std::size_t i = 2; i < argv->size(); ++i) {
    std::string_view arg = (*argv)[i];
    if (arg == "--" || !arg.starts_with('-')) break;
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    } else if (i + 1 < argv->size()) {
      value = (*argv)[++i];
      has_value = true;
    }
    if (arg == "state-dir" && has_value) dir = std::string(value);
  }
  if (dir.empty() || dir.starts_with('/')) return dir;
  auto cwd = platform::process_cwd(pid);
  if (!cwd) return std::string();
  return (fs::path(*cwd) / dir).lexically_normal().string();
}

// Two directory names for the same directory, links resolved as far as
// they exist.
bool same_directory(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(fs::path(a), ea);
  const fs::path cb = fs::weakly_canonical(fs::path(b), eb);
  if (ea || eb) return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
  return ca == cb;
}

}  // namespace

ListenerProbe system_listener_probe(const std::string& state_dir) {
  std::error_code ec;
  const std::string own_dir = fs::absolute(state_dir, ec).lexically_normal().string();
  ListenerProbe p;
  p.listeners = [](int port) { return platform::tcp_listener_pids(port); };
  p.is_own_daemon = [own_dir](pid_t pid) {
    // A daemon of another state directory is another install's, or a
    // test's: its sessions, tasks and router are its own.
    auto dir = own_daemon_state_dir(pid);
    return dir && !dir->empty() && same_directory(*dir, own_dir);
  };
  p.listener_text = [](pid_t pid) -> std::string {
    if (auto dir = own_daemon_state_dir(pid)) return portOfOwnDaemonText(pid, *dir);
    // Another tavrin-agent of the user's (a router of its own started with
    // `api-proxy`): by its program and subcommand. Any other program is
    // left to the recovery's own words.
    auto argv = platform::process_cmdline(pid);
    if (!argv || argv->size() < 2 || !is_agent_program((*argv)[0])) return {};
    std::string program = program_of(pid);
    if (program.empty()) return {};
    if (!(*argv)[1].empty() && !(*argv)[1].starts_with('-')) {
      program += ' ';
      program += base::cut_runes((*argv)[1], 80);
    }
    return portOfOwnProgramText(pid, program);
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
        std::string program = program_of(pid);
        if (program.empty()) continue;
        u.pid = pid;
        u.program = std::move(program);
        break;
      }
      out.push_back(std::move(u));
    }
    return out;
  };
  // One watch of each port's sockets for the probe and its copies, so that
  // each look after the first is the cheap one.
  struct Watches {
    std::mutex mu;
    std::map<int, std::unique_ptr<platform::PortSocketWatch>> by_port;  // guarded by mu
  };
  p.socket_set = [watches = std::make_shared<Watches>()](int port) {
    platform::PortSocketWatch* watch = nullptr;
    {
      std::lock_guard lock(watches->mu);
      auto& w = watches->by_port[port];
      if (!w) w = std::make_unique<platform::PortSocketWatch>("127.0.0.1", port);
      watch = w.get();
    }
    const std::vector<platform::PortSocket> sockets = watch->sockets();
    std::vector<std::tuple<int, uid_t, std::uint32_t>> found;
    for (const auto& s : sockets) {
      found.emplace_back(s.state, s.uid, s.inode);
    }
    std::sort(found.begin(), found.end());
    std::string out;
    for (const auto& [state, uid, inode] : found) {
      out += std::to_string(state) + ":" + std::to_string(uid) + ":" + std::to_string(inode) + ",";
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

Result<bool> stopAPIListener(std::string_view address, const ListenerProbe& probe,
                             std::vector<pid_t>* left_alone) {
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
    if (!probe.is_own_daemon(pid)) {
      if (left_alone) left_alone->push_back(pid);
      continue;
    }
    if (auto r = probe.kill(pid); !r) return base::error(r.error());
    stopped = true;
  }
  if (!stopped) return base::error("could not terminate the process holding port 60011");
  return true;
}

namespace {

// One try at a test listener on the IPv4 address, set up as the router's
// own listener is: nullopt for an address that is no IPv4 host and port.
std::optional<Result<void>> try_test_listener(std::string_view address) {
  auto hp = apiproxy::split_host_port(address);
  if (!hp) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  int port = 0;
  std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Result<void>(base::error(base::errno_error("socket")));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return Result<void>(base::error("address remains in use"));
  }
  if (::close(fd.release()) != 0) return Result<void>(base::error(base::errno_error("close")));
  return Result<void>();
}

}  // namespace

bool addressBindable(std::string_view address) {
  auto tried = try_test_listener(address);
  return tried && *tried;
}

Result<void> waitForAddressRelease(std::string_view address, std::chrono::milliseconds limit) {
  auto hp = apiproxy::split_host_port(address);
  if (!hp) return base::error(hp.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto tried = try_test_listener(address);
    if (!tried) return base::error("address remains in use");
    if (*tried || tried->error().message() != "address remains in use") return *tried;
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
