/*
 * Plays the QQ bot platform on a loopback port: HTTP handlers issue tokens, give out the gateway
 * address, record sends and serve media, while Gateway runs the WebSocket session. A client
 * connects, gets op 10, then identifies or resumes in HandleFrame, which sets ready_; from then on
 * Dispatch delivers events live. Events are also logged by sequence number, so a resume can replay
 * those missed. Handlers and test threads share the state under mu_, and changed_ is signalled as
 * requests and frames arrive.
 */
#include "support/fake_qq.h"

#include "base/strings.h"

namespace tarnwick::testing {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Malformed text becomes null instead of a discarded value, so it can be stored and compared like
// other JSON.
json Parse(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

}  // namespace

FakeQQ::FakeQQ() : server_(http::ServerOptions{.guard_loopback_hosts = false}) {
  server_.Handle("/app/getAppAccessToken", [this](const http::ServerRequest& req, http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    token_bodies_.push_back(Parse(req.body));
    json answer = {{"access_token", "tok-" + std::to_string(++tokens_issued_)}};
    // A null expires_in_ leaves the field out; being JSON, it can also be given as a string or a
    // number.
    if (!expires_in_.is_null()) answer["expires_in"] = expires_in_;
    changed_.notify_all();
    (void)w.Send(200, "application/json", answer.dump());
  });
  server_.Handle("/gateway", [this](const http::ServerRequest& req, http::ResponseWriter& w) {
    if (!req.Header("Authorization").starts_with("QQBot tok-")) return http::SendError(w, 401, "no token");
    std::string ws_url = "ws" + url_.substr(4) + "/websocket";
    (void)w.Send(200, "application/json", json{{"url", ws_url}}.dump());
  });
  server_.Handle("/websocket", [this](const http::ServerRequest& req, http::ResponseWriter& w) { Gateway(req, w); });
  server_.Handle("/v2/", [this](const http::ServerRequest& req, http::ResponseWriter& w) {
    std::unique_lock lock(mu_);
    // Recorded before faults are looked at, so a send that is made to fail still shows up in
    // sent().
    sent_.push_back({req.target, Parse(req.body), req.Header("Authorization")});
    changed_.notify_all();
    if (!send_faults_.empty()) {
      auto [status, body] = send_faults_.front();
      send_faults_.pop_front();
      lock.unlock();
      (void)w.Send(status, "application/json", body);
      return;
    }
    lock.unlock();
    (void)w.Send(200, "application/json", R"({"id":"sent","timestamp":1})");
  });
  server_.Handle("/media/", [this](const http::ServerRequest& req, http::ResponseWriter& w) {
    std::unique_lock lock(mu_);
    // "/media/" is 7 characters, so "/media/a.png" looks up "a.png".
    auto it = media_.find(req.path.substr(7));
    if (it == media_.end()) return http::SendError(w, 404, "no such media");
    std::string bytes = it->second;
    lock.unlock();
    (void)w.Send(200, "application/octet-stream", bytes);
  });
  // Port 0 lets the system pick a free port. url_ is filled in before the serving thread starts,
  // because the gateway handler reads it without the lock.
  tools::Listener l = std::move(tools::ListenOnPort("127.0.0.1", 0).value());
  url_ = "http://127.0.0.1:" + std::to_string(l.port);
  serving_ = std::thread([this, l = std::move(l)]() mutable { (void)server_.Serve(ctx_, std::move(l), 1s); });
}

// The socket is aborted first so that Gateway is not left blocked in Read; the thread is joined
// last because it uses server_ and ctx_.
FakeQQ::~FakeQQ() {
  DropConnection();
  ctx_.Cancel();
  serving_.join();
}

json FakeQQ::C2C(const std::string& id, const std::string& user, const std::string& content, json attachments) {
  return {{"id", id}, {"author", {{"user_openid", user}}}, {"content", content}, {"attachments", attachments}};
}

// The content gets one leading space, "hi" becoming " hi", so a client has to trim it before
// matching commands.
json FakeQQ::GroupAt(const std::string& id, const std::string& group, const std::string& member,
                     const std::string& content) {
  return {{"id", id}, {"group_openid", group}, {"author", {{"member_openid", member}}}, {"content", " " + content}};
}

// The caller must hold mu_, which keeps ws_ valid during the write. With no connection the frame
// is dropped.
void FakeQQ::SendLocked(const json& frame) {
  if (ws_ != nullptr) (void)ws_->Write(frame.dump(), false);
}

// The event is numbered and logged even when no client is ready; it then reaches one through a
// resume, not through a fresh identify.
void FakeQQ::Dispatch(const std::string& type, json d) {
  std::lock_guard lock(mu_);
  json frame = {{"op", 0}, {"s", ++seq_}, {"t", type}, {"d", std::move(d)}};
  log_.emplace_back(seq_, frame);
  if (ready_) SendLocked(frame);
}

// Skips the log, the numbering and the ready_ check, so malformed or early frames can be sent.
void FakeQQ::SendRaw(const std::string& frame) {
  std::lock_guard lock(mu_);
  if (ws_ != nullptr) (void)ws_->Write(frame, false);
}

// ws_ stays set until Gateway's read loop ends and clears it; clearing ready_ at once makes events
// dispatched in between go to the log alone.
void FakeQQ::DropConnection() {
  std::lock_guard lock(mu_);
  if (ws_ != nullptr) ws_->Abort();
  ready_ = false;
}

// Owns the socket for the life of the connection and lends it to the other methods through ws_.
// The handler stays in the read loop until a read fails.
void FakeQQ::Gateway(const http::ServerRequest& req, http::ResponseWriter& w) {
  Result<std::unique_ptr<ServedWebSocket>> upgraded = ServedWebSocket::Upgrade(req, w);
  if (!upgraded.ok()) return;
  std::unique_ptr<ServedWebSocket> ws = std::move(*upgraded);
  {
    std::lock_guard lock(mu_);
    if (ws_ != nullptr) ws_->Abort();  // one client per bot
    ws_ = ws.get();
    ready_ = false;
    ++connections_;
    upgrade_headers_.clear();
    // Names are lowercased so that tests can look headers up whatever case the client used.
    for (const auto& [name, value] : req.headers) upgrade_headers_[ToLower(name)] = value;
    SendLocked({{"op", 10}, {"d", {{"heartbeat_interval", heartbeat_.count()}}}});
    changed_.notify_all();
  }
  for (;;) {
    Result<std::string> raw = ws->Read();
    if (!raw.ok()) break;
    HandleFrame(*ws, Parse(*raw));
  }
  std::lock_guard lock(mu_);
  // A newer connection may have taken over ws_ by now; clearing it regardless would cut that one
  // off. When it is still ours, it must be cleared before ws is destroyed.
  if (ws_ == ws.get()) {
    ws_ = nullptr;
    ready_ = false;
  }
  changed_.notify_all();
}

void FakeQQ::HandleFrame(ServedWebSocket& ws, const json& frame) {
  std::lock_guard lock(mu_);
  // Frames still arriving from a replaced connection are ignored, so they can't change the new
  // session's state.
  if (ws_ != &ws) return;
  frames_.push_back(frame);
  int op = frame.value("op", -1);
  const json& d = frame.contains("d") ? frame["d"] : json();
  if (op == 2) {
    ops_.push_back("identify");
    if (refuse_identify_) {
      SendLocked({{"op", 9}, {"d", false}});
      changed_.notify_all();
      return;
    }
    // Named after the connection count, so identifying on the third connection gives "session-3".
    // A resume on a later connection must still present that name.
    session_id_ = "session-" + std::to_string(connections_);
    SendLocked({{"op", 0}, {"s", ++seq_}, {"t", "READY"}, {"d", {{"session_id", session_id_}}}});
    ready_ = true;
  } else if (op == 6) {
    ops_.push_back("resume");
    if (refuse_resume_ || !d.is_object() || d.value("session_id", "") != session_id_) {
      SendLocked({{"op", 9}, {"d", false}});
    } else {
      int64_t from = d.value("seq", int64_t{0});
      // If READY took 1 and events took 2 and 3, a client resuming with seq 2 gets event 3 again,
      // then RESUMED as 4. READY and RESUMED use up numbers but are not logged, so replay can have
      // gaps.
      for (const auto& [seq, logged] : log_) {
        if (seq > from) SendLocked(logged);
      }
      SendLocked({{"op", 0}, {"s", ++seq_}, {"t", "RESUMED"}, {"d", ""}});
      ready_ = true;
    }
  } else if (op == 1) {
    // Logs what the client reported as last seen: "heartbeat:null" before it has a number,
    // "heartbeat:5" after event 5.
    ops_.push_back("heartbeat:" + (d.is_null() ? std::string("null") : d.dump()));
    if (ack_) SendLocked({{"op", 11}});
  }
  changed_.notify_all();
}

// The interval is sent in op 10 alone, so a change reaches the client at its next connection.
void FakeQQ::set_heartbeat_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  heartbeat_ = interval;
}
void FakeQQ::set_refuse_identify(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_identify_ = refuse;
}
void FakeQQ::set_ack_heartbeats(bool ack) {
  std::lock_guard lock(mu_);
  ack_ = ack;
}
void FakeQQ::set_refuse_resume(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_resume_ = refuse;
}
void FakeQQ::set_expires_in(json value) {
  std::lock_guard lock(mu_);
  expires_in_ = std::move(value);
}
// Faults queue up and each is used once: two calls fail the next two sends, in order.
void FakeQQ::FailNextSend(int status, std::string body) {
  std::lock_guard lock(mu_);
  send_faults_.emplace_back(status, std::move(body));
}
void FakeQQ::PutMedia(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  media_[name] = std::move(bytes);
}

std::vector<json> FakeQQ::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}
std::vector<std::string> FakeQQ::ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}
std::vector<FakeQQSend> FakeQQ::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}
// Takes no lock itself, since sent() does and returns a copy. Markdown content wins over plain
// content.
std::vector<std::string> FakeQQ::sent_texts() const {
  std::vector<std::string> texts;
  for (const FakeQQSend& s : sent()) {
    const json& b = s.body;
    texts.push_back(b.contains("markdown") ? b["markdown"].value("content", "") : b.value("content", ""));
  }
  return texts;
}
std::vector<json> FakeQQ::token_bodies() const {
  std::lock_guard lock(mu_);
  return token_bodies_;
}
std::map<std::string, std::string> FakeQQ::upgrade_headers() const {
  std::lock_guard lock(mu_);
  return upgrade_headers_;
}
int FakeQQ::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}
bool FakeQQ::ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

// Polls without holding mu_, so pred may call the locking getters. The check after the deadline
// means pred runs at least once, even with a zero timeout.
bool FakeQQ::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

}  // namespace tarnwick::testing
