// The one HTTP server kit of the program: every page and endpoint is served
// through it. Requests are routed by path; a handler answers whole or
// streams (chunked, flushed per write, as event streams need). One loop
// thread accepts connections, reads their requests and serves every
// WebSocket; each request is answered on a thread of its own, so a
// connection that is idle, sends its request slowly or is a WebSocket holds
// no thread. The request's Context ends when the client goes away or the
// server shuts down.
//
// The doors: a server given an access token answers a route only to
// requests that carry it, as "Authorization: Bearer <token>" or as the
// cookie its sign-in route sets (HttpOnly, SameSite=Strict), except the
// routes added with HandleOpen (a page and its assets, which hold no data).
// A page reads the token from its address ("#token=...") and trades it at
// the sign-in route for the cookie.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "http/client.h"
#include "tools/listen.h"

namespace tarnwick::http {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const;
  // The value of one query parameter (decoded), "" when absent.
  std::string QueryValue(std::string_view key) const;
};

// A WebSocket connection taken over from an HTTP request (the server side).
// It lives on the server's loop, so an open connection holds no thread:
// messages arrive through the handlers given to Start, and Send queues.
// Every method is safe from any thread and returns at once.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Each data message, assembled from its fragments, in order. Runs on the
  // server's loop: it must return quickly (hand long work to a thread).
  using MessageHandler = std::function<void(std::string message)>;
  struct Handlers {
    MessageHandler on_message;
    // Each time the queue of messages to send has been written out; once
    // at Start when messages queued before it have been written out already.
    std::function<void()> on_drained;
    // Once, when the connection has ended: closed by either side, a broken
    // socket, a message over the size limit, a message the peer did not take
    // within the write deadline, or the server stopping. The handlers are
    // released afterwards.
    std::function<void()> on_closed;
  };
  // Starts reading; pings are answered meanwhile. Call once.
  virtual void Start(Handlers handlers) = 0;
  // Queues one message; messages go out in the order they were queued.
  virtual void Send(std::shared_ptr<const std::string> message, bool binary = true) = 0;
  // Queues several messages with one trip to the loop.
  virtual void Send(std::vector<std::shared_ptr<const std::string>> messages, bool binary = true) = 0;
  // Sends a close frame after the queued messages, then ends the connection.
  virtual void Close() = 0;
  // Ends the connection at once, dropping what is queued.
  virtual void Abort() = 0;
};

// A server-sent event stream served on the loop, with the same methods: each
// Send goes out as it is (whole "data: ...\n\n" blocks), no messages arrive,
// and the stream ends when the client leaves. The body ends with the
// connection.
using EventStream = WebSocket;

struct WebSocketOptions {
  size_t max_message_bytes = 1 << 20;
  // A message the peer has not taken this long after it went out ends the connection.
  std::chrono::milliseconds write_deadline{10000};
  // Sent when nothing else has been sent for idle_interval (an application
  // heartbeat); none when null.
  std::shared_ptr<const std::string> idle_message;
  std::chrono::milliseconds idle_interval{30000};
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers for the response; before Send or BeginStream.
  virtual void SetHeader(std::string name, std::string value) = 0;
  // A whole response.
  virtual Status Send(int status, std::string_view content_type, std::string_view body) = 0;
  // A streamed response: the headers now, then each Write sent at once.
  virtual Status BeginStream(int status) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Ends a streamed response that failed part way: the connection is closed
  // without the final chunk, so the client sees an error rather than a short
  // answer that looks complete.
  virtual void AbortStream() = 0;
  virtual bool started() const = 0;
  // Completes a WebSocket handshake (101) with the extra headers; the
  // connection moves to the server's loop (WebSocket::Start begins reading).
  virtual Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const ServerRequest& req, const Headers& headers,
                                                              const WebSocketOptions& options) = 0;
  // Answers 200 with the headers set so far and text/event-stream; the
  // connection moves to the server's loop (EventStream::Start watches for the
  // client leaving). options.max_message_bytes is not used.
  virtual Result<std::shared_ptr<EventStream>> StreamEvents(const WebSocketOptions& options) = 0;
  // Ends when the client disconnects or the server shuts down.
  virtual const Context& context() const = 0;
};

using Handler = std::function<void(const ServerRequest&, ResponseWriter&)>;

// A plain-text error answer: the message and a newline.
void SendError(ResponseWriter& w, int status, std::string_view message);

struct ServerOptions {
  size_t max_body_bytes = 10 << 20;
  // The answer to a body over the limit.
  int body_too_large_status = 413;
  std::string body_too_large_text = "request body too large";
  // When the listener is bound to a loopback address, refuse requests whose
  // Host or Origin names another host (DNS rebinding) with 403.
  bool guard_loopback_hosts = true;
  // The credential every route but the open ones requires; empty: none.
  std::string access_token;
  // A connection whose request has not arrived whole this long after the
  // connection opened (or the previous answer) is closed.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // Connections served at once; more are answered 503 and closed.
  int max_connections = 512;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes a path: a pattern ending in "/" matches its whole subtree, any
  // other pattern only itself; the longest matching pattern wins.
  void Handle(std::string pattern, Handler handler);
  // A route that needs no access token.
  void HandleOpen(std::string pattern, Handler handler);
  // The sign-in route at path: a POST that carries the access token as a
  // bearer credential gets the cookie that stands for it (204); anything
  // else 401.
  void HandleSignIn(std::string path);
  // Host names (without port) accepted in Host and Origin besides loopback
  // ones, for a reverse proxy in front of a loopback listener.
  void AllowHosts(std::vector<std::string> names);

  // Serves on the listener until ctx is cancelled, then stops accepting,
  // ends open connections and waits for their handlers (at most grace).
  Status Serve(const Context& ctx, tools::Listener listener,
               std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  struct Impl;
  // Shared with connection threads that outlive a grace period.
  std::shared_ptr<Impl> impl_;
};

// The value of the cookie named name in a Cookie header, "" when absent.
std::string CookieValue(std::string_view header, std::string_view name);

// True when the request asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(const ServerRequest& req);
// The WebSocket origin rule: no Origin header, or one naming the request's Host.
bool SameOrigin(const ServerRequest& req);

// True for "localhost", "127.0.0.1", "::1" and other loopback addresses
// (a port and IPv6 brackets are allowed).
bool IsLoopbackHost(std::string_view host);

}  // namespace tarnwick::http
