#pragma once
// One bounded exchange with a started child: a request written to its stdin
// while both of its output streams are read, all under one time limit. For
// the desktop's children that take their request on stdin (daemon and
// configuration requests, profile runs, API checks). A child that never
// reads, or a process it left behind that holds its stdin, cannot hold the
// caller past the limit, and a child that answers while it reads is not
// stalled by a full output pipe.
//
// Any thread; keeps no state. The writer is a thread of its own,
// "tavrin-stdin-writer", joined before the call returns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/desktop_base/child_process.h"
#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace tavrin::daemon_client {

struct ExchangeOutput : desktop_base::ChildOutput {
  // Writing the request failed for another reason than the child closing
  // its end. A child that ends or closes its stdin before it has taken the
  // whole request is no failure here: its status and output tell.
  std::optional<base::Error> input_error;
};

// Writes `input` (when given) to the child's stdin pipe and closes it, while
// desktop_base::wait_child_output_timeout waits for the child and reads its
// outputs, each kept up to `keep` bytes. The time limit of `seconds` covers
// the write: at the limit the child is ended even when it never read. The
// child has exited and been reaped when this returns. Failures: those of the
// bounded wait (kProbeTimedOut included), and the writer thread's start
// (the child was ended).
// REQUIRES: the child has a stdin pipe when `input` is given.
base::Result<ExchangeOutput> exchange_child_output_timeout(
    base::Child child, std::optional<std::string> input, std::uint64_t seconds,
    std::size_t keep = desktop_base::kKeepAll);

// "answer larger than <keep> bytes": the cause of refusing an output that
// passed its cap.
std::string answer_too_large(std::size_t keep);

}  // namespace tavrin::daemon_client
