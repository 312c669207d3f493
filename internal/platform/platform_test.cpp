/*
 * Checks the platform layer against the live kernel. Directory and machine lookups read
 * environment variables and files laid out in a temporary home, while process and socket lookups
 * are compared with real child processes and loopback connections whose owner, state and pid are
 * known beforehand. Children print a port or write pid files when ready, and the tests wait for
 * that, since a child between fork and exec still looks like this program. Several socket checks
 * run through both the socket diagnostics and /proc/net and expect one answer. Environment
 * variables belong to the whole process, so these tests depend on running one after another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <pty.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/platform/dirs.h"
#include "internal/platform/peer.h"
#include "internal/platform/proc.h"
#include "internal/platform/system.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/other_user.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::platform {
namespace {

using tavrin::testing::TempHome;

// Run from a copy of this program by SelfExeAfterProgramRemoved: removes its
// own file (and, when asked, puts a new one in its place, as an update does),
// writes what self_exe() answers to the named file and exits before any test.
[[maybe_unused]] const bool kSelfExeProbe = [] {
  // This initializer runs during static initialization, before main. In an ordinary run the
  // variable is unset, so it returns false and the tests go ahead.
  const char* answer = getenv("TAVRIN_SELF_EXE_PROBE");
  if (!answer) return false;
  std::string text = "error: no executable";
  if (auto exe = self_exe()) {
    unlink(exe->c_str());
    // The unlink comes first because the kernel refuses to open a running program's file for
    // writing (ETXTBSY). The new file gets an inode of its own, while this process goes on running
    // from the removed one.
    if (getenv("TAVRIN_SELF_EXE_PROBE_REPLACE")) (void)base::write_file(*exe, "new program", 0700);
    auto after = self_exe();
    text = after ? *after : "error: " + after.error().message();
  }
  (void)base::write_file(answer, text);
  // Ends the probe without atexit handlers or static destructors, and before main could start the
  // test runner in the copy.
  _exit(0);
}();

TEST(Dirs, FollowXdgAndHome) {
  TempHome home;
  home.apply();
  EXPECT_EQ(home_dir(), home.home());
  EXPECT_EQ(*app_data_dir(), home.data_home() + "/com.maldrix.tavrin");
  EXPECT_EQ(*app_logs_dir(), home.data_home() + "/com.maldrix.tavrin/logs");
  EXPECT_EQ(*app_cache_dir(), home.cache_home() + "/com.maldrix.tavrin");
  // The config and cache directories of the user are the XDG values as they stand; the app_
  // variants above add the application's own folder below them.
  EXPECT_EQ(*user_config_dir(), home.config_home());
  EXPECT_EQ(*user_cache_dir(), home.cache_home());

  // Relative or empty XDG values fall back to HOME.
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  // An empty value is a different case from an unset one: getenv returns a pointer to "" rather
  // than null, so a plain null check would let it through.
  setenv("XDG_CACHE_HOME", "", 1);
  EXPECT_EQ(*user_config_dir(), home.home() + "/.config");
  EXPECT_EQ(*user_cache_dir(), home.home() + "/.cache");
}

TEST(Dirs, BlankHomeIsNoHome) {
  TempHome home;
  home.apply();
  setenv("HOME", "  ", 1);
  EXPECT_FALSE(home_dir().has_value());
  // The data directory can come from either variable, so XDG_DATA_HOME has to go as well before
  // the blank HOME can produce an error.
  unsetenv("XDG_DATA_HOME");
  auto d = app_data_dir();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "neither $XDG_DATA_HOME nor $HOME are defined");
}

// Codex's own home, then the earlier place where it is a directory.
TEST(Dirs, CodexHomes) {
  TempHome home;
  home.apply();
  const std::string h = home.home();
  const std::string old = h + "/.codex-cli";
  struct Case {
    const char* name;
    std::optional<std::string> codex_home;  // none: unset
    bool old_exists;
    std::vector<std::string> want;
  };
  // Paths are expected in normalized form: "/srv/codex/./home/" becomes "/srv/codex/home". In the
  // last case the trailing slash is dropped the same way, which makes CODEX_HOME equal to the
  // earlier place, and that place is then listed once instead of twice.
  const Case cases[] = {
      {"default", std::nullopt, false, {h + "/.codex"}},
      {"blank CODEX_HOME", " \t", false, {h + "/.codex"}},
      {"CODEX_HOME", "/srv/codex/./home/", false, {"/srv/codex/home"}},
      {"old place kept", std::nullopt, true, {h + "/.codex", old}},
      {"old place named by CODEX_HOME, once", old + "/", true, {old}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory left by the previous case would add a second entry to the answer, so each case
    // starts without it.
    std::filesystem::remove_all(old);
    if (c.old_exists) std::filesystem::create_directories(old);
    tavrin::testing::ScopedEnv env("CODEX_HOME", c.codex_home ? c.codex_home->c_str() : nullptr);
    // The single answer is the first entry of the list: CODEX_HOME when it is not blank, else
    // .codex under HOME.
    EXPECT_EQ(codex_home(), c.want.front());
    EXPECT_EQ(codex_homes(), c.want);
  }
  // Without HOME only CODEX_HOME names a place.
  tavrin::testing::ScopedEnv env("CODEX_HOME", nullptr);
  unsetenv("HOME");
  EXPECT_EQ(codex_home(), std::nullopt);
  // The earlier directory still exists here, left by the last case, but it is looked for below
  // HOME and so drops out together with it.
  EXPECT_TRUE(codex_homes().empty());
  setenv("CODEX_HOME", "/c", 1);
  EXPECT_EQ(codex_homes(), std::vector<std::string>{"/c"});
}

TEST(System, OsVersionFromFile) {
  TempHome home;
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // nullptr: error
  };
  // The value may be bare or in either kind of quotes, and the single quoted case also has no
  // final newline. In "missing", VERSION=12 must not be taken for VERSION_ID, and a value that is
  // empty once unquoted counts as an error, not as an empty version.
  const Case cases[] = {
      {"quoted", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "12"},
      {"bare", "VERSION_ID=22.04\n", "22.04"},
      {"single quoted", "VERSION_ID='3.1'", "3.1"},
      {"missing", "NAME=x\nVERSION=12\n", nullptr},
      {"empty value", "VERSION_ID=\"\"\n", nullptr},
  };
  const std::string path = home.root() + "/os-release";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::write_file(path, c.text).has_value());
    auto v = os_version_from(path);
    // Checks success and failure in one step: a null `want` demands an error, and any other
    // demands a value, so the dereference below is reached with one present.
    ASSERT_EQ(v.has_value(), c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(*v, c.want);
    }
  }
  EXPECT_FALSE(os_version_from(home.root() + "/none").has_value());
  // The real file answers on this machine.
  EXPECT_TRUE(os_version().has_value());
}

TEST(System, MachineIdValidated) {
  TempHome home;
  const std::string path = home.root() + "/machine-id";
  // The accepted form is 32 lowercase hexadecimal digits, with the file's final newline stripped
  // from the answer. The same digits with some in upper case are rejected further down rather than
  // folded, as is an empty file.
  ASSERT_TRUE(base::write_file(path, "0123456789abcdef0123456789abcdef\n").has_value());
  EXPECT_EQ(*machine_id_from(path), "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(base::write_file(path, "0123456789ABCDEF0123456789abcdef\n").has_value());
  EXPECT_FALSE(machine_id_from(path).has_value());
  ASSERT_TRUE(base::write_file(path, "").has_value());
  EXPECT_FALSE(machine_id_from(path).has_value());
}

TEST(System, UserShellChoice) {
  tavrin::testing::ScopedEnv shell("SHELL", "/bin/sh");
  EXPECT_EQ(user_shell(), "/bin/sh");
  // Works out the expected fallback by what this machine has, since bash is not installed
  // everywhere: bash when it can be executed, else sh.
  const std::string fallback = access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
  // Four ways for SHELL to be unusable: a name without a directory, a path that does not exist, a
  // file without execute permission, and an empty value.
  for (const char* bad : {"sh", "/nonexistent/zsh", "/etc/passwd", ""}) {
    SCOPED_TRACE(bad);
    shell.set("SHELL", bad);
    EXPECT_EQ(user_shell(), fallback);
  }
}

TEST(System, FreeSpace) {
  TempHome home;
  auto free = free_space(home.root());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  // A missing path has to be an error; a plain 0 could not be told from a full disk.
  EXPECT_FALSE(free_space(home.root() + "/none").has_value());
}

TEST(Proc, SelfExeIsCanonical) {
  auto exe = self_exe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->front(), '/');
  // Ties the test to the name of its own binary: building it under another name makes this check
  // fail although self_exe() works.
  EXPECT_NE(exe->find("tavrin_platform_test"), std::string::npos);
  EXPECT_EQ(*self_exe_dir(), exe->substr(0, exe->rfind('/')));
  EXPECT_EQ(*process_exe(getpid()), *exe);
}

TEST(Proc, SelfExeAfterProgramRemoved) {
  TempHome home;
  // The directory is resolved first because the probe answers with a canonical path; a symlink in
  // the temporary directory's path would otherwise make the final comparison fail.
  const std::string copy = std::filesystem::canonical(home.root()).string() + "/probe";
  const std::string answer = home.root() + "/answer";
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    // copy_file refuses to overwrite an existing file, so the path is cleared first. Removing a
    // file that is not there is no error.
    std::filesystem::remove(copy);
    std::filesystem::copy_file(*self_exe(), copy);
    base::SpawnOptions o;
    o.argv = {copy};
    o.set_env = {{"TAVRIN_SELF_EXE_PROBE", answer}};
    if (replace) o.set_env.emplace_back("TAVRIN_SELF_EXE_PROBE_REPLACE", "1");
    auto c = base::spawn(o);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto st = c->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->success()) << st->describe();
    // Linux appends " (deleted)" to the /proc exe link of a program whose file was unlinked. The
    // expected answer is the plain path in both rounds, whether nothing or a new program stands
    // there now.
    EXPECT_EQ(base::read_file(answer, 4096).value_or("unreadable"), copy);
  }
}

TEST(Proc, ChildCommandLineParentAndLiveness) {
  base::SpawnOptions o;
  // sh keeps running (the trailing ":" stops it from exec'ing sleep), so the
  // odd arguments stay in its command line without being parsed by anyone.
  const std::vector<std::string> want{"/bin/sh", "-c", "sleep 100; :", "arg with space", ""};
  // With -c, sh takes the first argument after the script as $0 and the next as $1, and the script
  // uses neither. The empty last argument checks that the parser of the NUL-separated command line
  // keeps a trailing empty string.
  o.argv = want;
  o.in = base::Stdio::null();
  // Its own group, so that the kill below also ends the shell's sleep,
  // which would otherwise hold the test's output open for 100 s.
  o.group = base::SpawnOptions::Group::kNewGroup;
  auto c = base::spawn(o);
  ASSERT_TRUE(c.has_value());
  pid_t pid = c->pid();
  // Until exec completes the child shows our command line; wait for the shell's.
  std::vector<std::string> argv;
  // An unreadable command line also ends the wait, so a child that died early does not use up the
  // whole timeout; the comparison after it then fails and shows the last arguments seen.
  EXPECT_TRUE(testing::eventually("the shell's command line", [&] {
    auto a = process_cmdline(pid);
    if (a) argv = *a;
    return !a || argv == want;
  }));
  EXPECT_EQ(argv, want);
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(*parent_pid(pid), getpid());
  EXPECT_EQ(*process_uid(pid), getuid());
  auto pids = list_pids();
  // The list is expected in ascending order of pid, and it holds both the child and this process.
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
  auto start = process_start_time(pid);
  ASSERT_TRUE(start.has_value());
  EXPECT_GT(*start, 0u);

  ASSERT_TRUE(c->signal_group(SIGKILL).has_value());
  // Killed but not yet reaped: a zombie is not alive.
  EXPECT_EVENTUALLY(!process_alive(pid));
  // Until this wait the kernel keeps the pid reserved for the zombie. Reaping frees it, and from
  // then on the lookups by pid have nothing to read and must fail.
  ASSERT_TRUE(c->wait().has_value());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(process_cmdline(pid).has_value());
  EXPECT_FALSE(parent_pid(pid).has_value());
}

TEST(Proc, HoldersOfAFileAreTheProcessesWithItOpen) {
  const std::string path = testing::make_temp_dir("holders").string() + "/f";
  ASSERT_TRUE(base::write_file(path, "x"));
  auto none = pids_holding_file(path);
  ASSERT_TRUE(none);
  // A file that exists but that nobody has open gives an empty list, while a missing file, at the
  // end of the test, gives an error. Callers can tell the two apart.
  EXPECT_TRUE(none->empty());
  auto fd = base::open_file(path, O_RDONLY);
  ASSERT_TRUE(fd);
  auto held = pids_holding_file(path);
  ASSERT_TRUE(held);
  // The descriptor opened above is still in scope and makes this process the one holder. The path
  // is freshly made, so no unrelated process should appear beside it.
  EXPECT_EQ(*held, std::vector<pid_t>{::getpid()});
  EXPECT_FALSE(pids_holding_file(path + "-missing"));
}

// The loopback address of `family` with `port`.
std::pair<sockaddr_storage, socklen_t> loopback_address(int family, int port) {
  // sockaddr_storage has room for either family, and zeroing it leaves the IPv6 flow label and
  // scope id at 0. The returned length is that of the concrete type, which is what bind and
  // connect are to be given.
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    return {ss, sizeof *a};
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_addr = in6addr_loopback;
  a->sin6_port = htons(static_cast<uint16_t>(port));
  return {ss, sizeof *a};
}

// A listener on the loopback address of `family`, port chosen by the system.
std::pair<base::UniqueFd, std::string> loopback_listener(int family) {
  // Port 0 asks the kernel for a free port, which getsockname then reports. Once listen() has run,
  // the kernel completes handshakes by itself and queues them, so a test can connect and
  // afterwards accept on the same thread without a deadlock.
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto [ss, len] = loopback_address(family, 0);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  int port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // The brackets give the form a URL needs, as the address is also passed to curl. Code that wants
  // the port back has to split at the last colon, because an IPv6 host contains colons itself.
  std::string host = family == AF_INET ? "127.0.0.1" : "[::1]";
  return {std::move(fd), host + ":" + std::to_string(port)};
}

base::UniqueFd dial(int family, const std::string& address) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Uses just the port of `address`: "[::1]:40123" yields 40123, and the host comes from `family`.
  // The two must therefore belong to the same listener.
  auto [ss, len] = loopback_address(family, std::stoi(address.substr(address.rfind(':') + 1)));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  return fd;
}

TEST(Peer, UidOfTheOtherEndOverIpv4AndIpv6) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "ipv4" : "ipv6");
    auto [listener, address] = loopback_listener(family);
    using Lookup = base::Result<uid_t> (*)(int);
    // Both lookups have one signature, so they can be run on the same accepted socket; a
    // disagreement between the diagnostics and /proc shows up under the name of the one that is
    // wrong.
    const std::pair<const char*, Lookup> lookups[] = {{"diag", &tcp_peer_uid},
                                                      {"proc", &tcp_peer_uid_from_proc}};

    // Our own connection.
    auto mine = dial(family, address);
    // The lookups are given the accepted end, so the peer they have to find is the dialing socket.
    // `mine` stays open meanwhile, because a closed peer has no owner to report.
    base::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    for (auto [name, lookup] : lookups) {
      SCOPED_TRACE(name);
      auto uid = lookup(accepted.get());
      ASSERT_TRUE(uid) << uid.error().message();
      EXPECT_EQ(*uid, ::geteuid());
    }

    // Another user's: curl as uid 65534 waits for an answer meanwhile.
    base::SpawnOptions o;
    // setpriv needs the privilege to change uid, so this part fails for an ordinary user.
    // --noproxy "*" keeps proxy settings in the environment from diverting the request, and
    // --max-time makes curl give up by itself if the test stops early.
    o.argv = {"/usr/bin/setpriv",
              "--reuid",
              std::to_string(testing::kOtherUid),
              "--regid",
              std::to_string(testing::kOtherUid),
              "--clear-groups",
              "/usr/bin/curl",
              "-s",
              "--noproxy",
              "*",
              "--max-time",
              "20",
              "http://" + address + "/"};
    o.in = base::Stdio::null();
    o.out = base::Stdio::null();
    o.err = base::Stdio::null();
    auto curl = base::spawn(o);
    ASSERT_TRUE(curl) << curl.error().message();
    // Blocks until curl has connected. Nothing is ever sent back, which keeps curl waiting and its
    // socket open and owned while both lookups run.
    base::UniqueFd theirs(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    for (auto [name, lookup] : lookups) {
      SCOPED_TRACE(name);
      auto uid = lookup(theirs.get());
      ASSERT_TRUE(uid) << uid.error().message();
      EXPECT_EQ(*uid, static_cast<uid_t>(testing::kOtherUid));
    }
    (void)curl->terminate(std::chrono::seconds(2));
  }
}

// Who holds a port we want: the listener's owner, whatever the address it
// took that keeps 127.0.0.1:port from us.
TEST(Peer, OwnerOfTheListenerThatHoldsAnAddress) {
  using Lookup = base::Result<std::optional<uid_t>> (*)(std::string_view, int);
  const std::pair<const char*, Lookup> lookups[] = {{"diag", &tcp_listener_uid},
                                                    {"proc", &tcp_listener_uid_from_proc}};
  struct Case {
    const char* name;
    int family;
    const char* host;
    bool other_user;
  };
  for (const Case& c : {Case{"own ipv4", AF_INET, "127.0.0.1", false},
                        Case{"other ipv4", AF_INET, "127.0.0.1", true},
                        Case{"other ipv4 wildcard", AF_INET, "0.0.0.0", true},
                        Case{"other ipv6 wildcard", AF_INET6, "::", true}}) {
    SCOPED_TRACE(c.name);
    // The listener prints its port once it listens, then waits for stdin.
    base::SpawnOptions o;
    std::vector<std::string> python = {
        "/usr/bin/python3", "-c",
        std::string("import socket,sys\n"
                    "s=socket.socket(socket.") +
            (c.family == AF_INET ? "AF_INET" : "AF_INET6") +
            ")\n"
            "s.bind(('" + c.host + "',0))\n"
            "s.listen()\n"
            "print(s.getsockname()[1],flush=True)\n"
            "sys.stdin.read()\n"};
    // For another user the setpriv words come first and the python command is appended to them;
    // otherwise the command line starts with python directly.
    if (c.other_user) {
      o.argv = {"/usr/bin/setpriv", "--reuid", std::to_string(testing::kOtherUid), "--regid",
                std::to_string(testing::kOtherUid), "--clear-groups"};
    }
    o.argv.insert(o.argv.end(), python.begin(), python.end());
    // The open pipe keeps the child listening, since its script ends when standard input reaches
    // end of file. If this process dies, the pipe closes and the listener goes too.
    o.in = base::Stdio::pipe();
    o.out = base::Stdio::pipe();
    auto child = base::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    std::string port_text;
    char ch = 0;
    while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') port_text += ch;
    // An empty text means the child closed its output without printing a port, for instance
    // because the bind failed. Stopping here also keeps std::stoi from throwing.
    ASSERT_FALSE(port_text.empty());
    const int port = std::stoi(port_text);
    const uid_t want = c.other_user ? static_cast<uid_t>(testing::kOtherUid) : ::geteuid();
    for (auto [name, lookup] : lookups) {
      SCOPED_TRACE(name);
      auto uid = lookup("127.0.0.1", port);
      ASSERT_TRUE(uid) << uid.error().message();
      ASSERT_TRUE(uid->has_value());
      // Two layers are unwrapped: the result, which says whether the lookup worked, and the
      // optional, which says whether anything listens.
      EXPECT_EQ(**uid, want);
      // A listener on 127.0.0.1 alone leaves 127.0.0.2 free: none, no error.
      auto none = lookup("127.0.0.2", port);
      ASSERT_TRUE(none) << none.error().message();
      if (c.family == AF_INET && std::string_view(c.host) == "127.0.0.1") {
        EXPECT_FALSE(none->has_value());
      }
    }
    const LoopbackListeners listeners = tcp_loopback_listeners(port);
    EXPECT_EQ(listeners.others, c.other_user);
    // Inodes are collected for this user's listeners alone; another user's listener sets `others`
    // and leaves `own` empty, which also makes all_own() false.
    EXPECT_EQ(listeners.own.size(), c.other_user ? 0u : 1u);
    EXPECT_EQ(listeners.all_own(), !c.other_user);
    if (!c.other_user) {
      // Both processes run as the same user, so a uid could not tell them apart. The inode can:
      // the child has that socket in its descriptor table and this process does not.
      EXPECT_TRUE(holds_socket(child->pid(), listeners.own));
      EXPECT_FALSE(holds_socket(::getpid(), listeners.own));
    }
    (void)child->terminate(std::chrono::seconds(2));
  }
  EXPECT_FALSE(tcp_listener_uid("not an address", 1));
}

// Who a dial to 127.0.0.1:port reaches, asked for the process that should
// hold it. Another user's listener that can never take that dial (on ::1,
// an IPv6-only wildcard, another 127/8 address) changes nothing beside
// ours; one that can take it is never ours.
TEST(Peer, TheHolderOfALoopbackDial) {
  auto [ours, address] = loopback_listener(AF_INET);
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  base::SpawnOptions o;
  // A process of the same user that holds no listener, to show that ownership by user is not
  // enough when a particular holder is named.
  o.argv = {"sleep", "60"};
  auto other_process = base::spawn(o);
  ASSERT_TRUE(other_process) << other_process.error().message();
  const pid_t me = ::getpid();

  EXPECT_EQ(loopback_port_holder(port, me), PortHolder::kHolder);
  // With holder 0 any process of this user will do, so the answer agrees with the one for our own
  // pid. Naming the sleeping process gives kNotHolder for the very same listener.
  EXPECT_EQ(loopback_port_holder(port, 0), PortHolder::kHolder);
  EXPECT_EQ(loopback_port_holder(port, other_process->pid()), PortHolder::kNotHolder);
  struct Beside {
    const char* host;
    bool v6only;
  };
  // These addresses can be bound while ours is on 127.0.0.1. A "::" that also takes IPv4 would
  // collide with it, so that case waits for the second table, after our listener has closed.
  for (const Beside& b : {Beside{"::1", false}, Beside{"::1", true}, Beside{"::", true},
                          Beside{"127.0.0.2", false}}) {
    SCOPED_TRACE(std::string(b.host) + (b.v6only ? " v6only" : ""));
    auto stranger = testing::listen_as_other_user(port, b.host, b.v6only);
    ASSERT_TRUE(stranger);
    EXPECT_EQ(loopback_port_holder(port, me), PortHolder::kHolder);
    EXPECT_EQ(loopback_port_holder(port, 0), PortHolder::kHolder);
    EXPECT_EQ(loopback_port_holder(port, other_process->pid()), PortHolder::kNotHolder);
    EXPECT_EQ(stranger->heard(), "end\n");
  }
  // Frees the port for the cases below, which bind the same number, one of them on the very same
  // address. No connection was made to this listener, so no TIME_WAIT is left in the way.
  ours.reset();

  // Without ours: a listener that takes the dial is another user's; one
  // that cannot take it leaves the dial to be refused.
  struct Alone {
    const char* host;
    bool v6only;
    PortHolder want;
  };
  for (const Alone& c :
       {Alone{"127.0.0.1", false, PortHolder::kNotHolder},
        Alone{"::", false, PortHolder::kNotHolder}, Alone{"::1", false, PortHolder::kNobody},
        Alone{"::", true, PortHolder::kNobody}}) {
    SCOPED_TRACE(std::string(c.host) + (c.v6only ? " v6only" : "") + " alone");
    auto stranger = testing::listen_as_other_user(port, c.host, c.v6only);
    ASSERT_TRUE(stranger);
    // Nothing of ours listens any more, so naming this process or naming none gives the same
    // answer: kNotHolder when another user's listener would take the dial, kNobody when it would
    // be refused.
    EXPECT_EQ(loopback_port_holder(port, me), c.want);
    EXPECT_EQ(loopback_port_holder(port, 0), c.want);
    (void)stranger->heard();
  }
  (void)other_process->terminate(std::chrono::seconds(2));
}

// A terminal session with a process in it, one that left it for a session
// of its own, and one with another mark: the lookup by session id and the
// lookup by terminal both find the first two that still hold the terminal
// and carry the mark exactly, never the one that left.
TEST(Proc, TheProcessesStillInATerminalSession) {
  TempHome home;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  base::UniqueFd master_fd(master), slave_fd(slave);
  struct stat st {};
  // For a terminal device st_rdev is the number of the device itself, which the lookup by terminal
  // is given below.
  ASSERT_EQ(::fstat(slave, &st), 0);
  const std::string pids = home.root() + "/pids";
  base::SpawnOptions o;
  // setsid -c: a session of its own with the terminal on its input as its
  // controlling terminal.
  o.argv = {"setsid", "-c", "sh", "-c",
            "echo $$ > '" + pids + ".sh'\n"
            "sleep 100 & echo $! > '" + pids + ".in'\n"
            "setsid sleep 100 & echo $! > '" + pids + ".own'\n"
            "TAVRIN_T_MARK=m-x sleep 100 & echo $! > '" + pids + ".other'\n"
            "wait\n"};
  // The shell and its children inherit this mark, except the one started with TAVRIN_T_MARK=m-x in
  // front, which overrides it for itself.
  o.set_env = {{"TAVRIN_T_MARK", "m"}};
  o.in = base::Stdio::from_fd(slave);
  o.out = base::Stdio::from_fd(slave);
  // Makes the spawned setsid a group leader. A leader cannot start a session, so setsid forks and
  // the shell gets a pid other than c->pid(); that is why the pids are read from files.
  o.group = base::SpawnOptions::Group::kNewGroup;
  auto c = base::spawn(o);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Gives 0 while the file is missing or still empty, which the wait below takes as not ready yet.
  auto pid_of = [&](const char* leaf) {
    pid_t p = 0;
    std::ifstream(pids + leaf) >> p;
    return p;
  };
  // The shell can write a background pid before that child has run exec. Until then the child is a
  // copy of sh, without its own session or mark, so the wait goes on until every command line
  // starts with its final program.
  ASSERT_TRUE(testing::eventually("the four pids", [&] {
    for (const char* leaf : {".sh", ".in", ".own", ".other"}) {
      if (pid_of(leaf) <= 0) return false;
      auto argv = process_cmdline(pid_of(leaf));
      if (!argv || argv->empty() || (*argv)[0] != (std::string(leaf) == ".sh" ? "sh" : "sleep"))
        return false;
    }
    return true;
  }));
  const pid_t sh = pid_of(".sh"), in = pid_of(".in"), own = pid_of(".own");
  // A session's id is the pid of its leader, here the shell. The sleep started plainly shares it,
  // while the one run through setsid leads a session of its own.
  ASSERT_EQ(*process_session(sh), sh);
  EXPECT_EQ(*process_session(in), sh);
  EXPECT_NE(*process_session(own), sh);
  // The lookup returns pids in ascending order. The child's is usually the larger, but pid numbers
  // wrap around, so the expected pair is sorted as well.
  const std::vector<pid_t> want = {std::min(sh, in), std::max(sh, in)};
  // A session or terminal of 0 means that it is not given. The three calls search by session, by
  // terminal and by both, and must agree on the shell and its plain sleep.
  EXPECT_EQ(pids_in_terminal("TAVRIN_T_MARK", "m", sh, 0), want);
  EXPECT_EQ(pids_in_terminal("TAVRIN_T_MARK", "m", 0, st.st_rdev), want);
  EXPECT_EQ(pids_in_terminal("TAVRIN_T_MARK", "m", sh, st.st_rdev), want);
  // Marks are matched whole, and a lookup that names nothing finds nothing.
  EXPECT_TRUE(pids_in_terminal("TAVRIN_T_MARK", "", sh, 0).empty());
  // A name that is a mere prefix of the variable finds nothing, just as the empty value above
  // does. The other direction is covered too: searching for "m" did not return the process marked
  // "m-x".
  EXPECT_TRUE(pids_in_terminal("TAVRIN_T_MAR", "m", sh, 0).empty());
  EXPECT_TRUE(pids_in_terminal("TAVRIN_T_MARK", "m", 0, 0).empty());
  EXPECT_EQ(pids_in_terminal("TAVRIN_T_MARK", "m-x", sh, 0),
            std::vector<pid_t>{pid_of(".other")});
  for (const char* leaf : {".sh", ".in", ".own", ".other"}) {
    // The guard matters because pid_of gives 0 for an unreadable file, and kill(0, ...) would
    // signal this test's own process group. The processes are killed one by one, as one of them
    // has left the session.
    if (pid_of(leaf) > 1) ::kill(pid_of(leaf), SIGKILL);
  }
  (void)c->wait();
}

// A connection holds its own end's port as a listener does: the socket
// tables show whose it is and which process holds it, and, once this end
// closed first, the TIME_WAIT it leaves behind, owned by no one.
TEST(Peer, ConnectionsThatHoldAPort) {
  // The script connects two sockets inside one process and prints the port of the dialing end.
  // After a line on standard input it closes that end first, so TIME_WAIT falls on the printed
  // port; recv returns once the close has arrived, and only then does the far end close.
  base::SpawnOptions o;
  o.argv = {"/usr/bin/setpriv", "--reuid", std::to_string(testing::kOtherUid), "--regid",
            std::to_string(testing::kOtherUid), "--clear-groups", "/usr/bin/python3", "-c",
            "import socket,sys\n"
            "srv=socket.socket()\n"
            "srv.bind(('127.0.0.1',0))\n"
            "srv.listen()\n"
            "c=socket.socket()\n"
            "c.bind(('127.0.0.1',0))\n"
            "c.connect(srv.getsockname())\n"
            "far,_=srv.accept()\n"
            "print(c.getsockname()[1],flush=True)\n"
            "sys.stdin.readline()\n"
            "c.close()\n"
            "far.recv(1)\n"
            "far.close()\n"
            "print('closed',flush=True)\n"
            "sys.stdin.read()\n"};
  o.in = base::Stdio::pipe();
  o.out = base::Stdio::pipe();
  auto child = base::spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  // Reads one byte at a time so that nothing after the newline is consumed; a larger read could
  // swallow part of a later line that the next call waits for.
  auto line = [&] {
    std::string text;
    char ch = 0;
    while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') text += ch;
    return text;
  };
  const std::string port_text = line();
  ASSERT_FALSE(port_text.empty());
  const int port = std::stoi(port_text);
  for (bool proc_only : {false, true}) {
    SCOPED_TRACE(proc_only ? "proc" : "diag");
    auto held = tcp_sockets_on("127.0.0.1", port, proc_only);
    // One socket, although the accepted end names this port too: there it is the remote port, and
    // just a socket's own end counts as holding it.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].state, 1);  // established
    EXPECT_EQ(held[0].uid, static_cast<uid_t>(testing::kOtherUid));
    ASSERT_NE(held[0].inode, 0u);
    // setpriv replaces itself with python through exec, so the pid that was spawned is the one
    // holding the socket.
    EXPECT_EQ(pids_holding_socket(held[0].inode), std::vector<pid_t>{child->pid()});
    EXPECT_TRUE(tcp_sockets_on("127.0.0.2", port, proc_only).empty());
  }
  // The newline lets the script go on to its closes. Waiting for "closed" keeps the second pair of
  // lookups from running while the connection is still established.
  ASSERT_EQ(::write(child->stdin_pipe().get(), "\n", 1), 1);
  ASSERT_EQ(line(), "closed");
  for (bool proc_only : {false, true}) {
    SCOPED_TRACE(proc_only ? "proc" : "diag");
    auto held = tcp_sockets_on("127.0.0.1", port, proc_only);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].state, kTcpTimeWait);
    EXPECT_EQ(held[0].inode, 0u);
  }
  (void)child->terminate(std::chrono::seconds(2));
}

// A socket of `family` bound on 127.0.0.1 (as such or IPv4-mapped) at
// `port`, 0 for one the system picks, with `reuse_port`.
base::UniqueFd loopback_v4_socket(int family, int port, bool reuse_port = false) {
  // Returns a socket that is bound but neither connected nor listening; the caller decides which
  // it becomes. SO_REUSEPORT has to be set before bind, and on both sockets, for two of them to
  // share a port.
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  if (reuse_port) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    ss = loopback_address(AF_INET, port).first;
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a->sin6_addr), 1);
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  return fd;
}

int local_port(int fd) {
  sockaddr_storage ss{};
  // The buffer is large enough for either family, and the one the kernel filled in decides where
  // the port is read, so callers need not say which kind of socket they pass.
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(Peer, WatchOfAPortReadsTheWholeTableOnlyWhenItsSocketsChange) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "ipv4" : "mapped");
    // A connection whose own end is the watched port.
    auto [server, address] = loopback_listener(AF_INET);
    // Binding before connecting fixes the client's own port early, so that it can be read and
    // later watched.
    base::UniqueFd client = loopback_v4_socket(family, 0);
    const int port = local_port(client.get());
    auto [to, len] = loopback_address(AF_INET, std::stoi(address.substr(address.rfind(':') + 1)));
    if (family == AF_INET6) {
      // The server's address, IPv4-mapped.
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
      // The port is already in network byte order and is copied without htons. It has to be read
      // before the memcpy below overwrites `to`, which it comes from.
      mapped.sin6_port = reinterpret_cast<sockaddr_in*>(&to)->sin_port;
      std::memcpy(&to, &mapped, sizeof mapped);
      len = sizeof mapped;
    }
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), len), 0);
    base::UniqueFd far(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(far);

    PortSocketWatch watch("127.0.0.1", port);
    for (int i = 0; i < 3; ++i) {
      auto held = watch.sockets();
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].state, 1);  // established
      EXPECT_EQ(held[0].uid, ::getuid());
      EXPECT_NE(held[0].inode, 0u);
    }
    // The first call found nothing remembered and read the whole table. The next two confirmed the
    // known connection by its address pair, so three calls cost one full read.
    EXPECT_EQ(watch.full_reads(), 1);

    // Closed from this end, the connection waits out TIME_WAIT there.
    client.reset();
    // The order decides where TIME_WAIT ends up: the side that closes first keeps it, here the
    // watched port. The far end must close as well, or the client's socket would stay in
    // FIN_WAIT2.
    far.reset();
    EXPECT_TRUE(testing::eventually("the connection in TIME_WAIT", [&] {
      auto held = watch.sockets();
      return held.size() == 1 && held[0].state == kTcpTimeWait && held[0].inode == 0;
    }));
    const int reads = watch.full_reads();
    // No exact count is possible, as polling may also catch the states between established and
    // TIME_WAIT, and every change seen costs another full read. Once the state has settled, a
    // further call must add none.
    EXPECT_GT(reads, 1);
    EXPECT_EQ(watch.sockets().size(), 1u);
    EXPECT_EQ(watch.full_reads(), reads);
  }

  // Listeners: one, then another beside it, then the first gone.
  base::UniqueFd first = loopback_v4_socket(AF_INET, 0, true);
  ASSERT_EQ(::listen(first.get(), 8), 0);
  const int port = local_port(first.get());
  PortSocketWatch watch("127.0.0.1", port);
  EXPECT_EQ(watch.sockets().size(), 1u);
  EXPECT_EQ(watch.sockets().size(), 1u);
  EXPECT_EQ(watch.full_reads(), 1);
  base::UniqueFd second = loopback_v4_socket(AF_INET6, port, true);
  ASSERT_EQ(::listen(second.get(), 8), 0);
  auto both = watch.sockets();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].state, kTcpListen);
  EXPECT_EQ(both[1].state, kTcpListen);
  // The new listener shows up in the small listener table, which every call reads, and that
  // triggers the second full read.
  EXPECT_EQ(watch.full_reads(), 2);
  first.reset();
  EXPECT_EQ(watch.sockets().size(), 1u);
  EXPECT_EQ(watch.full_reads(), 3);
  second.reset();
  EXPECT_TRUE(watch.sockets().empty());
  // Nothing found explains nothing: each look reads the table.
  EXPECT_TRUE(watch.sockets().empty());
  // Reads so far: one for the first listener, one when the second came, one when the first went,
  // one when the last went, and one more for the repeated empty look, which makes 5.
  EXPECT_EQ(watch.full_reads(), 5);
}

TEST(Proc, StatParsingSurvivesOddNames) {
  // A command name with spaces and parentheses must not shift the fields.
  TempHome home;
  // /proc/PID/stat puts the name in parentheses, giving something like "12 (a) (b c) S 7". Cutting
  // at the first ")" would take "(b" for the state and "c)" for the parent; cutting at the last
  // one gives S and 7.
  const std::string odd = home.root() + "/a) (b c";
  ASSERT_EQ(symlink("/bin/sleep", odd.c_str()), 0);
  base::SpawnOptions o;
  o.argv = {odd, "100"};
  auto c = base::spawn(o);
  ASSERT_TRUE(c.has_value());
  // The process takes the odd name at exec. Asking earlier would parse the name it had before and
  // prove nothing.
  EXPECT_TRUE(testing::eventually("the exec of the odd name", [&] {
    auto a = process_cmdline(c->pid());
    return a && !a->empty() && (*a)[0] == odd;
  }));
  EXPECT_EQ(*parent_pid(c->pid()), getpid());
  EXPECT_TRUE(process_alive(c->pid()));
  (void)c->terminate(std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavrin::platform
