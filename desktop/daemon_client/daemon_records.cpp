/*
 * Binds the strict JSON reader and writer to the daemon's records; their strict_fields lists
 * decide which keys are read, required and written back.
 */
#include "desktop/daemon_client/daemon_records.h"

namespace tavrin::daemon_client {

base::Result<DaemonResponse> read_daemon_response(std::string_view output) {
  return strict::read<DaemonResponse>(output);
}

std::string write_task_list(const std::vector<DaemonTask>& tasks) {
  return strict::write(strict::to_value(tasks));
}

std::string write_runtime_list(const std::vector<DaemonRuntime>& runtimes) {
  return strict::write(strict::to_value(runtimes));
}

}  // namespace tavrin::daemon_client
