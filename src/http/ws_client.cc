/*
 * Opens client WebSocket connections: DialWebSocket splits the URL, creates a WsConnection with
 * its own io thread, and lets Dial do the network work on it. The connection is handed out only
 * after a successful upgrade; on failure it is destroyed, which stops and joins the thread.
 */
#include "http/ws_client.h"

#include <charconv>

#include "base/strings.h"
#include "http/ws_connection.h"

namespace tarnwick::http {

namespace ws_detail {

// The work guard keeps run() from returning while nothing is queued. The thread starts last, once
// the stream its handlers use exists.
WsConnection::WsConnection(bool tls) : work_(net::make_work_guard(ioc_)) {
  if (tls) tls_ctx_.emplace(ssl::context::tls_client);
  ws_.emplace(ioc_, tls_ctx_ ? &*tls_ctx_ : nullptr);
  thread_ = std::thread([this] { ioc_.run(); });
}

// The join comes before the members are destroyed, so no handler can touch a dead stream. No Read
// or Write may still be waiting, since stop() can leave its completion unrun, and the io thread
// itself must not destroy the connection.
WsConnection::~WsConnection() {
  Post([this] { CloseSocket(); });
  work_.reset();
  ioc_.stop();
  thread_.join();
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
  // For "[::1]:443" the bracket closes at index 4, so the host is "::1" and the port starts at
  // index 6.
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
    // The end check rejects trailing text such as "80x"; an overflowing number is caught through
    // ec.
    if (ec != std::errc() || end != port.data() + port.size() || number <= 0 || number > 65535) {
      return Error("websocket: bad port in " + url, ErrorCode::kInvalidArgument);
    }
  }
  if (host.empty()) return Error("websocket: no host in " + url, ErrorCode::kInvalidArgument);
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

}  // namespace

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
