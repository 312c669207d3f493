#pragma once
// The desktop's table of named commands: the one door between the page and
// the desktop program. For each command it fixes the name, where its work
// runs and a handler that reads the command's arguments from the page's JSON
// object and does (or hands on) the work. The table is fixed at build time
// and never changes.
//
// Who runs what: the toolkit (or the loopback bridge) looks a name up with
// find_command(). An unknown name is answered command_not_found(name) and
// nothing else happens. A kThread command is run with run_command() on the
// one delivery thread, in call order; kTask and kPool commands are run with
// run_command() on a worker of the blocking pool, concurrently. Answers go
// back in completion order.
//
// Answers: a value as JSON (null for commands that produce nothing;
// records keep their declared key order, hence ordered_json), or one
// failure text that the page receives as a plain string. Argument errors
// come before any work starts and have the form
//   invalid args `<key>` for command `<name>`: <cause>
//
// Channel arguments: see desktop_shell/app.h ({"__tavrinChannel": id}).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "desktop/desktop_shell/arg_reader.h"
#include "internal/base/errors.h"

namespace tavrin::command_table {

using desktop_shell::App;
using desktop_shell::ArgReader;
using desktop_shell::CommandArgs;

enum class CommandMode {
  kThread,  // read and run to completion on the delivery thread
  kTask,    // an asynchronous task; its work runs inside the task
  kPool,    // an asynchronous task that hands its work to the blocking pool
};

// A command's answer: a value as JSON, or the error whose text the page
// receives.
using CommandResult = base::Result<nlohmann::ordered_json>;
using CommandHandler = CommandResult (*)(App& app, const CommandArgs& args);

struct Command {
  std::string_view name;
  CommandMode mode;
  CommandHandler handler;
  // For commands off the delivery thread: the failure text answered when the
  // work ends abnormally (throws); "{}" stands for the failure's cause.
  std::string_view worker_failure;
};

// The whole table, in the documented order (62 entries).
std::span<const Command> command_table();

// Exact, case-sensitive lookup; null when the table lacks the name.
const Command* find_command(std::string_view name);

// "Command <name> not found".
std::string command_not_found(std::string_view name);

// What the program does as it ends (the window's exit request and exit,
// the loopback bridge's end): ends the scripts of running configuration
// runs (rolled back, their routing tokens released), the in-app terminal
// children, which
// also stops every later daemon start, and a running update download,
// whose files go with it. The task daemon, its session hosts and their
// Agents outlive the program. Blocks until those children are reaped; safe
// to call again.
void end_children_at_exit(App& app);

// What a desktop that died in the middle left is settled now, in the
// background: configuration runs (agent_environment::settle_dead_config_runs).
// Called once as the program starts.
void settle_at_start(App& app);

// A call's arguments from the JSON text that its caller sent (the window's
// page or the loopback bridge's client), kept beside the parsed value so
// that record readers see it as it was sent. Empty text: no arguments
// (null); text that is no JSON: a bytes payload.
CommandArgs command_args(std::string text, std::uint64_t page_load);

// Runs one command's handler and answers its outcome. A handler that throws
// is answered with the command's worker_failure text, "{}" replaced by the
// exception's text (commands without one use "命令执行异常：{}"); nothing
// escapes. Safe on any thread.
CommandResult run_command(App& app, const Command& command, const CommandArgs& args);

}  // namespace tavrin::command_table
