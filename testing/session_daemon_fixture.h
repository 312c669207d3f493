#pragma once
// The test daemon of the session suites: a real Server serving a unix
// endpoint in a temp HOME, whose trusted-path seam names a small shell
// script as the daemon's own program and the real tavrin-session-host
// beside it; the trust checks themselves are the daemon's own.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agentsession/host_process.h"
#include "internal/agentsession/record.h"
#include "internal/agentsession/sessions.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"
#include "internal/base/process.h"
#include "internal/taskdaemon/client.h"
#include "internal/taskdaemon/ipc_unix.h"
#include "internal/taskdaemon/server.h"
#include "testing/eventually.h"
#include "testing/temp_home.h"

namespace tavrin::agentsession {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using taskdaemon::Request;
using taskdaemon::Response;

constexpr const char* kVersion = "7.1.3";
const std::string kHost = std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host";

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon's recovery loop reads the Agents' stores under HOME.
    home_.apply();
    root_ = home_.root();
    program_ = root_ + "/agent-program";
    cache_ = root_ + "/runtime-cache.json";
    endpoint_ = root_ + "/daemon/tasks.sock";
    std::ofstream(cache_) << "{}";
    set_program("exec cat\n");
    paths_ = std::make_shared<TrustedPaths>(TrustedPaths{program_, kHost});
    serve(kVersion);
  }
  void TearDown() override {
    if (server_) {
      for (const auto& id : started_) (void)server_->handle(stop_req(id));
    }
    shut();
  }

  // A daemon of `version` on the endpoint, loading what the last one left.
  void serve(const std::string& version) {
    auto l = taskdaemon::UnixListener::listen(endpoint_);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    auto s = taskdaemon::Server::New(root_ + "/daemon", options(version));
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
    ctx_ = base::Context::with_cancel(base::Context::background());
    serving_ = std::thread([this] { (void)server_->Serve(ctx_, *listener_); });
  }
  taskdaemon::Server::Options options(const std::string& version) {
    taskdaemon::Server::Options o;
    o.version = version;
    auto paths = paths_;
    o.sessions = session_factory(
        {.trusted_paths = [paths]() -> base::Result<TrustedPaths> { return *paths; }});
    o.log = log_;
    return o;
  }
  // Ends the daemon as a restart would: the session hosts keep running.
  void shut() {
    if (serving_.joinable()) {
      ctx_->cancel();
      serving_.join();
    }
    if (server_) (void)server_->Close();
    server_.reset();
    listener_.reset();
  }
  base::Result<Response> call(Request r) {
    return taskdaemon::Call(base::Context::with_timeout(base::Context::background(), 10s),
                            endpoint_, std::move(r));
  }

  void set_program(const std::string& body) {
    std::ofstream(program_) << "#!/bin/sh\n" << body;
    fs::permissions(program_, fs::perms::owner_all);
  }

  json::Value spec(const std::string& id) {
    return json::Value{
        {"sessionId", id},
        {"agentId", "claude"},
        {"name", "Session " + id},
        {"workingDirectory", root_},
        {"workerPath", kHost},
        {"program", program_},
        {"args", {"profile", "--agent", "claude", "--operation", "start", "--cache-file", cache_}},
        {"resumeSupported", true},
    };
  }
  static Request req(const char* action) {
    Request r;
    r.version = taskdaemon::kProtocolVersion;
    r.action = action;
    return r;
  }
  Request start_req(const json::Value& s) {
    Request r = req("session_start");
    r.session = json::marshal(s);
    return r;
  }
  static Request stop_req(const std::string& id) {
    Request r = req("session_stop");
    r.sessionId = id;
    return r;
  }
  Session start(const json::Value& s) {
    Response r = server_->handle(start_req(s));
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return {};
    started_.push_back(s["sessionId"].get<std::string>());
    return *session_from_json(*json::decode_all(*r.session));
  }
  std::vector<Session> list() {
    Response out = server_->handle(req("session_list"));
    EXPECT_TRUE(out.ok);
    std::vector<Session> v;
    for (const auto& s : out.sessions) v.push_back(*session_from_json(*json::decode_all(s)));
    return v;
  }
  Session find(const std::string& id) {
    for (auto& s : list()) {
      if (s.sessionId == id) return s;
    }
    ADD_FAILURE() << "no session " << id;
    return {};
  }

  testing::TempHome home_;
  std::string root_, program_, cache_, endpoint_;
  std::shared_ptr<TrustedPaths> paths_;
  std::shared_ptr<taskdaemon::Server> server_;
  std::unique_ptr<taskdaemon::UnixListener> listener_;
  base::ContextPtr ctx_;
  std::thread serving_;
  std::vector<std::string> started_;
  // The daemon's logger for the next serve(); the default one when null.
  const base::Logger* log_ = nullptr;
};

// One session_stream on the daemon's endpoint, spoken by hand: the request
// line, the header line, then raw bytes both ways.
struct StreamClient {
  base::UniqueFd fd;
  std::string header;
  std::string got;  // bytes read after the header

  static StreamClient open(const std::string& endpoint, const std::string& session_id,
                           const std::string& attachment, const std::string& kind = "terminal") {
    StreamClient c;
    auto fd = base::netio::dial_unix(endpoint, nullptr, testing::kWaitLimit);
    if (!fd) return c;
    c.fd = std::move(*fd);
    Request r;
    r.version = taskdaemon::kProtocolVersion;
    r.action = "session_stream";
    r.sessionId = session_id;
    r.taskId = attachment;
    r.attachmentKind = kind;
    base::netio::Conn conn{.fd = c.fd.get(),
                           .peer = "test",
                           .deadline = base::netio::deadline_after(testing::kWaitLimit)};
    if (!base::netio::write_all(conn, taskdaemon::encode_request(r) + "\n")) return c;
    auto line = base::netio::read_line(conn, c.got);
    if (line) c.header = *line;
    return c;
  }
  bool send(std::string_view bytes) {
    base::netio::Conn conn{.fd = fd.get(),
                           .peer = "test",
                           .deadline = base::netio::deadline_after(testing::kWaitLimit)};
    return base::netio::write_all(conn, bytes).has_value();
  }
  // Reads until `want` shows up (true) or the stream ends or `limit` passes.
  bool read_until(std::string_view want, std::chrono::milliseconds limit = testing::kWaitLimit) {
    const auto until = base::netio::deadline_after(limit);
    base::netio::Conn conn{.fd = fd.get(), .peer = "test", .deadline = until};
    std::string buf;
    while (got.find(want) == std::string::npos) {
      auto piece = base::netio::read_some(conn, buf, 65536);
      if (!piece) return false;
      got += *piece;
    }
    return true;
  }
  // Whether the daemon closes the stream within `limit`.
  bool ends_within(std::chrono::milliseconds limit) {
    base::netio::Conn conn{
        .fd = fd.get(), .peer = "test", .deadline = base::netio::deadline_after(limit)};
    std::string buf;
    for (;;) {
      auto piece = base::netio::read_some(conn, buf, 65536);
      if (!piece)
        return piece.error().message() == base::netio::kEOF ||
               piece.error().message().find("reset") != std::string::npos;
      got += *piece;
    }
  }
};

}  // namespace tavrin::agentsession
