/*
 * Stores session events, streams them live to clients and answers queries over the stored ones.
 * Start registers the routes and, once the server listens, a global event listener; from then on
 * an event passes through Publish into the store and then to the live streams. HandleHistory and
 * HandleUsage turn the request's time fields into a range and read the store for it. store_ may be
 * absent, by configuration or after Close, and both handlers then give an empty answer. store_mu_
 * is held shared while the store is used and exclusively to drop it.
 */
#include "eventlog/server.h"

#include <charconv>
#include <chrono>
#include <tuple>

#include "base/format.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "webassets/serve.h"

namespace tarnwick::eventlog {

namespace {

// 0 stands for absent, malformed, overflowing and non-positive input alike: "12x", "-5" and "0"
// give 0. from_chars stops at the first bad character, hence the test that it reached the end.
int64_t PositiveInt(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return 0;
  return value;
}

}  // namespace

std::pair<int64_t, int64_t> HistoryRange(const std::string& since, const std::string& until,
                                         const std::string& duration, int64_t now) {
  int64_t from = PositiveInt(since);
  int64_t to = PositiveInt(until);
  // The duration counts only when neither bound is usable: with now at 1000000 and a one-hour
  // duration the result is {996400, 0}. A bound of 0 means it was not given; a lone until leaves
  // from at 0.
  if (from <= 0 && to <= 0) {
    int64_t seconds = 24 * 3600;
    if (std::optional<std::chrono::nanoseconds> d = ParseDuration(duration); d && d->count() > 0) {
      seconds = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    }
    from = now - seconds;
  }
  return {from, to};
}

Result<UsageQuery> UsageQueryOf(const std::string& since, const std::string& until, const std::string& duration,
                                const std::string& bucket, const std::string& offset, int64_t now) {
  UsageQuery q;
  std::tie(q.since, q.until) = HistoryRange(since, until, duration, now);
  if (q.until <= 0) q.until = now + 1;  // this second's turns count
  if (bucket == "day") {
    q.bucket_seconds = 86400;
  } else if (!bucket.empty() && bucket != "hour") {
    return Error("bucket must be hour or day", ErrorCode::kInvalidArgument);
  }
  if (!offset.empty()) {
    // from_chars takes a leading minus but no plus, so "-3600" is read and "+3600" is refused.
    auto [end, ec] = std::from_chars(offset.data(), offset.data() + offset.size(), q.offset_seconds);
    if (ec != std::errc() || end != offset.data() + offset.size() || q.offset_seconds < -14 * 3600 ||
        q.offset_seconds > 14 * 3600) {
      return Error("offset must be a UTC offset in seconds", ErrorCode::kInvalidArgument);
    }
  }
  // A since later than now fails here too when until was left out, as until is then now + 1.
  if (q.until <= q.since) return Error("until must be after since", ErrorCode::kInvalidArgument);
  constexpr int64_t kMaxBuckets = 10000;
  // A missing since is 0 here, so an until of 1700000000 alone spans 19675 day buckets and is
  // refused.
  if ((q.until - q.since) / q.bucket_seconds > kMaxBuckets) {
    return Error("the period has too many buckets: choose a shorter period or bucket=day", ErrorCode::kInvalidArgument);
  }
  return q;
}

Result<std::unique_ptr<Server>> Server::New(ServerOptions options) {
  options.host = std::string(TrimSpace(options.host));
  if (options.host.empty()) options.host = "127.0.0.1";
  std::unique_ptr<Server> server(new Server(std::move(options)));  // the constructor is private
  // Without a data directory there is no store, and the server just streams live events.
  if (!server->options_.base_data_dir.empty()) {
    Result<std::unique_ptr<Store>> store = Store::New(server->options_.base_data_dir, server->options_.agent_name);
    if (!store.ok()) return std::move(store).error().Wrap("web logs server");
    server->store_ = std::move(store).value();
  }
  return server;
}

void Server::Close() {
  // Waits for inserts and queries that hold the lock shared; later ones find store_ null.
  std::unique_lock lock(store_mu_);
  store_.reset();
}

void Server::Publish(const event::Event& event) {
  {
    // Shared, as the store pointer is just read, and released before the event goes to the
    // streams. A failed insert is logged and live viewers still get the event.
    std::shared_lock lock(store_mu_);
    if (store_) {
      Status stored = store_->Insert(event);
      if (!stored.ok()) logger::Warning("Web logs store: {}", stored.error());
    }
  }
  streams_.Publish([&event] { return EncodeJson(event.ToJson()); });
}

void Server::HandleHistory(const http::ServerRequest& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    w.SetHeader("Allow", "GET");
    return http::SendError(w, 405, "method not allowed");
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto [since, until] = HistoryRange(req.QueryValue("since"), req.QueryValue("until"), req.QueryValue("duration"), now);
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-cache");
  // Held until the last row is written, so that Close cannot drop the store in the middle of a
  // query.
  std::shared_lock lock(store_mu_);
  if (!store_) {
    (void)w.Send(200, "application/json; charset=utf-8", "[]\n");
    return;
  }
  // Rows go out a page at a time as they are read: a day of a million rows
  // is never held whole.
  Status written = Ok();
  // Picks the separator across pages and tells at the end whether a row came: pages of a, b and
  // then c give "[a,b", then ",c", then "]".
  bool first = true;
  Status queried = store_->QueryRange(since, until, [&](std::vector<std::string>& rows) {
    std::string out;
    for (const std::string& row : rows) {
      out += first ? "[" : ",";
      out += row;
      first = false;
    }
    // The status goes out with the first page, not earlier, so that a query failing before it can
    // still answer 500.
    if (!w.started()) written = w.BeginStream(200);
    if (written.ok()) written = w.Write(out);
    return written.ok();
  });
  if (!queried.ok()) {
    logger::Warning("Web logs store: {}", queried.error());
    if (!w.started()) return http::SendError(w, 500, "failed to query history");
    w.AbortStream();  // never let a cut answer pass for a complete one
    return;
  }
  if (!written.ok()) {
    logger::Warning("Web logs history: write response: {}", written.error());
    return;
  }
  // No row came, so the opening bracket was not written and the empty list is sent whole.
  if (first) {
    (void)w.Send(200, "application/json; charset=utf-8", "[]\n");
    return;
  }
  written = w.Write("]\n");
  if (!written.ok()) logger::Warning("Web logs history: write response: {}", written.error());
}

void Server::HandleUsage(const http::ServerRequest& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    w.SetHeader("Allow", "GET");
    return http::SendError(w, 405, "method not allowed");
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Result<UsageQuery> query = UsageQueryOf(req.QueryValue("since"), req.QueryValue("until"), req.QueryValue("duration"),
                                          req.QueryValue("bucket"), req.QueryValue("offset"), now);
  if (!query.ok()) return http::SendError(w, 400, query.error().message());
  // Prices come from the server's options, not from the request, and must be in place before
  // QueryUsage gets the query.
  query->prices = options_.prices;
  UsageReport report{.query = *query};
  {
    std::shared_lock lock(store_mu_);
    if (store_) {
      Result<UsageReport> r = store_->QueryUsage(*query);
      if (!r.ok()) {
        logger::Warning("Web logs store: {}", r.error());
        return http::SendError(w, 500, "failed to query usage");
      }
      report = std::move(r).value();
    } else {
      report = EmptyUsageReport(*query);
    }
  }
  w.SetHeader("Cache-Control", "no-cache");
  (void)w.Send(200, "application/json; charset=utf-8", EncodeJson(UsageJson(report)) + "\n");
}

Status Server::Start(const Context& ctx) {
  if (!webassets::HasFolder("logs")) return Error("web logs server: failed to load UI assets: not embedded");
  if (!webassets::HasFolder("public")) return Error("web logs server: failed to load public assets: not embedded");
  std::string agent(TrimSpace(options_.agent_name));
  if (agent.empty()) agent = "Logs";
  http::Server server({.access_token = options_.access_token});
  server.Handle("/events", [this](const http::ServerRequest& req, http::ResponseWriter& w) { streams_.Serve(req, w); });
  server.Handle("/history", [this](const http::ServerRequest& req, http::ResponseWriter& w) { HandleHistory(req, w); });
  server.Handle("/usage", [this](const http::ServerRequest& req, http::ResponseWriter& w) { HandleUsage(req, w); });
  webassets::HandlePageRoutes(server, "", "logs", {{"AgentName", agent}});
  // Every session's events arrive while the server listens.
  event::RemoveListener remove;
  Status served =
      webassets::ListenAndServe(ctx, server,
                                {.name = "Web logs",
                                 .host = options_.host,
                                 .port = options_.port,
                                 .access_token = options_.access_token,
                                 .auto_open = options_.auto_open,
                                 .error_prefix = "web logs server",
                                 .serve_error_prefix = "web logs server",
                                 .browser_warning = "Web logs: failed to open browser: ",
                                 .allowed_hosts = options_.allowed_hosts},
                                [this, &remove](int port) {
                                  bound_port_ = port;
                                  remove = event::AddGlobalEventListener([this](const event::Event& e) { Publish(e); });
                                });
  // remove stays empty when the server did not get to listen, and calling an empty function
  // throws. The listener holds this, so it is taken out before Start returns.
  if (remove) remove();
  return served;
}

}  // namespace tarnwick::eventlog
