/*
 * Serves a fake platform over loopback HTTP on a thread of its own and keeps what it received for
 * tests to inspect. An ordinary request is recorded, then tried against the replaced answers, the
 * token and endpoint paths, the token check, the workspace and the remaining built-in paths, in
 * that order. An upgrade on /ws stays in a read loop that counts pings and stores
 * acknowledgements, while PushEvent writes to the same socket from the test's thread. mu_ guards
 * the shared records, and changed_ wakes waiters on new requests and connection events.
 */
#include "support/fake_feishu.h"

#include <algorithm>

#include "base/strings.h"
#include "tools/listen.h"

namespace tarnwick::testing {

using nlohmann::json;
using namespace std::chrono_literals;

json FakeFeishuRequest::Json() const { return json::parse(body, nullptr, false); }

FakeFeishu::FakeFeishu() : server_(http::ServerOptions{.guard_loopback_hosts = false}) {
  server_.Handle("/", [this](const http::ServerRequest& req, http::ResponseWriter& w) { Serve(req, w); });
  server_.Handle("/ws", [this](const http::ServerRequest& req, http::ResponseWriter& w) { LongConnection(req, w); });
  client_config_ = {{"PingInterval", 120}, {"ReconnectCount", -1}, {"ReconnectInterval", 120}, {"ReconnectNonce", 30}};
  // Port 0 lets the system pick a free port. The port must be read into url_ before the listener
  // is moved into the thread.
  tools::Listener l = std::move(tools::ListenOnPort("127.0.0.1", 0).value());
  url_ = "http://127.0.0.1:" + std::to_string(l.port);
  serving_ = std::thread([this, l = std::move(l)]() mutable { (void)server_.Serve(ctx_, std::move(l), 1s); });
}

FakeFeishu::~FakeFeishu() {
  // The long connection's handler sits in a blocking read, so its socket is aborted first. The
  // join comes last, because the thread uses members that are destroyed after this body.
  DropConnection();
  ctx_.Cancel();
  serving_.join();
}

void FakeFeishu::Answer(const std::string& method, const std::string& path_prefix, int status, std::string body,
                        int times, int after) {
  std::lock_guard lock(mu_);
  // Serve takes the first rule that applies, so an earlier rule without a limit hides later ones
  // for the same requests once its own `after` has run out.
  overrides_.push_back({method, path_prefix, status, std::move(body), times, after});
}

void FakeFeishu::PutUser(const std::string& open_id, const std::string& name) {
  std::lock_guard lock(mu_);
  users_[open_id] = name;
}

void FakeFeishu::PutImage(const std::string& message_id, const std::string& image_key, std::string bytes) {
  std::lock_guard lock(mu_);
  images_[message_id + "/" + image_key] = std::move(bytes);
}

void FakeFeishu::set_bot_open_id(std::string id) {
  std::lock_guard lock(mu_);
  bot_open_id_ = std::move(id);
}

void FakeFeishu::set_token_expire(int64_t seconds) {
  std::lock_guard lock(mu_);
  token_expire_ = seconds;
}

void FakeFeishu::Revoke(const std::string& token) {
  std::lock_guard lock(mu_);
  revoked_.push_back(token);
}

std::vector<FakeFeishuRequest> FakeFeishu::requests(const std::string& path_prefix) const {
  std::lock_guard lock(mu_);
  std::vector<FakeFeishuRequest> out;
  for (const FakeFeishuRequest& r : requests_) {
    if (r.path.starts_with(path_prefix)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeFeishu::cards() const {
  std::vector<std::string> out;
  // requests() takes mu_ itself, so this method must not hold it.
  for (const FakeFeishuRequest& r : requests("/open-apis/im/v1/messages")) {
    if (r.method != "POST" || r.path != "/open-apis/im/v1/messages") continue;
    // The content field is JSON encoded as a string inside the JSON body, hence the second parse.
    // Messages without a card body are passed over.
    json card = json::parse(r.Json().value("content", std::string("{}")), nullptr, false);
    if (card.is_object() && card.contains("body")) out.push_back(card["body"]["elements"][0].value("content", ""));
  }
  return out;
}

void FakeFeishu::LongConnection(const http::ServerRequest& req, http::ResponseWriter& w) {
  using platform::feishu::Frame;
  std::unique_lock lock(mu_);
  if (refuse_times_ > 0) {
    --refuse_times_;
    for (const auto& [k, v] : refuse_headers_) w.SetHeader(k, v);
    // Copied while locked, since RefuseUpgrade may change the member once the lock is gone.
    int status = refuse_status_;
    lock.unlock();
    (void)w.Send(status, "text/plain", "refused");
    return;
  }
  lock.unlock();
  Result<std::unique_ptr<ServedWebSocket>> ws = ServedWebSocket::Upgrade(req, w);
  if (!ws.ok()) return;
  lock.lock();
  // ws_ only borrows the socket, which the unique_ptr in this call owns, so it must not outlive
  // this call.
  ws_ = ws->get();
  ++connections_;
  changed_.notify_all();
  lock.unlock();
  for (;;) {
    // The read blocks with the lock free; otherwise PushEvent and the getters would wait for the
    // client's next frame.
    Result<std::string> data = (*ws)->Read();
    if (!data.ok()) break;
    Result<Frame> frame = platform::feishu::DecodeFrame(*data);
    if (!frame.ok()) continue;
    lock.lock();
    if (frame->method == platform::feishu::kMethodControl && frame->Header("type") == "ping") {
      ++pings_;
      if (answer_pings_) {
        Frame pong{.service = frame->service, .method = platform::feishu::kMethodControl, .headers = {{"type", "pong"}}};
        if (!pong_config_.is_null()) pong.payload = pong_config_.dump();
        (void)(*ws)->Write(platform::feishu::EncodeFrame(pong), true);
      }
    } else if (frame->method == platform::feishu::kMethodData) {
      // Whatever data frame the client sends is taken as an acknowledgement.
      acks_.push_back(*frame);
    }
    changed_.notify_all();
    lock.unlock();
  }
  lock.lock();
  // A newer connection may have replaced ws_ already, and the comparison keeps this older handler
  // from clearing it. Clearing under the lock, before the socket is destroyed, keeps PushEvent
  // from writing to a dead object.
  if (ws_ == ws->get()) ws_ = nullptr;
  changed_.notify_all();
}

void FakeFeishu::PushEvent(const json& envelope, int parts) {
  using platform::feishu::Frame;
  std::string payload = envelope.dump();
  std::unique_lock lock(mu_);
  // An event pushed while the bot is still connecting waits for its socket.
  if (!changed_.wait_for(lock, 10s, [&] { return ws_ != nullptr; })) return;
  // All parts share one message_id, taken from the first part's number: with next_seq_ at 1, an
  // event in two parts is msg-1 with seq_id 1 and 2, and the next event is msg-3.
  std::string message_id = "msg-" + std::to_string(next_seq_);
  // Rounded up so that the parts cover the payload: 10 bytes in 3 parts give a step of 4 and parts
  // of 4, 4 and 2 bytes. With 5 bytes in 4 parts the last offset would be 6, past the end, where
  // substr throws, so the offset is capped and that part is empty.
  size_t step = (payload.size() + parts - 1) / parts;
  for (int i = 0; i < parts; ++i) {
    Frame f{.seq_id = next_seq_++,
            .log_id = 9,
            .service = 33,
            .method = platform::feishu::kMethodData,
            .headers = {{"type", "event"}, {"message_id", message_id}, {"sum", std::to_string(parts)},
                        {"seq", std::to_string(i)}, {"trace_id", "trace"}},
            .payload = payload.substr(std::min(payload.size(), i * step), step)};
    (void)ws_->Write(platform::feishu::EncodeFrame(f), true);
  }
}

void FakeFeishu::DropConnection() {
  std::lock_guard lock(mu_);
  // ws_ is left set here; LongConnection clears it when its read loop ends.
  if (ws_ != nullptr) ws_->Abort();
}

void FakeFeishu::set_answer_pings(bool answer) {
  std::lock_guard lock(mu_);
  answer_pings_ = answer;
}

void FakeFeishu::set_pong_config(json config) {
  std::lock_guard lock(mu_);
  pong_config_ = std::move(config);
}

void FakeFeishu::set_client_config(json config) {
  std::lock_guard lock(mu_);
  client_config_ = std::move(config);
}

void FakeFeishu::RefuseUpgrade(int status, std::map<std::string, std::string> headers, int times) {
  std::lock_guard lock(mu_);
  refuse_status_ = status;
  refuse_headers_ = std::move(headers);
  refuse_times_ = times;
}

int FakeFeishu::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int FakeFeishu::pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

std::vector<platform::feishu::Frame> FakeFeishu::acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

int FakeFeishu::tokens_issued() const {
  std::lock_guard lock(mu_);
  return tokens_issued_;
}

bool FakeFeishu::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  // The predicate may read state outside the fake (a handler's records), so
  // it is checked on every change and at least every 20 ms.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate may call pings() or acks(), which lock mu_, and a std::mutex can't be locked
    // twice by one thread. A change signalled while it is unlocked can be missed, which the short
    // wait below makes up for.
    lock.unlock();
    bool done = pred();
    lock.lock();
    if (done) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, 20ms);
  }
}

void FakeFeishu::Serve(const http::ServerRequest& req, http::ResponseWriter& w) {
  std::unique_lock lock(mu_);
  requests_.push_back({req.method, req.target, req.path, req.Header("Authorization"), req.body});
  changed_.notify_all();
  // Gives up the lock before writing the response, so it can be called only once per request; a
  // second unlock would throw.
  auto send = [&](int status, const std::string& body, const char* type = "application/json; charset=utf-8") {
    lock.unlock();
    (void)w.Send(status, type, body);
  };
  for (Override& o : overrides_) {
    if (o.times != 0 && o.method == req.method && req.path.starts_with(o.prefix)) {
      // With `after` 2 and `times` 1, the first two matching requests pass by, the third gets this
      // answer and the fourth passes again. A request passed by can still match a later rule. A
      // negative `times` is never counted down, so it doesn't run out.
      if (o.after > 0) {
        --o.after;
        continue;
      }
      if (o.times > 0) --o.times;
      return send(o.status, o.body);
    }
  }
  const std::string& path = req.path;
  // This path and the endpoint below come before the token check, because a client asks for them
  // before it has a token to show.
  if (path == "/open-apis/auth/v3/tenant_access_token/internal") {
    ++tokens_issued_;
    return send(200, json{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-" + std::to_string(tokens_issued_)},
                          {"expire", token_expire_}}
                         .dump());
  }
  if (path == "/callback/ws/endpoint") {
    return send(200, json{{"code", 0},
                          {"data", {{"URL", "ws" + url_.substr(4) + "/ws?device_id=d1&service_id=33&n=" +
                                                std::to_string(connections_ + 1)},
                                    {"ClientConfig", client_config_}}}}
                         .dump());
  }
  std::string auth = req.Header("Authorization");
  // substr(7) drops "Bearer ", so Revoke expects the bare token, such as t-1. The refusal goes out
  // with HTTP status 200 and shows only in the body's code.
  if (!auth.starts_with("Bearer t-") ||
      std::find(revoked_.begin(), revoked_.end(), auth.substr(7)) != revoked_.end()) {
    return send(200, R"({"code":99991663,"msg":"Invalid access token for authorization."})");
  }
  std::map<std::string, std::string> query;
  for (const std::string& pair : Split(req.query, "&")) {
    std::string key = pair.substr(0, pair.find('='));
    if (!key.empty()) query[key] = req.QueryValue(key);
  }
  json body = json::parse(req.body, nullptr, false);
  // The workspace reads fields with value(), which throws on anything but an object.
  if (!body.is_object()) body = json::object();
  // A null answer means the workspace doesn't know the path, and the cases below get their turn.
  // Its own mutex is taken while mu_ is held, in that order only.
  if (json answer = workspace_.Handle(req.method, path, query, body); !answer.is_null()) return send(200, answer.dump());
  if (path == "/open-apis/bot/v3/info") {
    return send(200, json{{"code", 0}, {"msg", "ok"}, {"bot", {{"open_id", bot_open_id_}, {"app_name", "bot"}}}}.dump());
  }
  if (path.starts_with("/open-apis/contact/v3/users/")) {
    // 28 is the length of the prefix tested above.
    auto it = users_.find(path.substr(28));
    if (it == users_.end()) return send(200, R"({"code":41050,"msg":"no user authority error"})");
    return send(200, json{{"code", 0}, {"data", {{"user", {{"name", it->second}}}}}}.dump());
  }
  const std::string messages = "/open-apis/im/v1/messages";
  if (path.starts_with(messages + "/") && path.find("/resources/") != std::string::npos) {
    std::string rest = path.substr(messages.size() + 1);
    // Rebuilds the key PutImage stores: "om_1/resources/img_2" becomes "om_1/img_2".
    std::string key = rest.substr(0, rest.find('/')) + "/" + rest.substr(rest.rfind('/') + 1);
    auto it = images_.find(key);
    if (it == images_.end()) return send(400, R"({"code":234003,"msg":"File not in msg."})");
    return send(200, it->second, "image/png");
  }
  if (path == messages && req.method == "POST") {
    return send(200, json{{"code", 0}, {"msg", "success"}, {"data", {{"message_id", "om_sent_" + std::to_string(++messages_sent_)}}}}.dump());
  }
  // Paths not handled above succeed with empty data, so a mistyped path shows in requests() and
  // not as an error.
  send(200, R"({"code":0,"msg":"success","data":{}})");
}

}  // namespace tarnwick::testing
