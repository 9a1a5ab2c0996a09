/*
 * Turns a WebSocket that reports through callbacks into one that a handler can read by blocking.
 * The callbacks put messages and the end of the connection into a shared inbox, and Read and Close
 * wait on its condition variable until what they need is there.
 */
#include "support/served_websocket.h"

namespace tarnwick::testing {

Result<std::unique_ptr<ServedWebSocket>> ServedWebSocket::Upgrade(const http::ServerRequest& req,
                                                                  http::ResponseWriter& w, size_t max_message_bytes) {
  std::shared_ptr<http::WebSocket> ws =
      TRY(w.UpgradeWebSocket(req, {}, {.max_message_bytes = max_message_bytes, .write_deadline = std::chrono::seconds(5)}));
  // The callbacks hold the inbox and not the ServedWebSocket, so one that runs late still finds a
  // valid mutex and queue after the object is gone.
  auto inbox = std::make_shared<Inbox>();
  ws->Start({.on_message =
                 [inbox](std::string message) {
                   std::lock_guard lock(inbox->mu);
                   inbox->messages.push_back(std::move(message));
                   inbox->changed.notify_all();
                 },
             .on_closed =
                 [inbox] {
                   std::lock_guard lock(inbox->mu);
                   inbox->ended = true;
                   inbox->changed.notify_all();
                 }});
  return std::unique_ptr<ServedWebSocket>(new ServedWebSocket(std::move(ws), std::move(inbox)));
}

ServedWebSocket::~ServedWebSocket() { ws_->Abort(); }

Result<std::string> ServedWebSocket::Read() {
  std::unique_lock lock(inbox_->mu);
  inbox_->changed.wait(lock, [&] { return !inbox_->messages.empty() || inbox_->ended; });
  // Messages that came before the end are still handed out; the error is returned only once the
  // queue is empty.
  if (inbox_->messages.empty()) return Error("websocket: the connection has ended");
  std::string message = std::move(inbox_->messages.front());
  inbox_->messages.pop_front();
  return message;
}

void ServedWebSocket::Write(std::string_view data, bool binary) {
  ws_->Send(std::make_shared<const std::string>(data), binary);
}

void ServedWebSocket::Close() {
  ws_->Close();
  std::unique_lock lock(inbox_->mu);
  inbox_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return inbox_->ended; });
}

void ServedWebSocket::Abort() { ws_->Abort(); }

}  // namespace tarnwick::testing
