#include "platform/webchat/manager.h"

#include <algorithm>
#include <thread>
#include <vector>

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
// Changing this name gives returning browsers a new session, because HandleWebSocket no longer
// finds their old cookie.
constexpr const char* kCookie = "mcp_session";
}  // namespace

namespace {

// The event of the Broadcast in progress on this thread and its encoding.
struct BroadcastMemo {
  // Compared by address only, so it is meaningful just while the Broadcast that set it is running.
  const event::Event* event = nullptr;
  // Null until the first SessionEventMessage call for the event fills it.
  std::shared_ptr<const std::string> message;
};
thread_local BroadcastMemo tls_memo;

std::shared_ptr<const std::string> Frame(const std::string& json) {
  return std::make_shared<const std::string>(txtbin::Encode(json));
}

}  // namespace

// During a Broadcast of this very event the first call encodes and stores the message, and later
// calls on the same thread share it. Outside one, each call encodes afresh.
std::shared_ptr<const std::string> SessionEventMessage(const event::Event& event) {
  if (tls_memo.event == &event && tls_memo.message) return tls_memo.message;
  OrderedJson data = event.data.is_null() ? OrderedJson() : event.data;
  OrderedJson inner = {{"type", event.type}};
  // An event with null data gets no inner "data" key at all:
  // {"event":"session_event","data":{"type":T}}.
  if (!data.is_null()) inner["data"] = std::move(data);
  auto message = Frame(EncodeJson(OrderedJson{{"event", "session_event"}, {"data", std::move(inner)}}));
  if (tls_memo.event == &event) tls_memo.message = message;
  return message;
}

// Checks the form only, not whether the value was ever handed out. The cast matters because
// isalnum is undefined for negative char values, which bytes above 127 can be.
bool IsIssuedCookie(std::string_view value) {
  return value.size() == 27 &&
         std::all_of(value.begin(), value.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Keeps the first 32 hex digits, 128 bits of the hash, so the result has 34 characters with its
// prefix.
std::string CookieDigest(std::string_view cookie) { return "w-" + Sha256Hex(cookie).substr(0, 32); }


// ---- Outbox ----

void Outbox::Publish(std::shared_ptr<const std::string> message) {
  std::lock_guard lock(mu_);
  if (readers_.empty()) return;
  bytes_ += message->size();
  log_.push_back(std::move(message));
  for (Connection* c : readers_) c->FeedLocked(Connection::kBatchBytes);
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

bool Outbox::HasReaders() { return Readers() > 0; }

size_t Outbox::Readers() {
  std::lock_guard lock(mu_);
  return readers_.size();
}

// ---- Connection ----

Connection::Connection(std::string id, std::shared_ptr<http::WebSocket> socket, std::shared_ptr<Outbox> outbox)
    : id_(std::move(id)), socket_(std::move(socket)), outbox_(std::move(outbox)) {
  // Position and registration are set under one lock, so no Publish can fall between them. The
  // outbox keeps a raw pointer, which Close removes before the object dies.
  std::lock_guard lock(outbox_->mu_);
  next_ = outbox_->first_ + outbox_->log_.size();
  outbox_->readers_.push_back(this);
}

Connection::~Connection() { Close(); }

void Connection::Start(std::function<void(const std::shared_ptr<Connection>&, std::string)> on_message) {
  // The drain callback holds only a weak pointer, so it does not keep the connection alive by
  // itself.
  std::weak_ptr<Connection> weak = weak_from_this();
  // The handlers hold the connection until the socket ends.
  socket_->Start({.on_message = [self = shared_from_this(), on_message](std::string m) { on_message(self, std::move(m)); },
                  .on_drained = [weak] {
                    if (std::shared_ptr<Connection> self = weak.lock()) self->OnDrained();
                  },
                  .on_closed = [self = shared_from_this()] { self->Close(); }});
}

void Connection::SendJSON(const Json& value) { Send(Frame(EncodeJson(value))); }

void Connection::Send(std::shared_ptr<const std::string> message) {
  std::lock_guard lock(outbox_->mu_);
  if (closing_) return;
  if (own_.size() >= kOwnQueueLimit) return DropLocked();
  own_.push_back(std::move(message));
  FeedLocked(kBatchBytes);
}

void Connection::FeedLocked(size_t max_bytes) {
  if (feeding_ || closing_) return;
  Outbox& box = *outbox_;
  std::vector<std::shared_ptr<const std::string>> fed;
  size_t bytes = 0;
  auto room = [&] { return fed.empty() || bytes < max_bytes; };
  for (; !own_.empty() && room(); own_.pop_front()) {
    bytes += own_.front()->size();
    fed.push_back(std::move(own_.front()));
  }
  for (; next_ < box.first_ + box.log_.size() && room(); ++next_) {
    bytes += box.log_[next_ - box.first_]->size();
    fed.push_back(box.log_[next_ - box.first_]);
  }
  feeding_ = !fed.empty();
  if (feeding_) socket_->Send(std::move(fed));
}

void Connection::OnDrained() {
  std::lock_guard lock(outbox_->mu_);
  feeding_ = false;
  FeedLocked(kBatchBytes);
}

// Leaves the connection in readers_ until Close runs: Publish calls this while looping over that
// vector, and erasing here would break the loop.
void Connection::DropLocked() {
  if (closing_) return;
  overflowed_ = true;
  closing_ = true;
  own_.clear();
  socket_->Abort();
}

bool Connection::overflowed() const {
  std::lock_guard lock(outbox_->mu_);
  return overflowed_;
}

void Connection::Close() {
  std::lock_guard lock(outbox_->mu_);
  // The socket's end, the destructor or an owner may each call Close; only the first call acts.
  if (closed_) return;
  closed_ = true;
  if (!closing_) {
    // Clearing the flag lets the final batch go out although an earlier one may still be with the
    // socket. A dropped connection skips this and is only taken off the outbox.
    feeding_ = false;
    FeedLocked(SIZE_MAX);  // what the tab was still owed, then goodbye
    closing_ = true;
    socket_->Close();
  }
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

// Test and set happen under one lock; IsBusy followed by SetBusy would let two callers both see a
// free session.
bool UserSession::TrySetBusy() {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void UserSession::Broadcast(const event::Event& event) {
  // The previous memo is put back at the end, so a Broadcast started from within a callback does
  // not disturb the outer one.
  BroadcastMemo saved = std::exchange(tls_memo, BroadcastMemo{&event, nullptr});
  // Skips the encoding when no tab is open. Publish checks again, since the last reader may leave
  // in between.
  if (outbox_->HasReaders()) outbox_->Publish(SessionEventMessage(event));
  {
    // Held while the callbacks run, so a callback must not call subscribe or unsubscribe on this
    // session: they would wait for this lock forever.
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
  // Lookup and creation share the exclusive lock, so two callers with the same id get the same
  // session.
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
  // The new id travels as a header of the upgrade answer; Max-Age is ten years of 365 days in
  // seconds.
  if (!IsIssuedCookie(session_id)) {  // absent, or not of our making: a new one
    session_id = NewKsuid();
    extra.emplace_back("Set-Cookie", std::string(kCookie) + "=" + session_id +
                                         "; Path=/; Max-Age=315360000; HttpOnly; SameSite=Lax");
  }
  // A connection with nothing to say sends a heartbeat every 30 seconds.
  static const auto heartbeat = Frame(R"({"event":"heartbeat"})");
  Result<std::shared_ptr<http::WebSocket>> ws = w.UpgradeWebSocket(
      req, extra,
      {.max_message_bytes = kMaxMessageBytes, .write_deadline = kWriteDeadline, .idle_message = heartbeat,
       .idle_interval = kHeartbeat});
  if (!ws.ok()) {
    logger::Error("Web server: WebSocket upgrade failed: {}", ws.error());
    return;
  }
  std::shared_ptr<UserSession> user = handler_.GetOrCreate(session_id);
  auto conn = std::make_shared<Connection>(NewKsuid(), std::move(ws).value(), user->outbox());
  conn->Start([this, user, session_id](const std::shared_ptr<Connection>& tab, std::string raw) {
    // Keyed by the tab's id, not the session's, so order holds within a tab but not between two
    // tabs of one browser.
    bool queued = messages_.Post(tab->id(), [this, tab, user, session_id, raw = std::move(raw)] {
      HandleMessage(tab, user, session_id, raw);
    });
    if (!queued) logger::Warning("Web server: a browser sends faster than its messages are handled; one was dropped");
  });
}

void Manager::HandleMessage(const std::shared_ptr<Connection>& conn, const std::shared_ptr<UserSession>& user,
                            const std::string& session_id, const std::string& raw) {
  Result<txtbin::Decoded> decoded = txtbin::Decode(raw);
  // Input that cannot be decoded or is not a JSON object is ignored without an answer.
  if (!decoded.ok() || decoded->text.empty()) return;
  Result<Json> msg = ParseJson(decoded->text);
  if (!msg.ok() || !msg->is_object()) return;
  std::string type = StringField(*msg, "type");
  std::string text = StringField(*msg, "text");
  if (type == "message") {
    if (text.empty()) return;
    if (!options_.one_message_at_a_time) return handler_.OnText(ctx_, *conn, session_id, *user, text);
    // Tested and set here, before the turn's task starts: a burst of
    // messages cannot start several turns.
    if (!user->TrySetBusy()) {
      return conn->SendJSON(Json{{"event", "session_event"},
                                 {"data", {{"type", "error"}, {"data", {{"message", "Session is busy, please wait"}}}}}});
    }
    // The turn ends with the server: shutdown cancels it and waits for it
    // (its conversation is saved as the turn ends).
    turns_->Add();
    // The thread takes copies and shared pointers and does not capture this, so it can outlive the
    // manager. Add comes before it starts, so the wait in Start cannot miss the turn.
    std::thread([on_text = handler_.OnText, ctx = ctx_, turns = turns_, conn, user, session_id, text] {
      on_text(ctx, *conn, session_id, *user, text);
      turns->Done();
    }).detach();
  } else if (type == "stop") {
    // A background context keeps the stop request from being cancelled along with the server's own
    // context.
    handler_.OnStop(Context::Background(), *user);
  } else if (type == "newchat") {
    if (!handler_.IsBusy(*user)) handler_.OnNewChat(Context::Background(), *user);
  }
}

Status Manager::Start(const Context& ctx, ConnectionHandler handler) {
  // Set before the server listens, because the request callbacks read both without a lock.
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
    // Sends "/chat" on to "/chat/"; an empty prefix needs no such route.
    server.HandleOpen(b, [b](const http::ServerRequest&, http::ResponseWriter& w) {
      w.SetHeader("Location", b + "/");
      (void)w.Send(301, "text/plain", "");
    });
  }
  webassets::HandlePageRoutes(server, b, "webchat", {{"AgentName", agent}, {"LocaleName", locale}, {"BaseURL", b}});
  // Cancellation drops every connection at once; the wait is only for the
  // requests in progress to see it.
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
  // Queued messages can start turns, so the queue is stopped before the wait for running turns
  // begins.
  messages_.Stop();
  if (!turns_->WaitFor(kTurnGrace)) logger::Warning("Web server: turns still running after {}", FormatDuration(kTurnGrace));
  return served;
}

}  // namespace tarnwick::platform::webchat
