// The autopilot page server: a person watches the autopilot conversation
// live ("/events", a server-sent event stream of every session event), feeds
// it agent events ("/event") and stops the turn in progress ("/stop").
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "event/agent_event.h"
#include "event/session_event.h"
#include "http/event_streams.h"

namespace tarnwick::platform::autopilot {

struct ServerOptions {
  std::string host;  // "127.0.0.1" when empty
  int port = 0;
  bool auto_open = false;
  std::string agent_name;
  event::AgentEventHandler on_agent_event;  // may be empty: "/event" answers 503
  std::function<void()> on_stop;            // may be empty
  std::vector<std::string> allowed_hosts;   // Host names of a reverse proxy
  std::string access_token;                 // required of the streams and posts (http/server.h); empty: none
};

// The reply hint of events typed on the page.
inline constexpr const char* kPageReplyHint =
    "If this event content is unspecified, please output it directly without calling tools to reply. ";

class Server {
 public:
  explicit Server(ServerOptions options);

  // Serves until ctx is cancelled; no error after a shutdown.
  Status Start(const Context& ctx);
  // Delivers a session event to every open event stream, never waiting.
  void Publish(const event::Event& event);
  // The port actually bound once Start listens (0 before).
  int BoundPort() const { return bound_port_; }

 private:
  void HandleEvent(const http::ServerRequest& req, http::ResponseWriter& w);
  void HandleStop(const http::ServerRequest& req, http::ResponseWriter& w);

  ServerOptions options_;
  http::EventStreams streams_{{.queue_capacity = 256}};
  std::atomic<int> bound_port_{0};
};

}  // namespace tarnwick::platform::autopilot
