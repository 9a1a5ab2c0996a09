// Live fan-out to server-sent event streams, served on the server's loop (an
// open stream holds no thread). Each open stream has a bounded queue that
// drops its oldest entry when full, so a slow browser loses old events and
// never slows the publisher; the number of open streams is bounded too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
  explicit EventStreams(Options options);
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Queues one "data:" payload (a single line) for every open stream; never
  // waits. encode runs once, and only when a stream is open.
  void Publish(const std::function<std::string()>& encode);

  // Opens one stream and returns: the headers, ": connected", then each
  // published payload and a heartbeat comment, until the client leaves or
  // the server shuts down. 405 for a method other than GET; 503 when the
  // bound on open streams is reached.
  void Serve(const ServerRequest& req, ResponseWriter& w);

  size_t open_streams();
  // Payloads waiting in the open streams' queues (not yet handed to their
  // sockets), all streams together.
  size_t queued();

 private:
  struct Stream;
  struct Shared;  // outlives this object while streams are open
  Options options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::http
