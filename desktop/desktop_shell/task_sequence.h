#pragma once
// The desktop's one process-wide counter for generated names: the files of
// an update download and the ids of the desktop's own sessions. Each use
// takes the current value and advances it by one atomically, so no two
// users in the process ever get the same value. Any thread.

#include <cstdint>

namespace tavrin::desktop_shell {

// The counter's value before this call's increment (0 first).
uint64_t next_task_sequence();

}  // namespace tavrin::desktop_shell
