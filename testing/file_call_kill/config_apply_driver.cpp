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
//   recover DAEMON-DIR
//       settles what dead runs left (recover_abandoned), as a start does.
//
// Prints "calls N" (the file calls counted) when it ends by itself, after
// the answer or failure text of the run.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/agent_environment/api_config_script.h"
#include "desktop/agent_environment/api_config_transaction.h"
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

int finish_with(int code) {
  std::printf("calls %ld\n", calls());
  std::fflush(stdout);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recover" && argc == 3) {
    Daemon daemon{argv[2]};
    arm();
    for (const auto& n : tx::recover_abandoned(daemon.ask())) std::printf("notice %s\n", n.c_str());
    return finish_with(0);
  }
  if (mode != "apply" || (argc != 8 && argc != 9)) {
    std::fprintf(stderr,
                 "usage: %s apply SCRIPT TOKEN AGENT REVISION DAEMON-DIR OUTCOME [ARM] | "
                 "recover DAEMON-DIR\n",
                 argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream script;
  script << in.rdbuf();
  const std::string token = argv[3], agent = argv[4], revision = argv[5], outcome = argv[7];
  const bool arm_at_commit = argc == 9 && std::string(argv[8]) == "commit";
  Daemon daemon{argv[6]};
  daemon.put("pending-" + token, "");

  ae::ApiConfigScriptOptions options;
  options.ask = daemon.ask();
  options.routing = ae::ApiConfigRouting{token, agent, revision};
  if (!arm_at_commit) arm();
  auto ran = ae::execute_api_config_script({script.str(), "shell", nullptr}, options);
  if (!ran) {
    std::printf("failed %s\n", ran.error().message().c_str());
    daemon.drop("pending-" + token);
    return finish_with(1);
  }
  std::printf("ran %s\n", ran->dump().c_str());
  const std::string id = (*ran)["transactionId"].get<std::string>();
  if (outcome == "open") {
    std::printf("open\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (arm_at_commit) arm();
  if (outcome == "commit") {
    daemon.put("active-" + agent, revision);
    auto done = ae::finish_api_config_script(id, true);
    daemon.drop("pending-" + token);
    return finish_with(done ? 0 : 1);
  }
  auto done = ae::finish_api_config_script(id, false);
  daemon.drop("pending-" + token);
  if (!done) std::printf("failed %s\n", done.error().message().c_str());
  return finish_with(done ? 0 : 1);
}
