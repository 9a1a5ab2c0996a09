// A server kit instance serving on 127.0.0.1 from a thread of its own for
// the length of a test: add the routes, Start(), and the destructor stops
// it and waits for the thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "http/server.h"
#include "tools/listen.h"

namespace tarnwick::testing {

struct RunningServer {
  http::Server server;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread thread;
  int port = 0;
  Status result;  // what Serve returned, once it has

  explicit RunningServer(http::ServerOptions options = {}) : server(options) {}
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer() { Stop(); }

  // grace: how long the stop waits for handlers still running.
  void Start(std::chrono::milliseconds grace = std::chrono::seconds(1)) {
    tools::Listener l = std::move(tools::ListenOnPort("127.0.0.1", 0).value());
    port = l.port;
    thread = std::thread([this, grace, l = std::move(l)]() mutable { result = server.Serve(ctx, std::move(l), grace); });
  }
  void Stop() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
};

}  // namespace tarnwick::testing
