#include "internal/base/context.h"

namespace tavrin::base {
struct Context::State {};
Context::Context() = default;
Context::~Context() = default;
ContextPtr Context::background() { return ContextPtr(new Context()); }
ContextPtr Context::with_cancel(const ContextPtr&) { return ContextPtr(new Context()); }
ContextPtr Context::with_deadline(const ContextPtr&, SteadyTime) { return ContextPtr(new Context()); }
ContextPtr Context::with_timeout(const ContextPtr&, std::chrono::nanoseconds) { return ContextPtr(new Context()); }
void Context::cancel() {}
bool Context::done() const { return false; }
Error Context::err() const { return Error(); }
std::optional<SteadyTime> Context::deadline() const { return std::nullopt; }
bool Context::wait_for(std::chrono::nanoseconds) const { return false; }
void Context::wait() const {}
int Context::fd() const { return -1; }
int Context::poll_timeout_ms(int cap_ms) const { return cap_ms; }
Context::CallbackId Context::on_done(std::function<void()>) { return 0; }
void Context::remove_callback(CallbackId) {}
void Context::finish(Error) {}
ContextPtr signal_context(const ContextPtr& parent) { return Context::with_cancel(parent); }
}  // namespace tavrin::base
