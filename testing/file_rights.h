#pragma once
// Tests run as root, which reads every file whatever its mode. To see what
// the user sees of a file that another user left behind (what `sudo` makes),
// the work runs on a thread that has given up root's overriding of file
// modes; capabilities belong to a thread, so the rest of the test keeps them.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace tavrin::testing {

// Runs fn() on a thread without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH and
// waits for it.
template <class Fn>
void without_file_override(Fn&& fn) {
  std::thread t([&] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &head, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      data[cap / 32].effective &= ~(1u << (cap % 32));
      data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    ASSERT_EQ(::syscall(SYS_capset, &head, data), 0);
    std::forward<Fn>(fn)();
  });
  t.join();
}

}  // namespace tavrin::testing
