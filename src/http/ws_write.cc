// Writing: messages, pings and the close handshake.
#include <algorithm>

#include "http/ws_connection.h"

namespace tarnwick::http::ws_detail {

void StartWrite(WsStream& ws, net::const_buffer data, bool binary, TransferHandler done) {
  // The flag is kept in the stream and read when a message starts, so it is set before the write.
  ws.binary(binary);
  ws.async_write(data, std::move(done));
}

void StartClose(WsStream& ws, const websocket::close_reason& why, DoneHandler done) {
  ws.async_close(why, std::move(done));
}

// Holds write_mu_ until Run returns, so writes, pings and closes from several threads go one after
// another; the stream allows one write at a time.
Status WsConnection::Write(std::string_view data, bool binary) {
  std::lock_guard lock(write_mu_);
  // Made under the lock, so waiting behind another writer does not use up this write's time.
  Context ctx = Context::WithTimeout(Context::Background(), write_timeout_);
  beast::error_code ec = Run(ctx, [&](auto done) {
    StartWrite(*ws_, net::buffer(data), binary, [done](beast::error_code e, size_t) { done(e); });
  });
  if (ec) return Failure(ctx, "write", ec);
  return Ok();
}

Status WsConnection::Ping(std::string_view payload) {
  std::lock_guard lock(write_mu_);
  Context ctx = Context::WithTimeout(Context::Background(), write_timeout_);
  // A control frame carries at most 125 bytes: of a 200-byte payload the first 125 are sent.
  websocket::ping_data data(payload.data(), std::min<size_t>(payload.size(), 125));
  beast::error_code ec = Run(ctx, [&](auto done) { ws_->async_ping(data, DoneHandler(done)); });
  if (ec) return Failure(ctx, "ping", ec);
  return Ok();
}

void WsConnection::Close(int code, std::string_view reason) {
  std::lock_guard lock(write_mu_);
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  // The two-byte code shares those 125 bytes, which leaves 123 for the reason.
  websocket::close_reason why(static_cast<websocket::close_code>(code),
                              beast::string_view(reason.data(), std::min<size_t>(reason.size(), 123)));
  (void)Run(ctx, [&](auto done) { StartClose(*ws_, why, done); });
  // The socket is closed whether or not the handshake succeeded.
  Post([this] { CloseSocket(); });
}

}  // namespace tarnwick::http::ws_detail
