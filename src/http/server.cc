#include "http/server.h"

#include <utility>  // before Asio on GCC 12

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/worker_pool.h"
#include "http/websocket.h"

namespace tarnwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Cancels the context of a request whose client hangs up while its handler
// runs. One thread watches every such socket.
class HangupWatcher {
 public:
  static HangupWatcher& Instance() {
    static HangupWatcher* w = new HangupWatcher();  // never destroyed: its thread runs to the end
    return *w;
  }
  void Add(int fd, Context ctx) {
    std::lock_guard lock(mu_);
    watched_[fd] = std::move(ctx);
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLHUP;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Remove(int fd) {
    std::lock_guard lock(mu_);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(fd);
  }

 private:
  HangupWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        std::optional<Context> ctx;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(events[i].data.fd);
          if (it != watched_.end()) ctx = it->second;
        }
        if (ctx) ctx->Cancel();
      }
    }
  }
  int epoll_;
  std::mutex mu_;
  std::map<int, Context> watched_;
};

std::string Lower(std::string_view s) { return ToLower(s); }

std::string HostOf(std::string_view host_port) {
  if (!host_port.empty() && host_port.front() == '[') {
    size_t close = host_port.find(']');
    return std::string(host_port.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && host_port.find(':') == colon) host_port = host_port.substr(0, colon);
  return std::string(host_port);
}

// Starts serving a connection's socket on the loop (AcceptWebSocket,
// ServeEventStream).
using TakeOver = std::function<Result<std::shared_ptr<WebSocket>>(std::shared_ptr<asio::io_context> loop, int fd)>;
// Hands the connection over to the loop with take_over.
using Upgrader = std::function<Result<std::shared_ptr<WebSocket>>(const TakeOver& take_over)>;

class Writer : public ResponseWriter {
 public:
  Writer(tcp::socket& socket, unsigned version, bool keep_alive, Context ctx, Upgrader upgrade)
      : socket_(socket), version_(version), keep_alive_(keep_alive), ctx_(std::move(ctx)), upgrade_(std::move(upgrade)) {}

  void SetHeader(std::string name, std::string value) override { headers_.emplace_back(std::move(name), std::move(value)); }

  Status Send(int status, std::string_view content_type, std::string_view body) override {
    if (started_) return Error("response already started");
    started_ = true;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version_};
    if (!content_type.empty()) res.set(bhttp::field::content_type, std::string(content_type));
    for (const auto& [k, v] : headers_) res.set(k, v);
    res.keep_alive(keep_alive_);
    res.body() = std::string(body);
    res.prepare_payload();
    beast::error_code ec;
    bhttp::write(socket_, res, ec);
    if (ec) return Error("write response: " + ec.message());
    return Ok();
  }

  Status BeginStream(int status) override {
    if (started_) return Error("response already started");
    started_ = true;
    streaming_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version_};
    for (const auto& [k, v] : headers_) res.set(k, v);
    res.keep_alive(keep_alive_);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    beast::error_code ec;
    bhttp::write_header(socket_, sr, ec);
    if (ec) return Error("write response: " + ec.message());
    return Ok();
  }

  Status Write(std::string_view data) override {
    if (!streaming_) return Error("response is not streamed");
    if (data.empty()) return Ok();
    beast::error_code ec;
    asio::write(socket_, bhttp::make_chunk(asio::buffer(data.data(), data.size())), ec);
    if (ec) return Error("write response: " + ec.message());
    return Ok();
  }

  void AbortStream() override { aborted_ = true; }
  bool aborted() const { return aborted_; }

  // Finishes a streamed response.
  Status End() {
    if (!streaming_ || aborted_) return Ok();
    beast::error_code ec;
    asio::write(socket_, bhttp::make_chunk_last(), ec);
    if (ec) return Error("write response: " + ec.message());
    return Ok();
  }

  bool started() const override { return started_; }
  const Context& context() const override { return ctx_; }

  Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const ServerRequest& req, const Headers& headers,
                                                      const WebSocketOptions& options) override {
    if (started_) return Error("response already started");
    std::string key = req.Header("Sec-WebSocket-Key");
    if (!IsWebSocketUpgrade(req) || key.empty() || req.Header("Sec-WebSocket-Version") != "13") {
      SendError(*this, 400, "Bad Request");
      return Error("not a WebSocket handshake");
    }
    if (!SameOrigin(req)) {
      SendError(*this, 403, "Forbidden");
      return Error("request origin not allowed: " + req.Header("Origin"));
    }
    started_ = true;
    hijacked_ = true;
    return upgrade_([&](std::shared_ptr<asio::io_context> loop, int fd) {
      return AcceptWebSocket(std::move(loop), fd, req, headers, options);
    });
  }

  Result<std::shared_ptr<EventStream>> StreamEvents(const WebSocketOptions& options) override {
    if (started_) return Error("response already started");
    started_ = true;
    hijacked_ = true;
    return upgrade_([&](std::shared_ptr<asio::io_context> loop, int fd) {
      return ServeEventStream(std::move(loop), fd, headers_, options);
    });
  }
  bool hijacked() const { return hijacked_; }

 private:
  bool aborted_ = false;
  tcp::socket& socket_;
  unsigned version_;
  bool keep_alive_;
  Context ctx_;
  Upgrader upgrade_;
  Headers headers_;
  bool started_ = false;
  bool streaming_ = false;
  bool hijacked_ = false;
};

}  // namespace

std::string ServerRequest::Header(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

std::string ServerRequest::QueryValue(std::string_view key) const {
  for (const std::string& pair : Split(query, "&")) {
    size_t eq = pair.find('=');
    std::string k = QueryUnescape(std::string_view(pair).substr(0, eq));
    if (k == key) return eq == std::string::npos ? "" : QueryUnescape(std::string_view(pair).substr(eq + 1));
  }
  return "";
}

void SendError(ResponseWriter& w, int status, std::string_view message) {
  w.SetHeader("X-Content-Type-Options", "nosniff");
  (void)w.Send(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

std::string CookieValue(std::string_view header, std::string_view name) {
  for (const std::string& part : Split(header, ";")) {
    std::string_view kv = TrimSpace(part);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || TrimSpace(kv.substr(0, eq)) != name) continue;
    std::string_view value = TrimSpace(kv.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return "";
}

bool IsWebSocketUpgrade(const ServerRequest& req) {
  return Lower(req.Header("Upgrade")) == "websocket" && Lower(req.Header("Connection")).find("upgrade") != std::string::npos;
}

bool SameOrigin(const ServerRequest& req) {
  std::string origin = req.Header("Origin");
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  return Lower(origin.substr(scheme + 3)) == Lower(req.Header("Host"));
}

bool IsLoopbackHost(std::string_view host_port) {
  std::string host = Lower(HostOf(host_port));
  if (host == "localhost" || host == "::1" || host.ends_with(".localhost")) return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Route {
    std::string pattern;
    Handler handler;
    bool open;  // served without the access token
  };
  ServerOptions options;
  std::vector<Route> routes;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::set<int> open_sockets;
  std::vector<std::weak_ptr<WebSocket>> websockets;  // ended by the stop
  int active = 0;
  // A whole request is answered off the loop, on a worker kept for the next.
  WorkerPool request_workers{{.max_idle = 2}};
  bool loopback = false;
  std::vector<std::string> allowed_hosts;  // lower case

  const Route* Find(const std::string& path) const {
    const Route* best = nullptr;
    size_t best_len = 0;
    for (const Route& route : routes) {
      const std::string& pattern = route.pattern;
      bool match = pattern.ends_with("/") ? path.starts_with(pattern) : path == pattern;
      if (match && pattern.size() >= best_len) {
        best = &route;
        best_len = pattern.size();
      }
    }
    return best;
  }

  // The cookie is named after the port: cookies are kept per host, and
  // other servers on this host (another agent's) have tokens of their own.
  std::string CookieName() const { return "tw_access_" + std::to_string(port); }

  bool HasBearer(const ServerRequest& req) const {
    std::string auth = req.Header("Authorization");
    return auth.size() > 7 && Lower(auth.substr(0, 7)) == "bearer " &&
           SameSecret(TrimSpace(std::string_view(auth).substr(7)), options.access_token);
  }

  bool Authorized(const ServerRequest& req) const {
    if (options.access_token.empty() || HasBearer(req)) return true;
    std::string cookie = CookieValue(req.Header("Cookie"), CookieName());
    return !cookie.empty() && SameSecret(cookie, options.access_token);
  }

  void SignIn(const ServerRequest& req, ResponseWriter& w) const {
    if (req.method != "POST") {
      w.SetHeader("Allow", "POST");
      return SendError(w, 405, "method not allowed");
    }
    if (!HasBearer(req)) return SendError(w, 401, "missing or wrong access token");
    if (!options.access_token.empty()) {
      w.SetHeader("Set-Cookie", CookieName() + "=" + options.access_token +
                                    "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
    }
    w.SetHeader("Cache-Control", "no-store");
    (void)w.Send(204, "text/plain", "");
  }

  bool HostAllowed(const ServerRequest& req) const {
    if (!options.guard_loopback_hosts || !loopback) return true;
    std::string host = req.Header("Host");
    if (!host.empty() && !Trusted(host)) return false;
    std::string origin = req.Header("Origin");
    if (origin.empty()) return true;
    size_t scheme = origin.find("://");
    return scheme != std::string::npos && Trusted(std::string_view(origin).substr(scheme + 3));
  }

  bool Trusted(std::string_view host_port) const {
    if (IsLoopbackHost(host_port)) return true;
    std::string host = Lower(HostOf(host_port));
    return std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end();
  }

  // One connection. Its requests are read on the loop, and each one is
  // answered on a thread of its own: a connection that is idle between
  // requests, or sends its request slowly, holds no thread.
  struct Connection {
    Connection(std::shared_ptr<Impl> server, tcp::socket s)
        : server(std::move(server)), socket(std::move(s)), deadline(socket.get_executor()) {}
    std::shared_ptr<Impl> server;  // first: it keeps the loop alive until the socket is gone
    tcp::socket socket;
    int fd = socket.native_handle();
    asio::steady_timer deadline;
    beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
    uint64_t reads = 0;    // which read the deadline belongs to (loop only)
    bool reading = false;  // whether the loop owns the socket (loop only)
    // The connection lives on as a WebSocket (on a duplicate descriptor):
    // closing ours must not shut it down.
    bool handed_over = false;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  // Set by Serve.
  std::shared_ptr<asio::io_context> io;
  Context server_ctx;
  bool stopping = false;  // under mu: nothing more goes onto the loop

  // On the loop: takes a connection in, unless the server is full.
  void Admit(tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    int fd = socket.native_handle();
    {
      std::lock_guard lock(mu);
      if (active >= options.max_connections) {
        // Full: say so without reading, and close.
        constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        socket.close(ec);
        return;
      }
      open_sockets.insert(fd);
      active++;
    }
    ReadRequest(std::make_shared<Connection>(shared_from_this(), std::move(socket)));
  }

  // On the loop: reads the next request. A client that opens a connection
  // and sends nothing, or half a request, is cut off at the deadline.
  void ReadRequest(const ConnectionPtr& c) {
    c->parser.emplace();
    c->parser->body_limit(options.max_body_bytes);
    c->reading = true;
    uint64_t read = ++c->reads;
    c->deadline.expires_after(options.request_timeout);
    c->deadline.async_wait([c, read](beast::error_code ec) {
      if (ec || !c->reading || c->reads != read) return;
      beast::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    });
    bhttp::async_read(c->socket, c->buffer, *c->parser, [c](beast::error_code ec, size_t) {
      c->reading = false;
      c->deadline.cancel();
      c->server->OnRequest(c, ec);
    });
  }

  // On the loop: a request has arrived whole (or the connection failed).
  void OnRequest(const ConnectionPtr& c, beast::error_code ec) {
    if (ec && ec != bhttp::error::body_limit) return Close(*c);
    bool too_large = ec == bhttp::error::body_limit;
    request_workers.Run([c, too_large] {
      Impl& self = *c->server;
      bool again = too_large ? (self.AnswerTooLarge(*c), false) : self.Answer(*c, c->parser->release());
      if (again) {
        std::lock_guard lock(self.mu);
        if (!self.stopping) {
          asio::post(*self.io, [c] { c->server->ReadRequest(c); });
          return;
        }
      }
      self.Close(*c);
    });
  }

  // The connection ends; on whichever thread has the socket.
  void Close(Connection& c) {
    {
      std::lock_guard lock(mu);
      open_sockets.erase(c.fd);  // before the socket closes: the number may be reused
    }
    beast::error_code ec;
    if (!c.handed_over) c.socket.shutdown(tcp::socket::shutdown_both, ec);
    c.socket.close(ec);
    std::lock_guard lock(mu);
    active--;
    cv.notify_all();
  }

  // On a handler thread: the answer to a body over the limit.
  void AnswerTooLarge(Connection& c) {
    tcp::socket& socket = c.socket;
    int fd = c.fd;
    beast::error_code ec;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(options.body_too_large_status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = options.body_too_large_text + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    bhttp::write(socket, res, ec);
    // The client may still be sending the body: closing now would reset
    // the connection and lose this answer. Take what it sends (for a
    // moment, a bounded amount), then close.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    Context linger = Context::WithTimeout(server_ctx, std::chrono::seconds(2));
    CancelHook stop_lingering = linger.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
    char sink[16384];
    for (size_t drained = 0; drained < (64u << 20) && !ec;) drained += socket.read_some(asio::buffer(sink), ec);
  }

  // On a handler thread: the connection moves to the loop (a WebSocket or
  // an event stream), where the stop ends it like any other connection.
  Result<std::shared_ptr<WebSocket>> Upgrade(int fd, const TakeOver& take_over) {
    std::shared_ptr<WebSocket> ws = TRY(take_over(io, fd));
    std::lock_guard lock(mu);
    std::erase_if(websockets, [](const std::weak_ptr<WebSocket>& w) { return w.expired(); });
    // Listed even when the server is stopping: the loop may be past taking
    // this abort, and the end of Serve aborts it again.
    websockets.push_back(ws);
    if (stopping) ws->Abort();
    return ws;
  }

  // On a handler thread: answers one request. True when the connection
  // stays open for the next one.
  bool Answer(Connection& c, bhttp::request<bhttp::string_body> msg) {
    tcp::socket& socket = c.socket;
    int fd = c.fd;
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());

    Context request_ctx = Context::WithCancel(server_ctx);
    Writer writer(socket, msg.version(), msg.keep_alive(), request_ctx,
                  [this, &c](const TakeOver& take_over) {
                    Result<std::shared_ptr<WebSocket>> ws = Upgrade(c.fd, take_over);
                    c.handed_over = ws.ok();
                    return ws;
                  });
    // Every answer: no guessing of types, no address given away to the
    // sites a page links to.
    writer.SetHeader("X-Content-Type-Options", "nosniff");
    writer.SetHeader("Referrer-Policy", "no-referrer");
    const Route* route = Find(req.path);
    // A page in a sandboxed frame or a local file sends "Origin: null":
    // nothing of ours is meant to be reached from there.
    if (!HostAllowed(req) || req.Header("Origin") == "null") {
      SendError(writer, 403, "Forbidden");
    } else if (route != nullptr && !route->open && !Authorized(req)) {
      writer.SetHeader("WWW-Authenticate", "Bearer");
      SendError(writer, 401,
                "unauthorized: open the address this server printed (it carries #token=...), "
                "or send Authorization: Bearer <token>");
    } else if (route != nullptr) {
      // A WebSocket reads its own socket: no hang-up watch for it.
      bool upgrade = IsWebSocketUpgrade(req);
      if (!upgrade) HangupWatcher::Instance().Add(fd, request_ctx);
      route->handler(req, writer);
      if (!upgrade) HangupWatcher::Instance().Remove(fd);
      if (writer.hijacked()) return false;  // the connection was the WebSocket's
      if (!writer.started()) SendError(writer, 500, "no response");
      (void)writer.End();
      if (writer.aborted()) return false;
    } else {
      SendError(writer, 404, "404 page not found");
    }
    request_ctx.Cancel();
    return msg.keep_alive() && !server_ctx.Done();
  }
};

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = options; }
Server::~Server() = default;

void Server::AllowHosts(std::vector<std::string> names) {
  for (std::string& n : names) {
    std::string host = Lower(TrimSpace(n));
    if (!host.empty()) impl_->allowed_hosts.push_back(std::move(host));
  }
}

void Server::Handle(std::string pattern, Handler handler) {
  impl_->routes.push_back(Impl::Route{std::move(pattern), std::move(handler), false});
}

void Server::HandleOpen(std::string pattern, Handler handler) {
  impl_->routes.push_back(Impl::Route{std::move(pattern), std::move(handler), true});
}

void Server::HandleSignIn(std::string path) {
  HandleOpen(std::move(path), [impl = impl_.get()](const ServerRequest& req, ResponseWriter& w) { impl->SignIn(req, w); });
}

Status Server::Serve(const Context& ctx, tools::Listener listener, std::chrono::milliseconds grace) {
  // One thread (this one) runs the loop: it accepts, and reads every
  // connection's requests. The Impl keeps the loop for the handler threads,
  // which may outlive a timed-out grace.
  impl_->io = std::make_shared<asio::io_context>(1);
  impl_->server_ctx = ctx;
  asio::io_context& io = *impl_->io;
  int listen_fd = listener.fd.get();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  tcp protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  impl_->port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET) {
    impl_->loopback = (ntohl(reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr) >> 24) == 127;
  } else if (addr.ss_family == AF_INET6) {
    impl_->loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr);
  }
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.assign(protocol, listener.fd.release(), ec);
  if (ec) return Error("listen: " + ec.message());

  auto work = asio::make_work_guard(io);
  // Stops accepting and ends every connection: their reads fail and their
  // handlers' writes wake. Nothing is put on the loop afterwards, so it runs
  // out of work and returns.
  auto stop = [&] {
    {
      std::lock_guard lock(impl_->mu);
      impl_->stopping = true;
      for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
      for (const std::weak_ptr<WebSocket>& w : impl_->websockets) {
        if (std::shared_ptr<WebSocket> ws = w.lock()) ws->Abort();
      }
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    work.reset();
  };
  Status result = Ok();
  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (error && error != asio::error::no_descriptors && error != asio::error::connection_aborted) {
        result = Error("accept: " + error.message());
        return stop();
      }
      if (!error) impl_->Admit(std::move(socket));
      accept_next();
    });
  };
  accept_next();
  CancelHook on_cancel = ctx.OnCancel([&] { asio::post(io, stop); });
  if (ctx.Done()) stop();
  io.run();
  on_cancel.reset();

  std::vector<std::shared_ptr<WebSocket>> open;
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, grace, [&] { return impl_->active == 0; });
    for (const std::weak_ptr<WebSocket>& w : impl_->websockets) {
      if (std::shared_ptr<WebSocket> ws = w.lock()) open.push_back(std::move(ws));
    }
    impl_->websockets.clear();
  }
  // A handler thread can hand the loop work just as it returns (a connection
  // it moved there starting, say). Left queued, that work would keep its
  // connection, and through it the loop, alive for good. It runs now, and
  // every connection moved to the loop ends.
  io.restart();
  for (const std::shared_ptr<WebSocket>& ws : open) ws->Abort();
  open.clear();
  while (io.poll() > 0) {
  }
  return result;
}

}  // namespace tarnwick::http
