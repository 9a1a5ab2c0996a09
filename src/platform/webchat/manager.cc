#include "platform/webchat/manager.h"

#include <algorithm>

#include "base/digest.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "txtbin/txtbin.h"
#include "webassets/serve.h"

namespace tarnwick::platform::webchat {

namespace {
constexpr size_t kMaxMessageBytes = 1 << 20;
// How long a stopping server waits for the turns it cancelled (within the process's 10 s grace).
constexpr std::chrono::seconds kTurnGrace{5};
constexpr auto kWriteDeadline = std::chrono::seconds(10);
constexpr auto kHeartbeat = std::chrono::seconds(30);
constexpr const char* kCookie = "mcp_session";
}  // namespace

namespace {

// The event of the Broadcast in progress on this thread and its encoding.
struct BroadcastMemo {
  const event::Event* event = nullptr;
  std::shared_ptr<const std::string> message;
};
thread_local BroadcastMemo tls_memo;

std::shared_ptr<const std::string> Frame(const std::string& json) {
  return std::make_shared<const std::string>(txtbin::Encode(json));
}

}  // namespace

std::shared_ptr<const std::string> SessionEventMessage(const event::Event& event) {
  if (tls_memo.event == &event && tls_memo.message) return tls_memo.message;
  OrderedJson data = event.data.is_null() ? OrderedJson() : event.data;
  OrderedJson inner = {{"type", event.type}};
  if (!data.is_null()) inner["data"] = std::move(data);
  auto message = Frame(EncodeJson(OrderedJson{{"event", "session_event"}, {"data", std::move(inner)}}));
  if (tls_memo.event == &event) tls_memo.message = message;
  return message;
}

bool IsIssuedCookie(std::string_view value) {
  return value.size() == 27 &&
         std::all_of(value.begin(), value.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::string CookieDigest(std::string_view cookie) { return "w-" + Sha256Hex(cookie).substr(0, 32); }


// ---- Outbox ----

void Outbox::Publish(std::shared_ptr<const std::string> message) {
  {
    std::lock_guard lock(mu_);
    if (readers_.empty()) return;
    bytes_ += message->size();
    log_.push_back(std::move(message));
    uint64_t oldest = first_ + log_.size();
    for (Connection* c : readers_) oldest = std::min(oldest, c->next_);
    auto drop_front = [&] {
      bytes_ -= log_.front()->size();
      log_.pop_front();
      ++first_;
    };
    while (first_ < oldest) drop_front();
    if (log_.size() > kMaxMessages || bytes_ > max_bytes_) {
      while (log_.size() > kMaxMessages || bytes_ > max_bytes_) drop_front();
      for (Connection* c : readers_) {
        if (c->next_ < first_) c->DropLocked();
      }
    }
  }
  cv_.notify_all();
}

bool Outbox::HasReaders() {
  std::lock_guard lock(mu_);
  return !readers_.empty();
}

// ---- Connection ----

Connection::Connection(std::string id, std::unique_ptr<http::WebSocket> socket, std::shared_ptr<Outbox> outbox)
    : id_(std::move(id)), socket_(std::move(socket)), outbox_(std::move(outbox)) {
  {
    std::lock_guard lock(outbox_->mu_);
    next_ = outbox_->first_ + outbox_->log_.size();
    outbox_->readers_.push_back(this);
  }
  writer_ = std::thread([this] { WriteLoop(); });
}

Connection::~Connection() { Close(); }

void Connection::SendJSON(const Json& value) { Send(Frame(EncodeJson(value))); }

void Connection::Send(std::shared_ptr<const std::string> message) {
  {
    std::lock_guard lock(outbox_->mu_);
    if (closing_) return;
    if (own_.size() >= kOwnQueueLimit) {
      DropLocked();
    } else {
      own_.push_back(std::move(message));
    }
  }
  outbox_->cv_.notify_all();
}

void Connection::DropLocked() {
  if (closing_) return;
  overflowed_ = true;
  closing_ = true;
  own_.clear();
  // Ends the read loop too, which then cleans up.
  socket_->Abort();
}

bool Connection::overflowed() const {
  std::lock_guard lock(outbox_->mu_);
  return overflowed_;
}

void Connection::WriteLoop() {
  static const auto heartbeat = Frame(R"({"event":"heartbeat"})");
  // Messages are taken in batches so that hundreds of writers do not
  // contend for the outbox lock once per message.
  constexpr size_t kBatch = 64;
  Outbox& box = *outbox_;
  std::vector<std::shared_ptr<const std::string>> batch;
  std::unique_lock lock(box.mu_);
  auto idle_until = std::chrono::steady_clock::now() + kHeartbeat;
  for (;;) {
    auto ready = [&] { return closing_ || !own_.empty() || next_ < box.first_ + box.log_.size(); };
    // A connection with nothing to say sends a heartbeat every 30 seconds.
    if (!box.cv_.wait_until(lock, idle_until, ready)) batch.push_back(heartbeat);
    if (overflowed_) return;
    while (!own_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(own_.front()));
      own_.pop_front();
    }
    while (next_ < box.first_ + box.log_.size() && batch.size() < kBatch) {
      batch.push_back(box.log_[next_ - box.first_]);
      ++next_;
    }
    if (batch.empty()) return;  // closing with nothing left to send
    lock.unlock();
    Status written = Ok();
    for (const auto& message : batch) {
      written = socket_->Write(*message, true);
      if (!written.ok()) break;
    }
    batch.clear();
    lock.lock();
    idle_until = std::chrono::steady_clock::now() + kHeartbeat;
    if (!written.ok()) {
      // A browser that does not take a message within the deadline is gone.
      own_.clear();
      closing_ = true;
      return;
    }
  }
}

void Connection::Close() {
  {
    std::lock_guard lock(outbox_->mu_);
    closing_ = true;
  }
  outbox_->cv_.notify_all();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  std::lock_guard lock(outbox_->mu_);
  std::erase(outbox_->readers_, this);
}

// ---- UserSession ----

void UserSession::SetBusy(bool busy) {
  std::lock_guard lock(mu_);
  busy_ = busy;
}

bool UserSession::IsBusy() {
  std::lock_guard lock(mu_);
  return busy_;
}

bool UserSession::TrySetBusy() {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void UserSession::Broadcast(const event::Event& event) {
  BroadcastMemo saved = std::exchange(tls_memo, BroadcastMemo{&event, nullptr});
  if (outbox_->HasReaders()) outbox_->Publish(SessionEventMessage(event));
  {
    std::shared_lock lock(subs_mu_);
    for (const auto& [id, callback] : subs_) callback(event);
  }
  tls_memo = std::move(saved);
}

void UserSession::subscribe(const std::string& connection_id, std::function<void(const event::Event&)> callback) {
  std::unique_lock lock(subs_mu_);
  subs_[connection_id] = std::move(callback);
}

void UserSession::unsubscribe(const std::string& connection_id) {
  std::unique_lock lock(subs_mu_);
  subs_.erase(connection_id);
}

// ---- Manager ----

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
  options_.host = std::string(TrimSpace(options_.host));
  if (options_.host.empty()) options_.host = "127.0.0.1";
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
}

Manager::~Manager() = default;

std::shared_ptr<UserSession> Manager::Spawn(const std::string& id) {
  std::unique_lock lock(sessions_mu_);
  auto& slot = sessions_[id];
  if (!slot) {
    slot = std::make_shared<UserSession>(id, options_.max_backlog_bytes);
    if (logger::VerboseMode) logger::Info("Web server: created session {}", id);
  }
  return slot;
}

std::shared_ptr<UserSession> Manager::GetUserSession(const std::string& id) {
  std::shared_lock lock(sessions_mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Manager::SetUserSession(const std::string& id, std::shared_ptr<UserSession> session) {
  std::unique_lock lock(sessions_mu_);
  sessions_[id] = std::move(session);
}

std::vector<std::shared_ptr<UserSession>> Manager::AllUserSessions() {
  std::shared_lock lock(sessions_mu_);
  std::vector<std::shared_ptr<UserSession>> out;
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

void Manager::DropUserSession(const std::string& id) {
  std::unique_lock lock(sessions_mu_);
  sessions_.erase(id);
}

void Manager::HandleWebSocket(const http::ServerRequest& req, http::ResponseWriter& w) {
  std::string session_id = http::CookieValue(req.Header("Cookie"), kCookie);
  http::Headers extra;
  if (!IsIssuedCookie(session_id)) {  // absent, or not of our making: a new one
    session_id = NewKsuid();
    extra.emplace_back("Set-Cookie", std::string(kCookie) + "=" + session_id +
                                         "; Path=/; Max-Age=315360000; HttpOnly; SameSite=Lax");
  }
  Result<std::unique_ptr<http::WebSocket>> ws = w.UpgradeWebSocket(req, extra, kMaxMessageBytes, kWriteDeadline);
  if (!ws.ok()) {
    logger::Error("Web server: WebSocket upgrade failed: {}", ws.error());
    return;
  }
  std::shared_ptr<UserSession> user = handler_.GetOrCreate(session_id);
  auto conn = std::make_shared<Connection>(NewKsuid(), std::move(ws).value(), user->outbox());
  for (;;) {
    Result<std::string> raw = conn->socket().Read();
    if (!raw.ok()) break;
    Result<txtbin::Decoded> decoded = txtbin::Decode(*raw);
    if (!decoded.ok() || decoded->text.empty()) continue;
    Result<Json> msg = ParseJson(decoded->text);
    if (!msg.ok() || !msg->is_object()) continue;
    std::string type = StringField(*msg, "type");
    std::string text = StringField(*msg, "text");
    if (type == "message") {
      if (text.empty()) continue;
      if (!options_.one_message_at_a_time) {
        handler_.OnText(ctx_, *conn, session_id, *user, text);
        continue;
      }
      // Tested and set here, before the turn's task starts: a burst of
      // messages cannot start several turns.
      if (!user->TrySetBusy()) {
        conn->SendJSON(Json{{"event", "session_event"},
                            {"data", {{"type", "error"}, {"data", {{"message", "Session is busy, please wait"}}}}}});
        continue;
      }
      // The turn ends with the server: shutdown cancels it and waits for it
      // (its conversation is saved as the turn ends).
      turns_->Add();
      std::thread([on_text = handler_.OnText, ctx = ctx_, turns = turns_, conn, user, session_id, text] {
        on_text(ctx, *conn, session_id, *user, text);
        turns->Done();
      }).detach();
    } else if (type == "stop") {
      handler_.OnStop(Context::Background(), *user);
    } else if (type == "newchat") {
      if (!handler_.IsBusy(*user)) handler_.OnNewChat(Context::Background(), *user);
    }
  }
  conn->Close();
  conn->socket().Close();
}

Status Manager::Start(const Context& ctx, ConnectionHandler handler) {
  ctx_ = ctx;
  handler_ = std::move(handler);
  if (!webassets::HasFolder("webchat")) return Error("web server: failed to load webchat assets: not embedded");
  if (!webassets::HasFolder("public")) return Error("web server: failed to load public assets: not embedded");
  const std::string& b = options_.base_url;
  std::string agent(TrimSpace(options_.agent_name));
  if (agent.empty()) agent = "MCP Agent";
  std::string locale(TrimSpace(options_.locale_name));
  if (locale.empty()) locale = agent;
  http::Server server({.access_token = options_.access_token});
  server.Handle(b + "/ws", [this](const http::ServerRequest& req, http::ResponseWriter& w) { HandleWebSocket(req, w); });
  if (!b.empty()) {
    server.HandleOpen(b, [b](const http::ServerRequest&, http::ResponseWriter& w) {
      w.SetHeader("Location", b + "/");
      (void)w.Send(301, "text/plain", "");
    });
  }
  webassets::HandlePageRoutes(server, b, "webchat", {{"AgentName", agent}, {"LocaleName", locale}, {"BaseURL", b}});
  // Cancellation drops every connection at once; the wait is only for their
  // threads to see it.
  Status served = webassets::ListenAndServe(ctx, server,
                                   {.name = options_.display_name,
                                    .host = options_.host,
                                    .port = options_.port,
                                    .path = b,
                                    .access_token = options_.access_token,
                                    .auto_open = options_.auto_open,
                                    .error_prefix = "web server",
                                    .serve_error_prefix = "web server error",
                                    .browser_warning = "Web server: failed to open browser: ",
                                    .grace = std::chrono::seconds(2),
                                    .allowed_hosts = options_.allowed_hosts},
                                   [this](int port) { bound_port_ = port; });
  if (!turns_->WaitFor(kTurnGrace)) logger::Warning("Web server: turns still running after {}", FormatDuration(kTurnGrace));
  return served;
}

}  // namespace tarnwick::platform::webchat
