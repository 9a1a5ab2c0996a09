/*
 * Joins the browser chat server to agent sessions. The server calls the functions built by
 * Handler; these turn the browser's cookie into a conversation key and act on that key's session.
 * A turn's output does not travel back through the return value: sessionFor attaches a listener
 * that broadcasts the session's events to the user session, and OnText itself sends only errors.
 * wired_ remembers which keys already have that listener.
 */
#include "terminal/web.h"

#include "base/strings.h"
#include "logger/logger.h"

namespace tarnwick::terminal {

using platform::webchat::Connection;
using platform::webchat::UserSession;

std::shared_ptr<WebTerminal> WebTerminal::New(const TerminalOptions& options, const WebOptions& web) {
  std::shared_ptr<WebTerminal> t(new WebTerminal());  // the constructor is private
  t->host_ = std::string(TrimSpace(web.host));
  t->port_ = web.port;
  t->sessions_ = SessionManager::New(options, "web");
  // Older versions kept the raw cookie, a bearer credential, as the key.
  t->sessions_->RenameKeys([](const std::string& key) -> std::optional<std::string> {
    if (!platform::webchat::IsIssuedCookie(key)) return std::nullopt;
    return WebConversationKey(key);
  });
  platform::webchat::ManagerOptions server;
  server.host = t->host_;
  server.port = web.port;
  server.base_url = web.base_url;
  server.agent_name = options.agent_name;
  server.locale_name = web.locale_name;
  server.auto_open = web.auto_open;
  server.allowed_hosts = web.allowed_hosts;
  server.access_token = web.access_token;
  t->server_ = std::make_unique<platform::webchat::Manager>(std::move(server));
  return t;
}

// The session key is used as it stands, so callers pass the conversation key and not the cookie.
// An unnamed conversation gives an empty success, not an error.
Result<std::string> WebTerminal::ProcessMessage(const Context& ctx, const std::string& message,
                                                const ProcessOptions& options) {
  if (options.session_key.empty() || options.session_key == "default") return std::string();
  std::shared_ptr<session::Session> s = sessions_->Get(options.session_key);
  if (!s) return std::string();
  return s->ProcessMessage(ctx, message, options.image_urls);
}

std::string WebConversationKey(const std::string& cookie) { return platform::webchat::CookieDigest(cookie); }

std::shared_ptr<session::Session> WebTerminal::sessionFor(const std::string& id,
                                                          const std::shared_ptr<UserSession>& user) {
  std::string key = WebConversationKey(id);
  std::shared_ptr<session::Session> s = sessions_->Get(key);
  std::lock_guard lock(wired_mu_);
  // The insert succeeds once per key. Without that check each call would add a listener: opening
  // the page and sending two texts would make three, and every later event would be broadcast
  // three times.
  if (s && wired_.insert(key).second) {
    // User sessions live as long as the process, like this listener.
    s->AddEventListener([user](const event::Event& e) { user->Broadcast(e); });
  }
  return s;
}

platform::webchat::ConnectionHandler WebTerminal::Handler() {
  platform::webchat::ConnectionHandler h;
  h.GetOrCreate = [this](const std::string& id) {
    std::shared_ptr<UserSession> user = server_->GetUserSession(id);
    if (!user) user = server_->Spawn(id);
    sessionFor(id, user);
    return user;
  };
  h.IsBusy = [](UserSession& user) { return user.IsBusy(); };
  h.OnText = [this](const Context& ctx, Connection& conn, const std::string& id, UserSession& user,
                    const std::string& text) {
    user.SetBusy(true);
    // A destructor clears the flag so that the early return, or an exception out of the turn,
    // can't leave the user session marked busy.
    struct ClearBusy {
      UserSession& user;
      ~ClearBusy() { user.SetBusy(false); }
    } clear{user};
    // The ID is the browser's cookie, so the log line shows just its first eight characters.
    if (logger::VerboseMode) logger::Info("[web:{}] Received message: {}", id.substr(0, 8), text);
    std::shared_ptr<session::Session> s = sessionFor(id, server_->GetUserSession(id));
    if (!s) return;
    Result<std::string> answer = s->ProcessMessage(ctx, text);
    // The error goes to the connection that sent the text, not to the browser's other tabs. A
    // cancelled turn is not reported as an error.
    if (!answer.ok() && !answer.error().IsCancellation()) {
      conn.SendJSON(Json{{"event", "session_event"},
                         {"data", {{"type", "error"}, {"data", {{"message", answer.error().ToString()}}}}}});
    }
  };
  // A new chat is requested as a command message through the session, and its result is dropped.
  // Unlike OnText, this does not set the busy flag.
  h.OnNewChat = [this](const Context& ctx, UserSession& user) {
    std::shared_ptr<session::Session> s = sessions_->Get(WebConversationKey(user.ID()));
    if (s) (void)s->ProcessMessage(ctx, "/newchat");
  };
  h.OnStop = [this](const Context&, UserSession& user) {
    std::shared_ptr<session::Session> s = sessions_->Get(WebConversationKey(user.ID()));
    if (s) s->Cancel();
  };
  return h;
}

Status WebTerminal::Start(const Context& ctx) {
  logger::Info("Starting Web terminal (host: {}, port: {})", host_, port_);
  return server_->Start(ctx, Handler());
}

}  // namespace tarnwick::terminal
