// Live fan-out to server-sent event streams. Each open stream has a bounded
// queue that drops its oldest entry when full, so a slow browser loses old
// events and never slows the publisher; the number of open streams is
// bounded too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "http/server.h"

namespace tarnwick::http {

class EventStreams {
 public:
  struct Options {
    size_t queue_capacity = 256;
    size_t max_streams = 64;
    std::chrono::milliseconds heartbeat = std::chrono::seconds(15);
  };
  explicit EventStreams(Options options) : options_(options) {}

  // Queues one "data:" payload (a single line) for every open stream; never
  // waits. encode runs once, and only when a stream is open.
  void Publish(const std::function<std::string()>& encode);

  // Serves one stream on the request's thread: the headers, ": connected",
  // then each published payload and a heartbeat comment, until the client
  // leaves or the server shuts down. 405 for a method other than GET; 503
  // when the bound on open streams is reached.
  void Serve(const ServerRequest& req, ResponseWriter& w);

  size_t open_streams();
  // Payloads waiting in the open streams' queues, all streams together.
  size_t queued();

 private:
  struct Stream;
  Options options_;
  std::mutex mu_;
  std::set<std::shared_ptr<Stream>> streams_;
};

}  // namespace tarnwick::http
