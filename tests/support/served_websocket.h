// The server side of a WebSocket read as a blocking stream, for the fakes
// and benchmarks: a handler upgrades, then reads message after message on
// its own thread, as a simple peer does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/server.h"

namespace tarnwick::testing {

class ServedWebSocket {
 public:
  // Upgrades the request; the error when the handshake fails.
  static Result<std::unique_ptr<ServedWebSocket>> Upgrade(const http::ServerRequest& req, http::ResponseWriter& w,
                                                          size_t max_message_bytes = 1 << 20);
  // Ends the connection unless it has been closed.
  ~ServedWebSocket();

  // The next message; an error once the connection has ended.
  Result<std::string> Read();
  void Write(std::string_view data, bool binary = true);
  // The close handshake; returns when the connection has ended (at most 5 s).
  void Close();
  // Ends the connection at once.
  void Abort();

 private:
  struct Inbox {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::string> messages;
    bool ended = false;
  };
  ServedWebSocket(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<Inbox> inbox)
      : ws_(std::move(ws)), inbox_(std::move(inbox)) {}
  std::shared_ptr<http::WebSocket> ws_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace tarnwick::testing
