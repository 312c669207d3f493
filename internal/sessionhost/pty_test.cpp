// The program on the terminal: started with the descriptor limit the host
// itself started with, not the raised one.

#include "internal/sessionhost/pty.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/base/process.h"

namespace tavrin::sessionhost {
namespace {

TEST(Pty, TheProgramGetsTheStartedDescriptorLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // The soft limit drops to 256, or to the hard limit if that is smaller, and is then raised
  // again. The shell must print the lowered value, which shows that the child restored it before
  // exec.
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(base::raise_descriptor_limit());

  auto pty = open_pty(24, 80);
  ASSERT_TRUE(pty) << pty.error().message();
  PtyCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "echo limit=$(ulimit -Sn)"};
  cmd.cwd = "/";
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  auto child = spawn_on_pty(*pty, cmd);
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  char buf[256];
  // Output may arrive in pieces, so reading goes on until a line feed follows "limit="; 20 seconds
  // of silence or a failed read also ends it.
  while (out.find('\n', out.find("limit=")) == std::string::npos) {
    pollfd p{pty->master.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::read(pty->master.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  (void)child->wait();
  EXPECT_NE(out.find("limit=" + std::to_string(low.rlim_cur)), std::string::npos) << out;
  // The limit belongs to the whole process, so it is put back for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace tavrin::sessionhost
