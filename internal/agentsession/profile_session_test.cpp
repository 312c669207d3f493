// A session end to end with the real programs: the daemon starts a real
// session host whose program is this build's tavrin-agent running the
// `profile` start workflow from a runtime cache file. The test types into
// the session through the host and sees the script answer, then the record
// settle when the workflow ends.

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agentsession/record.h"
#include "internal/agentsession/sessions.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/taskdaemon/server.h"
#include "testing/eventually.h"
#include "testing/lifecycle_plans.h"
#include "testing/session_host_client/session_host_client.h"
#include "testing/temp_home.h"

namespace tavrin::agentsession {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// Sends start and list requests straight to an in-process server's handler, and talks to the
// session host over its own port in between. The start reply carries a session record, and its
// endpoint and token address the later messages to the host. Input goes out after the prompt has
// been seen, and the greeting is awaited before the listing is polled for the end of the session.
TEST(ProfileSession, TheRealProfileRunsTheStartWorkflowInTheHost) {
  testing::TempHome home;
  const std::string root = home.root();
  const std::string agent = canonical_runtime_path(std::string(TAVRIN_BIN_DIR) + "/tavrin-agent");
  const std::string host =
      canonical_runtime_path(std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host");
  // The script written here sleeps 0.3 s after its greeting, so polls have time to read the text
  // before the workflow ends.
  const std::string cache = root + "/runtime-cache.json";
  // The start workflow asks a question on the terminal.
  testing::write_one_step_cache(
      cache, "startSession", "printf 'name? '\nread -r name\necho \"hello, $name\"\nsleep 0.3\n");
  fs::create_directories(root + "/tmp");

  taskdaemon::Server::Options o;
  o.version = "7.1.3";
  // The lambda holds copies of both paths. The same strings go into the request below as `program`
  // and `workerPath`.
  o.sessions = session_factory({.trusted_paths = [agent, host]() -> base::Result<TrustedPaths> {
    return TrustedPaths{agent, host};
  }});
  auto server = taskdaemon::Server::New(root + "/daemon", std::move(o));
  ASSERT_TRUE(server) << server.error().message();

  json::Value env = json::Value::object();
  for (const auto& [k, v] : home.env()) env[k] = v;
  env["TMPDIR"] = root + "/tmp";
  taskdaemon::Request start;
  start.version = taskdaemon::kProtocolVersion;
  start.action = "session_start";
  start.session = json::marshal(json::Value{
      {"sessionId", "p1"},
      {"agentId", "demo"},
      {"name", "Profile session"},
      {"workingDirectory", root},
      {"workerPath", host},
      {"program", agent},
      {"args", {"profile", "--agent", "demo", "--operation", "start", "--cache-file", cache}},
      {"env", env},
  });
  taskdaemon::Response started = (*server)->handle(start);
  ASSERT_TRUE(started.ok) << started.error;
  Session s = *session_from_json(*json::decode_all(*started.session));
  const int port = std::stoi(s.endpoint.substr(s.endpoint.rfind(':') + 1));

  // A reply that does not parse counts as empty output, so a waiting caller polls again instead of
  // failing.
  auto output = [&] {
    auto v = json::decode_all(testing::request(port, "TAVRIN " + s.token + " POLL 0\n"));
    if (!v) return std::string();
    auto bytes = base::base64_decode((*v)["output"].get<std::string>());
    return bytes ? *bytes : "";
  };
  auto wait_for = [&](const std::string& text) {
    return testing::eventually(text, [&] { return output().find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for("name? ")) << output();
  // The carriage return is what the Enter key sends; the terminal turns it into the newline that
  // `read` waits for.
  testing::send_only(port, "TAVRIN " + s.token + " INPUT\nworld\r");
  // The terminal may echo the typed "world", so the match includes "hello, ", which the script
  // adds after reading the line.
  EXPECT_TRUE(wait_for("hello, world")) << output();

  taskdaemon::Request list;
  list.version = taskdaemon::kProtocolVersion;
  list.action = "session_list";
  std::string status;
  bool listed = true;
  // A refused listing also ends the wait, and `listed` then tells that failure apart from a real
  // exit.
  EXPECT_TRUE(testing::eventually("session p1 to exit", [&] {
    taskdaemon::Response r = (*server)->handle(list);
    listed = r.ok;
    for (const auto& raw : r.sessions) {
      Session now = *session_from_json(*json::decode_all(raw));
      if (now.sessionId == "p1") status = now.status;
    }
    return !listed || status == "exited";
  }));
  ASSERT_TRUE(listed);
  EXPECT_EQ(status, "exited");
  (void)(*server)->Close();
}

}  // namespace
}  // namespace tavrin::agentsession
