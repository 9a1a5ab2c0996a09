#include "http/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>  // before Asio on GCC 12

#include "base/strings.h"
#include "http/websocket.h"

namespace tarnwick::http {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host, port, path;
};

Result<Target> ParseTarget(const std::string& url) {
  Target t;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    t.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return Error("websocket: the URL must start with ws:// or wss://: " + url, ErrorCode::kInvalidArgument);
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (t.path.front() == '?') t.path = "/" + t.path;
  if (authority.find('@') != std::string_view::npos) {
    return Error("websocket: credentials in the URL are not supported", ErrorCode::kInvalidArgument);
  }
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {  // [::1]:443
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("websocket: bad host in " + url, ErrorCode::kInvalidArgument);
    host = authority.substr(1, close - 1);
    if (authority.size() > close + 1 && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  int number = 0;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number <= 0 || number > 65535) {
      return Error("websocket: bad port in " + url, ErrorCode::kInvalidArgument);
    }
  }
  if (host.empty()) return Error("websocket: no host in " + url, ErrorCode::kInvalidArgument);
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

// The connection: an io_context on its own thread runs every operation, so
// reads, writes and cancellation never touch the stream from two threads.
class Connection : public WebSocketConnection {
 public:
  explicit Connection(bool tls) : work_(net::make_work_guard(ioc_)) {
    if (tls) {
      tls_ctx_.emplace(ssl::context::tls_client);
      tls_.emplace(ioc_, *tls_ctx_);
    } else {
      plain_.emplace(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Connection() override {
    Post([this] { CloseSocket(); });
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  Status Dial(const Context& ctx, const Target& t, const WebSocketDialOptions& options, UpgradeResponse* refused);
  // The server side: answers an upgrade request read from the socket fd.
  Status Accept(int fd, const ServerRequest& req, const Headers& headers, size_t max_message_bytes,
                std::chrono::milliseconds write_deadline);
  // Ends the connection at once; a blocked Read or Write returns.
  void Abort() {
    Post([this] { CloseSocket(); });
  }
  Result<WebSocketMessage> Read(const Context& ctx) override;
  Status Write(std::string_view data, bool binary) override;
  Status Ping(std::string_view payload) override;
  void Close(int code, std::string_view reason) override;
  const UpgradeResponse& upgrade() const override { return upgrade_; }

 private:
  template <class F>
  void Post(F f) {
    net::post(ioc_, std::move(f));
  }

  template <class F>
  decltype(auto) With(F f) {
    return tls_ ? f(*tls_) : f(*plain_);
  }
  beast::tcp_stream& Lowest() {
    return With([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
  }

  void CloseSocket() {
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  // Starts an operation on the io thread and waits for its completion; a
  // cancelled ctx closes the socket (or runs cancel), which completes it.
  template <class Start, class Cancel>
  beast::error_code Run(const Context& ctx, Start start, Cancel cancel) {
    std::promise<beast::error_code> promise;
    std::future<beast::error_code> result = promise.get_future();
    // Both the completion and a cancellation run on the io thread: a late
    // cancellation finds the operation finished and leaves the socket alone.
    auto finished = std::make_shared<bool>(false);
    auto done = [&promise, finished](beast::error_code ec) {
      *finished = true;
      promise.set_value(ec);
    };
    Post([&] { start(done); });
    CancelHook hook = ctx.OnCancel([this, cancel, finished] {
      Post([this, cancel, finished] {
        if (*finished) return;
        cancel();
        CloseSocket();
      });
    });
    return result.get();
  }
  template <class Start>
  beast::error_code Run(const Context& ctx, Start start) {
    return Run(ctx, std::move(start), [] {});
  }

  static Error Failure(const Context& ctx, const std::string& what, const beast::error_code& ec) {
    if (ctx.Done()) return ctx.Err().error().Wrap("websocket: " + what);
    return Error("websocket: " + what + ": " + ec.message());
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::optional<ssl::context> tls_ctx_;
  std::optional<PlainWs> plain_;
  std::optional<TlsWs> tls_;
  std::thread thread_;
  std::mutex write_mu_;
  std::chrono::milliseconds write_timeout_{10000};
  UpgradeResponse upgrade_;
};

Status Connection::Dial(const Context& ctx, const Target& t, const WebSocketDialOptions& options,
                        UpgradeResponse* refused) {
  if (tls_ctx_) {
    beast::error_code ec;
    if (options.ca_file.empty()) {
      tls_ctx_->set_default_verify_paths(ec);
    } else {
      tls_ctx_->load_verify_file(options.ca_file, ec);
    }
    if (ec) return Error("websocket: load trusted certificates: " + ec.message());
  }
  Context dial_ctx = Context::WithTimeout(ctx, options.handshake_timeout);
  tcp::resolver resolver(ioc_);
  tcp::resolver::results_type endpoints;
  beast::error_code ec = Run(
      dial_ctx,
      [&](auto done) {
        resolver.async_resolve(t.host, t.port, [&, done](beast::error_code e, tcp::resolver::results_type r) {
          endpoints = std::move(r);
          done(e);
        });
      },
      [&] { resolver.cancel(); });
  if (ec) return Failure(dial_ctx, "resolve " + t.host, ec);
  ec = Run(dial_ctx, [&](auto done) {
    Lowest().async_connect(endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
  });
  if (ec) return Failure(dial_ctx, "connect to " + t.host + ":" + t.port, ec);
  if (TlsWs* tls = tls_ ? &*tls_ : nullptr) {
    SSL* native = tls->next_layer().native_handle();
    bool numeric_host = false;
    beast::error_code addr_ec;
    net::ip::make_address(t.host, addr_ec);
    numeric_host = !addr_ec;
    if (!numeric_host) SSL_set_tlsext_host_name(native, t.host.c_str());
    // The stream took the context's settings when it was made: verifying
    // is switched on here, on the stream itself.
    tls->next_layer().set_verify_mode(ssl::verify_peer);
    tls->next_layer().set_verify_callback(ssl::host_name_verification(t.host));
    ec = Run(dial_ctx, [&](auto done) { tls->next_layer().async_handshake(ssl::stream_base::client, done); });
    if (ec) return Failure(dial_ctx, "TLS handshake with " + t.host, ec);
  }
  std::string host_header = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != (tls_ctx_ ? "443" : "80")) host_header += ":" + t.port;
  websocket::response_type response;
  With([&](auto& ws) {
    beast::get_lowest_layer(ws).expires_never();  // the websocket's own time-outs from here on
    ws.set_option(websocket::stream_base::timeout{.handshake_timeout = options.handshake_timeout,
                                                  .idle_timeout = websocket::stream_base::none(),
                                                  .keep_alive_pings = false});
    ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "tarnwick");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws.read_message_max(options.max_message_bytes);
  });
  ec = Run(dial_ctx,
           [&](auto done) { With([&](auto& ws) { ws.async_handshake(response, host_header, t.path, done); }); });
  upgrade_.status = static_cast<int>(response.result_int());
  for (const auto& field : response)
    upgrade_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  upgrade_.body = response.body();
  if (ec == websocket::error::upgrade_declined) {
    if (refused != nullptr) *refused = upgrade_;
    return Error("websocket: the upgrade was refused with HTTP " + std::to_string(upgrade_.status));
  }
  if (ec) return Failure(dial_ctx, "upgrade", ec);
  write_timeout_ = options.write_timeout;
  return Ok();
}

Result<WebSocketMessage> Connection::Read(const Context& ctx) {
  beast::flat_buffer buffer;
  bool binary = false;
  beast::error_code ec = Run(ctx, [&](auto done) {
    With([&](auto& ws) {
      ws.async_read(buffer, [&binary, &ws, done](beast::error_code e, size_t) {
        binary = ws.got_binary();
        done(e);
      });
    });
  });
  // A close frame from the peer ends the read, also when the peer did not
  // wait for our answering close frame.
  bool peer_closed = false;
  std::string reason;
  With([&](auto& ws) {
    peer_closed = ws.reason().code != websocket::close_code::none;
    reason = std::string(ws.reason().reason.c_str());
  });
  if (ec && (ec == websocket::error::closed || peer_closed)) {
    return Error("websocket: closed by the peer" + (reason.empty() ? std::string() : ": " + reason));
  }
  if (ec == websocket::error::message_too_big) return Error("websocket: a message is over the size limit");
  if (ec) return Failure(ctx, "read", ec);
  return WebSocketMessage{.data = beast::buffers_to_string(buffer.data()), .binary = binary};
}

Status Connection::Write(std::string_view data, bool binary) {
  std::lock_guard lock(write_mu_);
  Context ctx = Context::WithTimeout(Context::Background(), write_timeout_);
  beast::error_code ec = Run(ctx, [&](auto done) {
    With([&](auto& ws) {
      ws.binary(binary);
      ws.async_write(net::buffer(data), [done](beast::error_code e, size_t) { done(e); });
    });
  });
  if (ec) return Failure(ctx, "write", ec);
  return Ok();
}

Status Connection::Ping(std::string_view payload) {
  std::lock_guard lock(write_mu_);
  Context ctx = Context::WithTimeout(Context::Background(), write_timeout_);
  websocket::ping_data data(payload.data(), std::min<size_t>(payload.size(), 125));
  beast::error_code ec = Run(ctx, [&](auto done) { With([&](auto& ws) { ws.async_ping(data, done); }); });
  if (ec) return Failure(ctx, "ping", ec);
  return Ok();
}

void Connection::Close(int code, std::string_view reason) {
  std::lock_guard lock(write_mu_);
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  websocket::close_reason why(static_cast<websocket::close_code>(code),
                              beast::string_view(reason.data(), std::min<size_t>(reason.size(), 123)));
  (void)Run(ctx, [&](auto done) { With([&](auto& ws) { ws.async_close(why, done); }); });
  Post([this] { CloseSocket(); });
}

Status Connection::Accept(int fd, const ServerRequest& req, const Headers& headers, size_t max_message_bytes,
                          std::chrono::milliseconds write_deadline) {
  int own = ::dup(fd);
  if (own < 0) return Error::FromErrno(errno, "websocket: duplicate the socket");
  beast::error_code ec;
  Lowest().socket().assign(tcp::v4(), own, ec);
  if (ec) {
    ::close(own);
    return Error("websocket: take the socket: " + ec.message());
  }
  websocket::request_type request;
  request.method_string(req.method);
  request.target(req.target);
  request.version(11);
  for (const auto& [name, value] : req.headers) request.insert(name, value);
  plain_->set_option(websocket::stream_base::timeout{.handshake_timeout = std::chrono::seconds(10),
                                                     .idle_timeout = websocket::stream_base::none(),
                                                     .keep_alive_pings = false});
  plain_->set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
    for (const auto& [name, value] : headers) res.set(name, value);
  }));
  plain_->read_message_max(max_message_bytes);
  write_timeout_ = write_deadline;
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  ec = Run(ctx, [&](auto done) { plain_->async_accept(request, done); });
  if (ec) return Failure(ctx, "accept", ec);
  return Ok();
}

// The server's view of an accepted connection.
class ServerWebSocket : public WebSocket {
 public:
  explicit ServerWebSocket(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
  Result<std::string> Read() override {
    WebSocketMessage m = TRY(c_->Read(Context::Background()));
    return std::move(m.data);
  }
  Status Write(std::string_view data, bool binary) override {
    Status written = c_->Write(data, binary);
    // A stalled peer is given up on, so that its reader ends too.
    if (!written.ok()) c_->Abort();
    return written;
  }
  void Close() override { c_->Close(1000, {}); }
  void Abort() override { c_->Abort(); }

 private:
  std::unique_ptr<Connection> c_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> AcceptWebSocket(int fd, const ServerRequest& req, const Headers& headers,
                                                   size_t max_message_bytes, std::chrono::milliseconds write_deadline) {
  auto connection = std::make_unique<Connection>(false);
  TRY(connection->Accept(fd, req, headers, max_message_bytes, write_deadline));
  return std::unique_ptr<WebSocket>(std::make_unique<ServerWebSocket>(std::move(connection)));
}

std::string UpgradeResponse::Header(std::string_view name) const { return FindHeader(headers, name); }

Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(const Context& ctx, const std::string& url,
                                                           const WebSocketDialOptions& options,
                                                           UpgradeResponse* refused) {
  Target target = TRY(ParseTarget(url));
  auto connection = std::make_unique<Connection>(target.tls);
  TRY(connection->Dial(ctx, target, options, refused));
  return std::unique_ptr<WebSocketConnection>(std::move(connection));
}

}  // namespace tarnwick::http
