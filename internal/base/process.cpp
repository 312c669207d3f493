#include "internal/base/process.h"

namespace tavrin::base {
struct Child::State {
  pid_t pid = -1;
  UniqueFd in, out, err;
};
std::string ExitStatus::describe() const { return {}; }
Child::Child(std::unique_ptr<State> s) : state_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;
pid_t Child::pid() const { return state_->pid; }
UniqueFd& Child::stdin_pipe() { return state_->in; }
UniqueFd& Child::stdout_pipe() { return state_->out; }
UniqueFd& Child::stderr_pipe() { return state_->err; }
Result<std::optional<ExitStatus>> Child::try_wait() { return error("not implemented"); }
Result<ExitStatus> Child::wait() { return error("not implemented"); }
Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::nanoseconds) { return error("not implemented"); }
Result<ExitStatus> Child::wait(const ContextPtr&) { return error("not implemented"); }
Result<void> Child::signal(int) { return error("not implemented"); }
Result<void> Child::signal_group(int) { return error("not implemented"); }
Result<ExitStatus> Child::terminate(std::chrono::nanoseconds) { return error("not implemented"); }
bool Child::reaped() const { return false; }
bool Child::own_group() const { return false; }
Result<Child> spawn(const SpawnOptions&) { return error("not implemented"); }
Result<RunOutput> run(SpawnOptions, const ContextPtr&, std::size_t, std::optional<std::string>) { return error("not implemented"); }
void ignore_sigpipe() {}
}  // namespace tavrin::base
