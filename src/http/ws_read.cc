// Reading a message.
#include "http/ws_connection.h"

namespace tarnwick::http::ws_detail {

void StartRead(WsStream& ws, beast::flat_buffer& buffer, TransferHandler done) {
  ws.async_read(buffer, std::move(done));
}

Result<WebSocketMessage> WsConnection::Read(const Context& ctx) {
  beast::flat_buffer buffer;
  bool binary = false;
  beast::error_code ec = Run(ctx, [&](auto done) {
    StartRead(*ws_, buffer, [this, &binary, done](beast::error_code e, size_t) {
      binary = ws_->got_binary();
      done(e);
    });
  });
  // A close frame from the peer ends the read, also when the peer did not
  // wait for our answering close frame.
  bool peer_closed = ws_->reason().code != websocket::close_code::none;
  std::string reason(ws_->reason().reason.c_str());
  if (ec && (ec == websocket::error::closed || peer_closed)) {
    return Error("websocket: closed by the peer" + (reason.empty() ? std::string() : ": " + reason));
  }
  if (ec == websocket::error::message_too_big) return Error("websocket: a message is over the size limit");
  if (ec) return Failure(ctx, "read", ec);
  return WebSocketMessage{.data = beast::buffers_to_string(buffer.data()), .binary = binary};
}

}  // namespace tarnwick::http::ws_detail
