#pragma once
// A task daemon served on its own thread for the life of a benchmark, in a
// private temporary directory.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/taskdaemon/ipc_unix.h"
#include "internal/taskdaemon/server.h"

namespace tavrin::bench {

struct BenchDaemon {
  std::string dir;
  std::string endpoint;
  std::unique_ptr<taskdaemon::UnixListener> listener;
  std::shared_ptr<taskdaemon::Server> server;
  base::ContextPtr ctx;
  std::thread serving;

  BenchDaemon() {
    char tmpl[] = "/tmp/tavrin-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    endpoint = dir + "/tasks.sock";
    listener = std::move(*taskdaemon::UnixListener::listen(endpoint));
    server = *taskdaemon::Server::New(dir, {});
    ctx = base::Context::with_cancel(base::Context::background());
    serving = std::thread([this] { (void)server->Serve(ctx, *listener); });
  }
  ~BenchDaemon() {
    ctx->cancel();
    serving.join();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace tavrin::bench
