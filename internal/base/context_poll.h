#pragma once
// For code that polls a context's descriptor and times its poll out at the
// context's deadline itself (netio). Apart from context.h so that adding it
// did not rebuild the tree.

#include "internal/base/context.h"

namespace tavrin::base {

// ctx.fd() without arming the deadline timer: readable once the context is
// cancelled (here or in an ancestor); the deadline alone need not make it
// readable, so the poll must end at ctx.deadline() and then ask done().
// Spares a short-lived program the timer thread.
int cancel_fd(const Context& ctx);

}  // namespace tavrin::base
