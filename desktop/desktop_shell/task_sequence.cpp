/*
 * One atomic fetch_add both reads and advances the counter, so callers need no lock.
 */
#include "desktop/desktop_shell/task_sequence.h"

#include <atomic>

namespace tavrin::desktop_shell {
namespace {

std::atomic<uint64_t> task_sequence{0};

}  // namespace

uint64_t next_task_sequence() { return task_sequence.fetch_add(1); }

}  // namespace tavrin::desktop_shell
