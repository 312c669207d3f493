// A stand-in for the desktop in process tests of configuration scripts: it
// runs one script (read from the file named by its first argument) through
// execute_api_config_script, writes the answer to the file named by its
// second argument, and then waits to be killed, so that a test can end it
// with SIGKILL while the script runs or while the transaction is open. A
// third argument "TOKEN AGENT REVISION" names the routing transaction the
// run belongs to. TAVRIN_SCRIPT_LIMIT, when set, is the script's time limit
// in seconds.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/agent_environment/api_config_script.h"
#include "internal/base/files.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s SCRIPT-FILE ANSWER-FILE [ROUTING]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream script;
  script << in.rdbuf();
  tavrin::agent_environment::ApiConfigScriptRequest request{script.str(), "shell", nullptr};
  tavrin::agent_environment::ApiConfigScriptOptions options;
  if (const char* limit = std::getenv("TAVRIN_SCRIPT_LIMIT"))
    options.limit_seconds = std::strtoull(limit, nullptr, 10);
  if (argc == 4) {
    std::istringstream words(argv[3]);
    tavrin::agent_environment::ApiConfigRouting routing;
    words >> routing.token >> routing.agentId >> routing.revision;
    options.routing = routing;
  }
  auto got = tavrin::agent_environment::execute_api_config_script(request, options);
  const std::string answer = got ? got->dump() : "error: " + got.error().message();
  if (!tavrin::base::write_file_atomic(argv[2], answer + "\n")) return 1;
  for (;;) ::pause();
}
