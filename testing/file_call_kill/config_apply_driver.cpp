// tavrin-config-apply-driver: the desktop's side of applying a configuration,
// as a process that crash tests run under the file-call kill library
// (file_call_kill.c) and kill at any of its own file calls. The daemon's
// routing transaction is a stand-in kept in files of DAEMON-DIR, changed
// with the library held, so that only the desktop's own calls count:
// "pending-<token>" while the daemon holds the token, "active-<agent>"
// holding the revision the daemon committed for the Agent.
//
//   apply SCRIPT-FILE TOKEN AGENT REVISION DAEMON-DIR OUTCOME [ARM]
//       runs the script (execute_api_config_script, naming the routing
//       transaction), then OUTCOME: "commit" (the daemon commits, the
//       transaction is committed, the token finished), "rollback" (the
//       daemon refuses the commit: the transaction is rolled back and the
//       token released) or "open" (prints "open" and waits to be killed).
//       ARM "commit" starts counting only after the script ran.
//   reapply SCRIPT-FILE DAEMON-DIR ROOM
//       applies the script for Agent "codex" (token tok1, revision
//       rev-tok1), the daemon refuses it, and its rollback fails (the
//       backup of its first journal line is set aside as "0.bak.away");
//       then, with ROOM "freed" the backup is put back (a full disk that
//       got room) and with "short" it stays away; then counting starts and
//       the same script is applied again (tok2, rev-tok2) and committed.
//   recover DAEMON-DIR
//       settles what dead runs left (recover_abandoned), as a start does.
//
// Like the desktop, it ends on the terminate, hang-up and interrupt signals
// as its window's close does (the desktop's own hook): running scripts
// ended and their runs rolled back, their tokens released. Its scripts see
// its pid as TAVRIN_DRIVER_PID.
//
// Prints "calls N" (the file calls counted) when it ends by itself, after
// the answer or failure text of the run.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/agent_environment/api_config_script.h"
#include "desktop/agent_environment/api_config_transaction.h"
#include "desktop/desktop_shell/terminate.h"
#include "internal/base/files.h"

namespace {

namespace ae = tavrin::agent_environment;
namespace tx = ae::api_config_transaction;
namespace fs = std::filesystem;

template <class F>
F* shim(const char* name) {
  return reinterpret_cast<F*>(::dlsym(RTLD_DEFAULT, name));
}

void arm() {
  if (auto f = shim<void()>("tavrin_file_calls_arm")) f();
}
void hold(bool on) {
  if (auto f = shim<void(int)>("tavrin_file_calls_hold")) f(on ? 1 : 0);
}
long calls() {
  auto f = shim<long()>("tavrin_file_calls");
  return f ? f() : 0;
}

// The daemon's files, changed without counting.
struct Daemon {
  fs::path dir;
  void put(const std::string& name, const std::string& text) const {
    hold(true);
    (void)tavrin::base::write_file_atomic((dir / name).string(), text);
    hold(false);
  }
  void drop(const std::string& name) const {
    hold(true);
    std::error_code ec;
    fs::remove(dir / name, ec);
    hold(false);
  }
  std::string get(const std::string& name) const {
    hold(true);
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    hold(false);
    return s.str();
  }
  // How the daemon settles a dead run's token: committed when the Agent's
  // active revision is the run's; the token is gone afterwards.
  tx::AskRouting ask() const {
    return [this](const tx::RoutingRecord& r) {
      const bool committed = r.succeeded && get("active-" + r.agent_id) == r.revision;
      drop("pending-" + r.token);
      return committed ? tx::Settled::kCommitted : tx::Settled::kNotCommitted;
    };
  }
};

// Set once the terminate signal's hook runs.
std::atomic<bool> terminating{false};

int finish_with(int code) {
  std::printf("calls %ld\n", calls());
  std::fflush(stdout);
  // Sent an ending signal (by the library, or the hook runs): the program
  // ends by it once its hook ran.
  const char* sig = std::getenv("TAVRIN_KILL_SIGNAL");
  const char* at = std::getenv("TAVRIN_KILL_AT");
  if (terminating || (sig && *sig && std::strcmp(sig, "KILL") != 0 && at && std::atol(at) > 0 &&
                      calls() >= std::atol(at))) {
    for (;;) ::pause();
  }
  return code;
}

std::string read_script(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream script;
  script << in.rdbuf();
  return script.str();
}

// One apply through the routing transaction `token`: the answer, or the
// failure text printed and the token dropped.
tavrin::base::Result<nlohmann::ordered_json> apply(const std::string& script,
                                                   const std::string& token,
                                                   const std::string& agent,
                                                   const std::string& revision,
                                                   const Daemon& daemon) {
  daemon.put("pending-" + token, "");
  ae::ApiConfigScriptOptions options;
  options.ask = daemon.ask();
  options.routing = ae::ApiConfigRouting{token, agent, revision};
  auto ran = ae::execute_api_config_script({script, "shell", nullptr}, options);
  if (!ran) {
    std::printf("failed %s\n", ran.error().message().c_str());
    daemon.drop("pending-" + token);
    return ran;
  }
  std::printf("ran %s\n", ran->dump().c_str());
  return ran;
}

// The daemon commits the run and the desktop finishes it.
int commit(const std::string& id, const std::string& token, const std::string& agent,
           const std::string& revision, const Daemon& daemon) {
  daemon.put("active-" + agent, revision);
  auto done = ae::finish_api_config_script(id, true);
  daemon.drop("pending-" + token);
  return finish_with(done ? 0 : 1);
}

int reapply(const std::string& script, const Daemon& daemon, const std::string& room) {
  auto first = apply(script, "tok1", "codex", "rev-tok1", daemon);
  if (!first) return finish_with(1);
  const std::string id = (*first)["transactionId"].get<std::string>();
  auto dir = tx::directory(id);
  if (!dir) return finish_with(1);
  hold(true);
  std::error_code ec;
  fs::rename(*dir / "0.bak", *dir / "0.bak.away", ec);
  hold(false);
  if (ec || ae::finish_api_config_script(id, false)) {
    std::printf("the rollback did not fail\n");
    return finish_with(1);
  }
  daemon.drop("pending-tok1");
  if (room == "freed") {
    hold(true);
    fs::rename(*dir / "0.bak.away", *dir / "0.bak", ec);
    hold(false);
  }
  arm();
  auto again = apply(script, "tok2", "codex", "rev-tok2", daemon);
  if (!again) return finish_with(1);
  return commit((*again)["transactionId"].get<std::string>(), "tok2", "codex", "rev-tok2",
                daemon);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string daemon_dir = mode == "apply" && argc >= 7   ? argv[6]
                                 : mode == "reapply" && argc == 5 ? argv[3]
                                 : mode == "recover" && argc == 3 ? argv[2]
                                                                  : "";
  if (daemon_dir.empty() || (mode == "apply" && argc != 8 && argc != 9)) {
    std::fprintf(stderr,
                 "usage: %s apply SCRIPT TOKEN AGENT REVISION DAEMON-DIR OUTCOME [ARM] | "
                 "reapply SCRIPT DAEMON-DIR ROOM | recover DAEMON-DIR\n",
                 argv[0]);
    return 2;
  }
  static const Daemon daemon{daemon_dir};
  tavrin::desktop_shell::end_on_terminate([] {
    terminating = true;
    ae::end_config_scripts_at_exit(daemon.ask());
  });
  ::setenv("TAVRIN_DRIVER_PID", std::to_string(::getpid()).c_str(), 1);
  if (mode == "recover") {
    arm();
    for (const auto& n : tx::recover_abandoned(daemon.ask())) std::printf("notice %s\n", n.c_str());
    return finish_with(0);
  }
  if (mode == "reapply") return reapply(read_script(argv[2]), daemon, argv[4]);

  const std::string token = argv[3], agent = argv[4], revision = argv[5], outcome = argv[7];
  const bool arm_at_commit = argc == 9 && std::string(argv[8]) == "commit";
  if (!arm_at_commit) arm();
  auto ran = apply(read_script(argv[2]), token, agent, revision, daemon);
  if (!ran) return finish_with(1);
  const std::string id = (*ran)["transactionId"].get<std::string>();
  if (outcome == "open") {
    std::printf("open\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (arm_at_commit) arm();
  if (outcome == "commit") return commit(id, token, agent, revision, daemon);
  auto done = ae::finish_api_config_script(id, false);
  daemon.drop("pending-" + token);
  if (!done) std::printf("failed %s\n", done.error().message().c_str());
  return finish_with(done ? 0 : 1);
}
