// The long connection that delivers a Feishu app's events: the endpoint call,
// the WebSocket, pings at the platform's interval, split payloads joined,
// every event acknowledged as soon as it is whole (the platform sends again
// what is not acknowledged within about 3 s), events seen before dropped, and
// reconnection with the platform's nonce and interval rules.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/feishu/frame.h"
#include "platform/feishu/open_api.h"

namespace tarnwick::platform::feishu {

// Ids seen lately: each kept at least `keep`, at most `max_ids` in all.
class RecentIds {
 public:
  RecentIds(std::chrono::minutes keep, size_t max_ids) : keep_(keep), max_ids_(max_ids) {}
  // True when the id was seen before; remembers it otherwise.
  bool SeenBefore(const std::string& id);

 private:
  const std::chrono::minutes keep_;
  const size_t max_ids_;
  std::mutex mu_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
  std::set<std::string> ids_;
};

// One event envelope ({"schema", "header": {"event_id", "event_type"}, "event"}).
// Called on the connection's reader: hand long work to a queue.
using EventHandler = std::function<void(const Json& envelope)>;

struct ConnectionOptions {
  std::chrono::milliseconds split_timeout{10000};  // incomplete split payloads are dropped after this
  std::chrono::minutes remember_events{60};         // event ids are remembered at least this long
  size_t max_remembered_events = 20000;
  std::function<void(const std::string& url)> on_connected;  // for logs and tests
  // The connection ended; the next attempt follows after retry_in.
  std::function<void(const std::string& why, std::chrono::milliseconds retry_in)> on_lost;
};

class EventConnection {
 public:
  EventConnection(OpenApi& api, EventHandler handler, ConnectionOptions options = {});

  // Connects and serves until ctx ends (no error then) or the platform
  // refuses the app for good (an error saying why).
  Status Run(const Context& ctx);

 private:
  // One connection's life; ends when it breaks (an error) or ctx ends.
  Status Serve(const Context& ctx, const Endpoint& endpoint);
  void HandleData(Frame frame, const std::function<Status(const Frame&)>& send);

  OpenApi& api_;
  EventHandler handler_;
  ConnectionOptions options_;

  struct Parts {
    std::vector<std::string> slots;
    size_t filled = 0;
    std::chrono::steady_clock::time_point started;
  };
  std::map<std::string, Parts> parts_;  // by message_id; reader thread only

  RecentIds events_seen_;
};

// The service id of a socket URL's query ("service_id"), 0 when absent.
int32_t ServiceIDOf(const std::string& url);

}  // namespace tarnwick::platform::feishu
