// Connecting: resolve, connect, the TLS handshake and the upgrade.
#include <boost/asio/connect.hpp>

#include "http/ws_connection.h"

namespace tarnwick::http::ws_detail {

// Runs the steps in order on the io thread while the caller waits in Run. That wait is why the
// handlers may refer to local variables here.
Status WsConnection::Dial(const Context& ctx, const WsTarget& t, const WebSocketDialOptions& options,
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
  // One deadline covers all steps: with 10 s in total, a lookup taking 3 s leaves 7 s for the
  // rest.
  Context dial_ctx = Context::WithTimeout(ctx, options.handshake_timeout);
  tcp::resolver resolver(ioc_);
  tcp::resolver::results_type endpoints;
  // Closing the socket would not end a name lookup, so this step passes its own cancel function.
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
  // Tries the resolved endpoints in turn until one accepts.
  ec = Run(dial_ctx, [&](auto done) {
    Lowest().async_connect(endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
  });
  if (ec) return Failure(dial_ctx, "connect to " + t.host + ":" + t.port, ec);
  // Null for a plain connection, which skips the TLS step.
  if (TlsStream* tls = ws_->next_layer().tls()) {
    SSL* native = tls->native_handle();
    bool numeric_host = false;
    beast::error_code addr_ec;
    net::ip::make_address(t.host, addr_ec);
    numeric_host = !addr_ec;
    if (!numeric_host) SSL_set_tlsext_host_name(native, t.host.c_str());
    // The stream took the context's settings when it was made: verifying
    // is switched on here, on the stream itself.
    tls->set_verify_mode(ssl::verify_peer);
    // A valid chain alone would accept any site's certificate; this also ties it to the host
    // dialled.
    tls->set_verify_callback(ssl::host_name_verification(t.host));
    ec = Run(dial_ctx, [&](auto done) { tls->async_handshake(ssl::stream_base::client, done); });
    if (ec) return Failure(dial_ctx, "TLS handshake with " + t.host, ec);
  }
  // Brackets keep an IPv6 address apart from the port: "::1" with port 8080 gives "[::1]:8080". A
  // scheme's default port is left out.
  std::string host_header = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != (tls_ctx_ ? "443" : "80")) host_header += ":" + t.port;
  websocket::response_type response;
  Lowest().expires_never();  // the websocket's own time-outs from here on
  // A quiet connection is neither dropped nor pinged by Beast, so noticing a silent peer is up to
  // the caller.
  ws_->set_option(websocket::stream_base::timeout{.handshake_timeout = options.handshake_timeout,
                                                  .idle_timeout = websocket::stream_base::none(),
                                                  .keep_alive_pings = false});
  // The headers are copied because the stream keeps the decorator, while options belongs to the
  // caller. set() replaces: a User-Agent among the headers wins, and of a repeated name only the
  // last value is sent.
  ws_->set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "tarnwick");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws_->read_message_max(options.max_message_bytes);
  ec = Run(dial_ctx, [&](auto done) { ws_->async_handshake(response, host_header, t.path, done); });
  // Recorded before ec is tested, so that a refusal's status, headers and body are kept too.
  upgrade_.status = static_cast<int>(response.result_int());
  for (const auto& field : response)
    upgrade_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  upgrade_.body = response.body();
  if (ec == websocket::error::upgrade_declined) {
    // Copied out because the caller never gets this connection after a refusal.
    if (refused != nullptr) *refused = upgrade_;
    return Error("websocket: the upgrade was refused with HTTP " + std::to_string(upgrade_.status));
  }
  if (ec) return Failure(dial_ctx, "upgrade", ec);
  write_timeout_ = options.write_timeout;
  return Ok();
}

}  // namespace tarnwick::http::ws_detail
