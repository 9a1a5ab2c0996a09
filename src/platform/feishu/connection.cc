/*
 * Keeps a WebSocket connection to Feishu open and hands each new event to a handler. Run fetches
 * an endpoint, lets Serve use it until the connection ends, then waits and starts again; the error
 * code Serve returns tells Run whether to stop, count a failed dial or reset the count. Within
 * Serve one thread reads frames while a second sends pings and cancels the connection when pongs
 * stay away. Event frames go to HandleData, which joins split payloads, acknowledges them, drops
 * repeats and calls the handler. Partial payloads and seen ids belong to the object, so they
 * outlast a reconnect.
 */
#include "platform/feishu/connection.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "base/strings.h"
#include "http/ws_client.h"
#include "logger/logger.h"

namespace tarnwick::platform::feishu {

namespace {

using Clock = std::chrono::steady_clock;

// Upgrade refusals that no retry can mend: the app is not allowed, or it
// holds too many connections already.
bool RefusedForGood(const http::UpgradeResponse& r) {
  std::string status = r.Header("Handshake-Status");
  return status == "403" || (status == "514" && r.Header("Handshake-Autherrcode") == "1000040350");
}

std::string Refusal(const http::UpgradeResponse& r) {
  return "HTTP " + std::to_string(r.status) + ", Handshake-Status " + r.Header("Handshake-Status") +
         ", Handshake-Msg " + r.Header("Handshake-Msg") + ", Handshake-Autherrcode " + r.Header("Handshake-Autherrcode");
}

// Limits the platform's numbers to between zero and one day: -5 becomes 0 and 100000 becomes
// 86400.
std::chrono::seconds Seconds(int64_t n) { return std::chrono::seconds(std::clamp<int64_t>(n, 0, 24 * 3600)); }

}  // namespace

// "?device_id=7&service_id=42" gives 42. A missing id, trailing characters as in "42x", or a
// number too large for 32 bits gives 0.
int32_t ServiceIDOf(const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return 0;
  for (std::string_view pair : Split(std::string_view(url).substr(q + 1), "&")) {
    if (!pair.starts_with("service_id=")) continue;
    std::string_view v = pair.substr(11);
    int32_t id = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
    return ec == std::errc() && end == v.data() + v.size() ? id : 0;
  }
  return 0;
}

EventConnection::EventConnection(OpenApi& api, EventHandler handler, ConnectionOptions options)
    : api_(api),
      handler_(std::move(handler)),
      options_(std::move(options)),
      events_seen_(options_.remember_events, options_.max_remembered_events) {}

// Returns Ok only after cancellation. A rejection ends it at once, since retrying would not help;
// other failures are retried within the platform's limit.
Status EventConnection::Run(const Context& ctx) {
  // Kept outside the loop, so that a failed endpoint request still waits by the settings received
  // before.
  Endpoint rules;  // the last settings the platform gave
  int64_t attempts = 0;  // failed attempts since the last established connection
  for (;;) {
    if (ctx.Done()) return Ok();
    Status ended = Ok();
    bool established = false;
    Result<Endpoint> endpoint = api_.ConnectionEndpoint(ctx);
    if (!endpoint.ok()) {
      if (endpoint.error().code() == ErrorCode::kRejected) return std::move(endpoint).error();
      ended = std::move(endpoint).error();
    } else {
      rules = *endpoint;
      ended = Serve(ctx, *endpoint);
      if (!ended.ok() && ended.error().code() == ErrorCode::kRejected) return ended;
      // Serve reports an established connection that ended as kUnknown and a
      // dial that failed as kEndOfFile.
      established = !ended.ok() && ended.error().code() == ErrorCode::kUnknown;
    }
    if (ctx.Done()) return Ok();
    // Reset before the increment, so losing a working connection counts as attempt 1 and gets the
    // short random wait.
    if (established) attempts = 0;
    ++attempts;
    // With a count of 3, attempts 1 to 3 each lead to a wait and the fourth gives up, reporting 3.
    // A negative count means no limit.
    if (rules.reconnect_count >= 0 && attempts > rules.reconnect_count) {
      return Error::Format("feishu long connection: gave up after {} attempts: {}", attempts - 1,
                           ended.ok() ? "closed" : ended.error().ToString());
    }
    // The first retry waits a random time up to the nonce, so that many
    // clients do not come back at once; later ones wait the interval.
    std::chrono::milliseconds wait =
        attempts == 1 ? std::chrono::milliseconds(RandomBelow(
                            static_cast<uint64_t>(std::chrono::milliseconds(Seconds(rules.reconnect_nonce)).count()) + 1))
                      : std::chrono::milliseconds(Seconds(rules.reconnect_interval));
    std::string why = ended.ok() ? "closed" : ended.error().ToString();
    logger::Warning("Feishu: long connection lost ({}); reconnecting in {} ms", why, wait.count());
    if (options_.on_lost) options_.on_lost(why, wait);
    // If ctx is cancelled meanwhile, the check at the top of the loop ends Run.
    ctx.WaitFor(wait);
  }
}

// Reads on the calling thread until the connection ends. Gives Ok when ctx was cancelled,
// otherwise an error whose code Run acts on.
Status EventConnection::Serve(const Context& ctx, const Endpoint& endpoint) {
  http::UpgradeResponse refused;
  Result<std::unique_ptr<http::WebSocketConnection>> dialed = http::DialWebSocket(ctx, endpoint.url, {}, &refused);
  if (!dialed.ok()) {
    // The status stays 0 when no HTTP answer came, in which case the dial error is reported
    // instead.
    if (refused.status != 0 && RefusedForGood(refused)) {
      return Error("feishu long connection refused: " + Refusal(refused), ErrorCode::kRejected);
    }
    std::string why = refused.status != 0 ? Refusal(refused) : dialed.error().ToString();
    return Error("feishu long connection: " + why, ErrorCode::kEndOfFile);
  }
  http::WebSocketConnection& ws = **dialed;
  const int32_t service = ServiceIDOf(endpoint.url);
  logger::Info("Feishu: long connection established");
  if (options_.on_connected) options_.on_connected(endpoint.url);

  // Cancelled when pings go unanswered: wakes the read below.
  Context conn = Context::WithCancel(ctx);
  // At least one second, because an interval of 0 would keep the pinger spinning. Atomic, as the
  // reader changes it while the pinger uses it.
  std::atomic<int64_t> ping_seconds{std::max<int64_t>(endpoint.ping_interval, 1)};
  std::atomic<bool> ponged{true};
  std::atomic<bool> dead{false};
  // Used by both threads: the reader sends acknowledgements and the first ping, the pinger sends
  // the rest.
  auto send = [&ws](const Frame& f) { return ws.Write(EncodeFrame(f), true); };
  // A pong may bring a new interval: it wakes the pinger, which starts
  // waiting anew.
  std::mutex ping_mu;
  // The _any variant is needed because its wait accepts a stop token, so cancelling conn wakes the
  // pinger at once.
  std::condition_variable_any ping_cv;
  bool interval_changed = false;
  std::thread pinger([&] {
    Frame ping{.service = service, .method = kMethodControl, .headers = {{"type", "ping"}}};
    std::unique_lock lock(ping_mu);
    for (;;) {
      // True only if the interval changed; a timeout and a cancellation both give false, so Done
      // is checked before anything else.
      bool woken = ping_cv.wait_for(lock, conn.token(), std::chrono::seconds(ping_seconds.load()),
                                    [&] { return interval_changed; });
      if (conn.Done()) return;
      if (woken) {
        interval_changed = false;
        continue;
      }
      // No pong since the last ping: the connection is dead, whatever TCP says.
      if (!ponged.exchange(false)) {
        // With a 120 s interval, a ping sent at 120 s and still unanswered at 240 s ends up here.
        // dead is set before the cancel, so the reader finds the reason when its read returns.
        dead = true;
        conn.Cancel();
        return;
      }
      if (!send(ping).ok()) return;
    }
  });
  // The first ping goes out at once.
  ponged = false;
  (void)send(Frame{.service = service, .method = kMethodControl, .headers = {{"type", "ping"}}});

  Status ended = Ok();
  for (;;) {
    Result<http::WebSocketMessage> msg = ws.Read(conn);
    if (!msg.ok()) {
      ended = dead ? Error("the platform stopped answering pings") : std::move(msg).error();
      break;
    }
    if (!msg->binary) continue;
    Result<Frame> frame = DecodeFrame(msg->data);
    if (!frame.ok()) {
      logger::Warning("Feishu: dropped a frame that does not decode: {}", frame.error());
      continue;
    }
    std::string type = frame->Header("type");
    if (frame->method == kMethodControl) {
      if (type == "pong") {
        ponged = true;
        if (!frame->payload.empty()) {
          Result<Json> config = ParseJson(frame->payload);
          if (config.ok() && config->is_object()) {
            // Starts from the interval now in force, not the one the connection began with. Only
            // the ping interval is taken from the result; the reconnect settings Run uses stay as
            // they were.
            Endpoint updated = endpoint;
            updated.ping_interval = ping_seconds;
            ApplyClientConfig(*config, updated);
            // Changed under the lock, or the pinger could test the flag just before and then miss
            // the notification.
            std::lock_guard lock(ping_mu);
            ping_seconds = std::max<int64_t>(updated.ping_interval, 1);
            interval_changed = true;
            ping_cv.notify_all();
          }
        }
      }
      continue;
    }
    // Events are handled on the reading thread. No pong is read until the handler returns, so a
    // slow handler can make the pinger give the connection up.
    if (type == "event") HandleData(std::move(frame).value(), send);
  }
  // The pinger refers to ws and to locals of this function, so it must be stopped and joined
  // before the socket closes and they go away.
  conn.Cancel();
  pinger.join();
  ws.Close();
  if (ctx.Done()) return Ok();
  if (ended.ok()) ended = Error("closed");
  return Error(ended.error().message());  // kUnknown: an established connection ended
}

void EventConnection::HandleData(Frame frame, const std::function<Status(const Frame&)>& send) {
  Clock::time_point start = Clock::now();
  // Split payloads wait for all their parts; incomplete sets are dropped
  // after a while.
  for (auto it = parts_.begin(); it != parts_.end();) {
    it = start - it->second.started > options_.split_timeout ? parts_.erase(it) : std::next(it);
  }
  // Defaults for missing or unreadable headers, which from_chars leaves untouched: a payload in
  // one part.
  int64_t sum = 1, seq = 0;
  std::string sum_text = frame.Header("sum"), seq_text = frame.Header("seq");
  std::from_chars(sum_text.data(), sum_text.data() + sum_text.size(), sum);
  std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
  std::string payload;
  if (sum > 1) {
    // Bounds the number of slots a header can ask for, and keeps seq a valid index into them.
    if (sum > 1000 || seq < 0 || seq >= sum) return;
    Parts& p = parts_[frame.Header("message_id")];
    // The first part to arrive, whichever it is, sets the number of slots and starts the timeout.
    if (p.slots.empty()) {
      p.slots.resize(sum);
      p.started = start;
    }
    if (static_cast<size_t>(sum) != p.slots.size()) return;
    // Counts slots, not frames: with sum 3, parts arriving as 2, 0, 0, 1 bring filled to 1, 2, 2,
    // 3.
    if (p.slots[seq].empty() && !frame.payload.empty()) ++p.filled;
    p.slots[seq] = std::move(frame.payload);
    if (p.filled < p.slots.size()) return;
    // Joined in slot order, whatever the order of arrival. p is invalid after the erase.
    for (std::string& s : p.slots) payload += s;
    parts_.erase(frame.Header("message_id"));
  } else {
    payload = std::move(frame.payload);
  }
  Result<Json> envelope = ParseJson(payload);
  bool usable = envelope.ok() && envelope->is_object();
  // Acknowledged before anything runs: the platform sends again what it
  // does not hear back about within about three seconds.
  Frame ack = frame;
  ack.payload = usable ? R"({"code":200})" : R"({"code":500})";
  // Reports the milliseconds spent on this frame so far; the handler's time is not included.
  ack.SetHeader("biz_rt", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  Status acked = send(ack);
  if (!acked.ok()) logger::Warning("Feishu: failed to acknowledge an event: {}", acked.error());
  if (!usable) {
    logger::Warning("Feishu: dropped an event whose payload is no JSON object");
    return;
  }
  std::string event_id = StringField(ObjectField(*envelope, "header"), "event_id");
  // Comes after the acknowledgement, so a repeat is confirmed too and need not be sent again.
  // Events without an id skip this check.
  if (!event_id.empty() && events_seen_.SeenBefore(event_id)) {
    logger::Debug("Feishu: dropped event {} delivered again", event_id);
    return;
  }
  handler_(*envelope);
}

// Records the id and tells whether it was already there. The set answers the question and the
// queue, oldest first, decides what to forget; both must hold the same ids.
bool RecentIds::SeenBefore(const std::string& id) {
  std::lock_guard lock(mu_);
  Clock::time_point now = Clock::now();
  // Makes room before inserting: with a limit of 1000, the oldest id goes once 1000 are held.
  while (!order_.empty() && (order_.size() >= max_ids_ || now - order_.front().first > keep_)) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  // A repeat does not renew the id's time, so it is forgotten counting from its first delivery.
  if (!ids_.insert(id).second) return true;
  order_.emplace_back(now, id);
  return false;
}

}  // namespace tarnwick::platform::feishu
