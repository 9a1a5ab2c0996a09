#include "http/ws_client.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/strings.h"
#include "http/websocket.h"
#include "http/ws_connection.h"

namespace tarnwick::http {

namespace ws_detail {

WsConnection::WsConnection(bool tls) : work_(net::make_work_guard(ioc_)) {
  if (tls) tls_ctx_.emplace(ssl::context::tls_client);
  ws_.emplace(ioc_, tls_ctx_ ? &*tls_ctx_ : nullptr);
  thread_ = std::thread([this] { ioc_.run(); });
}

WsConnection::~WsConnection() {
  Post([this] { CloseSocket(); });
  work_.reset();
  ioc_.stop();
  thread_.join();
}

Status WsConnection::Accept(int fd, const ServerRequest& req, const Headers& headers, size_t max_message_bytes,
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
  ws_->set_option(websocket::stream_base::timeout{.handshake_timeout = std::chrono::seconds(10),
                                                  .idle_timeout = websocket::stream_base::none(),
                                                  .keep_alive_pings = false});
  ws_->set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
    for (const auto& [name, value] : headers) res.set(name, value);
  }));
  ws_->read_message_max(max_message_bytes);
  write_timeout_ = write_deadline;
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  ec = Run(ctx, [&](auto done) { ws_->async_accept(request, done); });
  if (ec) return Failure(ctx, "accept", ec);
  return Ok();
}

}  // namespace ws_detail

namespace {

using ws_detail::WsConnection;
using ws_detail::WsTarget;

Result<WsTarget> ParseTarget(const std::string& url) {
  WsTarget t;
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

// The server's view of an accepted connection.
class ServerWebSocket : public WebSocket {
 public:
  explicit ServerWebSocket(std::unique_ptr<WsConnection> c) : c_(std::move(c)) {}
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
  std::unique_ptr<WsConnection> c_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> AcceptWebSocket(int fd, const ServerRequest& req, const Headers& headers,
                                                   size_t max_message_bytes, std::chrono::milliseconds write_deadline) {
  auto connection = std::make_unique<WsConnection>(false);
  TRY(connection->Accept(fd, req, headers, max_message_bytes, write_deadline));
  return std::unique_ptr<WebSocket>(std::make_unique<ServerWebSocket>(std::move(connection)));
}

std::string UpgradeResponse::Header(std::string_view name) const { return FindHeader(headers, name); }

Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(const Context& ctx, const std::string& url,
                                                           const WebSocketDialOptions& options,
                                                           UpgradeResponse* refused) {
  WsTarget target = TRY(ParseTarget(url));
  auto connection = std::make_unique<WsConnection>(target.tls);
  TRY(connection->Dial(ctx, target, options, refused));
  return std::unique_ptr<WebSocketConnection>(std::move(connection));
}

}  // namespace tarnwick::http
