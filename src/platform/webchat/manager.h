// The web chat server: serves the chat page and its assets, gives each
// browser a long-lived session cookie ("mcp_session"), keeps one UserSession
// per cookie with all of its WebSocket connections, and hands the browser's
// requests to the owner's ConnectionHandler. Messages both ways are JSON in
// txtbin framing.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/keyed_queue.h"
#include "base/wait_group.h"
#include "event/session_event.h"
#include "http/server.h"

namespace tarnwick::platform::webchat {

class Connection;

// The recent broadcast messages of one user session, shared by all of its
// connections: a message is stored once however many tabs are open, and
// each connection keeps its own place in it. Messages every connection has
// taken are dropped; a connection that falls more than kMaxMessages or its
// byte limit (kMaxBytes by default) behind is dropped (the page reconnects)
// rather than showing a conversation with holes, so a stalled tab never
// blocks a turn.
class Outbox {
 public:
  static constexpr size_t kMaxMessages = 16384;
  static constexpr size_t kMaxBytes = 16 << 20;
  explicit Outbox(size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}
  // Adds a message for every attached connection.
  void Publish(std::shared_ptr<const std::string> message);
  bool HasReaders();
  // How many connections are attached.
  size_t Readers();

 private:
  friend class Connection;
  const size_t max_bytes_;
  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> log_;
  uint64_t first_ = 0;  // sequence number of log_.front()
  size_t bytes_ = 0;
  std::vector<Connection*> readers_;
};

// One open WebSocket of a browser tab. It sends the user session's
// broadcasts and the tab's own messages a batch at a time: the next batch
// goes to the socket when the last one is written, so a tab that reads
// slowly falls behind in the outbox, where its lag is bounded. No thread is
// its own: the socket lives on the server's loop.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr size_t kOwnQueueLimit = 256;
  // What is handed to the socket at a time, which writes it in one go: a
  // stream of small messages costs a system call (and a wake-up of the
  // browser) per batch, not per message. More bytes a batch took no fewer
  // calls in the fan-out benchmark, only more memory (a reference to each
  // message of the batch, for each tab).
  static constexpr size_t kBatchBytes = 32 << 10;
  Connection(std::string id, std::shared_ptr<http::WebSocket> socket, std::shared_ptr<Outbox> outbox);
  ~Connection();
  const std::string& id() const { return id_; }
  // Starts reading: each message of the tab goes to on_message, on the
  // server's loop. The connection closes itself when the socket ends.
  void Start(std::function<void(const std::shared_ptr<Connection>&, std::string)> on_message);
  // Queues one message (JSON, txtbin-framed) for this tab only.
  void SendJSON(const Json& value);
  void Send(std::shared_ptr<const std::string> message);
  // Sends what is queued, then closes the socket.
  void Close();
  // True once the connection gave up on a browser that fell behind.
  bool overflowed() const;

 private:
  friend class Outbox;
  // Hands the socket the next batch (at least one message, up to about
  // max_bytes) unless it is writing one; with the outbox lock held.
  void FeedLocked(size_t max_bytes);
  void OnDrained();
  // Gives up on the browser; with the outbox lock held.
  void DropLocked();
  std::string id_;
  std::shared_ptr<http::WebSocket> socket_;
  std::shared_ptr<Outbox> outbox_;
  // Guarded by outbox_->mu_.
  uint64_t next_ = 0;
  std::deque<std::shared_ptr<const std::string>> own_;
  bool feeding_ = false;  // a batch is with the socket
  bool closing_ = false;
  bool closed_ = false;  // off the outbox
  bool overflowed_ = false;
};

class UserSession {
 public:
  explicit UserSession(std::string id, size_t max_backlog_bytes = Outbox::kMaxBytes)
      : id_(std::move(id)), outbox_(std::make_shared<Outbox>(max_backlog_bytes)) {}
  const std::string& ID() const { return id_; }
  void SetBusy(bool busy);
  bool IsBusy();
  // Sets the flag unless it is set already; true when it was free.
  bool TrySetBusy();
  // Sends the event to every connection of the session and calls every
  // subscribed callback with it.
  void Broadcast(const event::Event& event);
  void subscribe(const std::string& connection_id, std::function<void(const event::Event&)> callback);
  void unsubscribe(const std::string& connection_id);
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

 private:
  std::string id_;
  std::mutex mu_;
  bool busy_ = false;
  std::shared_ptr<Outbox> outbox_;
  std::shared_mutex subs_mu_;
  std::map<std::string, std::function<void(const event::Event&)>> subs_;
};

struct ConnectionHandler {
  std::function<std::shared_ptr<UserSession>(const std::string& id)> GetOrCreate;
  std::function<bool(UserSession&)> IsBusy;
  std::function<void(const Context&, UserSession&)> OnNewChat;
  std::function<void(const Context&, UserSession&)> OnStop;
  // With one_message_at_a_time it runs a turn on a task of its own, the user
  // session already marked busy (the handler clears the flag when it ends).
  // Without, it runs on the message workers, one message of a tab at a time
  // in the order they were sent; it must then return quickly.
  std::function<void(const Context&, Connection&, const std::string& id, UserSession&, const std::string& text)> OnText;
};

// The form of the cookies we issue: a K-sortable ID, 27 letters and digits.
bool IsIssuedCookie(std::string_view value);
// What a browser is known by outside this server (conversation keys, events
// for the model, records): a digest of its cookie, which is a bearer
// credential and is never stored or shown.
std::string CookieDigest(std::string_view cookie);

struct ManagerOptions {
  std::string host;  // "127.0.0.1" when empty
  int port = 0;
  std::string base_url;  // prefix of every route, e.g. "/chat"
  std::string agent_name;
  std::string locale_name;
  bool auto_open = false;
  // The listen name of the announcement ("Web chat").
  std::string display_name = "Web chat";
  std::vector<std::string> allowed_hosts;  // Host names of a reverse proxy
  std::string access_token;                // required of the WebSocket (http/server.h); empty: none
  // A browser message while the user session is busy is refused ("Session
  // is busy"); off where messages only become events and never wait.
  bool one_message_at_a_time = true;
  // How far a tab may fall behind its user session's broadcasts before it
  // is disconnected.
  size_t max_backlog_bytes = Outbox::kMaxBytes;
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
  // Forgets a user session; a browser that comes back with its cookie gets a
  // fresh one.
  void DropUserSession(const std::string& id);
  const std::string& Host() const { return options_.host; }
  int Port() const { return options_.port; }
  // The port actually bound once Start listens (0 before).
  int BoundPort() const { return bound_port_; }

 private:
  void HandleWebSocket(const http::ServerRequest& req, http::ResponseWriter& w);
  // One message of a browser, on a message worker.
  void HandleMessage(const std::shared_ptr<Connection>& conn, const std::shared_ptr<UserSession>& user,
                     const std::string& session_id, const std::string& raw);

  ManagerOptions options_;
  ConnectionHandler handler_;
  Context ctx_;
  // Turns started by browser messages; shared with their threads, which may
  // outlive a stop that waited in vain.
  std::shared_ptr<WaitGroup> turns_ = std::make_shared<WaitGroup>();
  // The browsers' messages, off the server's loop: a tab's in order, the
  // tabs side by side.
  KeyedQueue messages_{2, 64};
  std::atomic<int> bound_port_{0};
  std::shared_mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<UserSession>> sessions_;
};

// {"event":"session_event","data":{"type":T,"data":D}}, txtbin-framed. Within
// a Broadcast the message is encoded once for all subscribers.
std::shared_ptr<const std::string> SessionEventMessage(const event::Event& event);

}  // namespace tarnwick::platform::webchat
