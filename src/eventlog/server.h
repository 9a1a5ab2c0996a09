// The event log server: a viewer page for one day of session events, live
// for today ("/events"), with the stored history ("/history") behind it.
// Every session of the process feeds it through the global event listener.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "event/session_event.h"
#include "eventlog/store.h"
#include "http/event_streams.h"

namespace tarnwick::eventlog {

struct ServerOptions {
  std::string host;  // "127.0.0.1" when empty
  int port = 0;
  bool auto_open = false;
  std::string agent_name;
  std::string base_data_dir;                         // empty: no store (live only, empty history)
  std::vector<std::string> allowed_hosts;            // Host names of a reverse proxy
  std::string access_token;                          // required of the streams and reports (http/server.h); empty: none
  std::map<std::string, config::ModelPrice> prices;  // per model, for the usage page's costs
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(ServerOptions options);

  // Serves until ctx is cancelled, listening to every session meanwhile.
  Status Start(const Context& ctx);
  // Stores the event and sends it to every live viewer.
  void Publish(const event::Event& event);
  // Closes the store (after committing what is queued); events published
  // afterwards are only streamed.
  void Close();
  int BoundPort() const { return bound_port_; }
  Store* store() { return store_.get(); }

 private:
  explicit Server(ServerOptions options) : options_(std::move(options)) {}
  void HandleHistory(const http::ServerRequest& req, http::ResponseWriter& w);
  void HandleUsage(const http::ServerRequest& req, http::ResponseWriter& w);

  ServerOptions options_;
  std::shared_mutex store_mu_;  // Publish may race with Close
  std::unique_ptr<Store> store_;
  http::EventStreams streams_{{.queue_capacity = 512}};
  std::atomic<int> bound_port_{0};
};

// The [since, until) of a history request from its parameters at time now:
// since and until when positive; otherwise since = now - duration (24 hours
// when duration is absent, malformed or not positive).
std::pair<int64_t, int64_t> HistoryRange(const std::string& since, const std::string& until,
                                         const std::string& duration, int64_t now);

// The usage query of GET /usage from its parameters at time now: the range
// as for /history, until now when no until is given; "bucket" hour (the
// default) or day; "offset" the client's UTC offset in seconds, so days
// start at its midnight. An error text for a bad parameter.
Result<UsageQuery> UsageQueryOf(const std::string& since, const std::string& until, const std::string& duration,
                                const std::string& bucket, const std::string& offset, int64_t now);

}  // namespace tarnwick::eventlog
