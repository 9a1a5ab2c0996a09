// The web chat server: serves the chat page and its assets, gives each
// browser a long-lived session cookie ("mcp_session"), keeps one UserSession
// per cookie with all of its WebSocket connections, and hands the browser's
// requests to the owner's ConnectionHandler. Messages both ways are JSON in
// txtbin framing.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "http/server.h"
#include "session/event.h"

namespace tarnwick::platform::webchat {

// One open WebSocket of a browser tab. Messages go out through a bounded
// queue and a writer of their own, so a stalled browser never blocks a turn;
// a browser that falls a whole queue behind is disconnected (its page
// reconnects) rather than shown a conversation with holes.
class Connection {
 public:
  static constexpr size_t kQueueLimit = 1024;
  Connection(std::string id, std::unique_ptr<http::WebSocket> socket);
  ~Connection();
  const std::string& id() const { return id_; }
  // Queues one message (JSON, txtbin-framed).
  void SendJSON(const Json& value);
  // Queues an already framed message; many connections may share it.
  void Send(std::shared_ptr<const std::string> message);
  // Stops the writer (after the queued messages) and closes the socket.
  void Close();
  http::WebSocket& socket() { return *socket_; }
  // True once the connection gave up on a browser that fell behind.
  bool overflowed() const;

 private:
  void WriteLoop();
  std::string id_;
  std::unique_ptr<http::WebSocket> socket_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closing_ = false;
  bool overflowed_ = false;
  std::thread writer_;
};

class UserSession {
 public:
  explicit UserSession(std::string id) : id_(std::move(id)) {}
  const std::string& ID() const { return id_; }
  void SetBusy(bool busy);
  bool IsBusy();
  // Sets the flag unless it is set already; true when it was free.
  bool TrySetBusy();
  // Calls every subscribed connection's callback with the event.
  void Broadcast(const session::Event& event);
  void subscribe(const std::string& connection_id, std::function<void(const session::Event&)> callback);
  void unsubscribe(const std::string& connection_id);

 private:
  std::string id_;
  std::mutex mu_;
  bool busy_ = false;
  std::shared_mutex subs_mu_;
  std::map<std::string, std::function<void(const session::Event&)>> subs_;
};

struct ConnectionHandler {
  std::function<std::shared_ptr<UserSession>(const std::string& id)> GetOrCreate;
  std::function<bool(UserSession&)> IsBusy;
  std::function<void(const Context&, UserSession&)> OnNewChat;
  std::function<void(const Context&, UserSession&)> OnStop;
  // Runs on a task of its own; the user session is already marked busy and
  // the handler clears the flag when it ends.
  std::function<void(const Context&, Connection&, const std::string& id, UserSession&, const std::string& text)> OnText;
};

struct ManagerOptions {
  std::string host;  // "127.0.0.1" when empty
  int port = 0;
  std::string base_url;  // prefix of every route, e.g. "/chat"
  std::string agent_name;
  std::string locale_name;
  bool auto_open = false;
  // The listen name of the announcement ("Web chat").
  std::string display_name = "Web chat";
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();

  // Serves until ctx is cancelled or the server fails.
  Status Start(const Context& ctx, ConnectionHandler handler);

  std::shared_ptr<UserSession> Spawn(const std::string& id);
  std::shared_ptr<UserSession> GetUserSession(const std::string& id);
  void SetUserSession(const std::string& id, std::shared_ptr<UserSession> session);
  std::vector<std::shared_ptr<UserSession>> AllUserSessions();
  const std::string& Host() const { return options_.host; }
  int Port() const { return options_.port; }
  // The port actually bound once Start listens (0 before).
  int BoundPort() const { return bound_port_; }

 private:
  void HandleWebSocket(const http::ServerRequest& req, http::ResponseWriter& w);
  void HandlePage(const http::ServerRequest& req, http::ResponseWriter& w);

  ManagerOptions options_;
  ConnectionHandler handler_;
  Context ctx_;
  std::atomic<int> bound_port_{0};
  std::shared_mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<UserSession>> sessions_;
};

// {"event":"session_event","data":{"type":T,"data":D}}, txtbin-framed. Within
// a Broadcast the message is encoded once for all connections.
std::shared_ptr<const std::string> SessionEventMessage(const session::Event& event);
// The value of one cookie of a Cookie header, "" when absent.
std::string CookieValue(std::string_view header, std::string_view name);

}  // namespace tarnwick::platform::webchat
