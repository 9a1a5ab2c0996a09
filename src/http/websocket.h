// The server side of the WebSocket protocol, on the same Beast
// implementation as the client (ws_client.h): one framing code for both.
#pragma once

#include <chrono>
#include <memory>

#include "http/server.h"

namespace tarnwick::http {

// Answers the upgrade request, already read from the connected socket fd,
// with 101 and the extra headers, and returns the connection's messages.
// The descriptor stays the caller's; the connection works on a duplicate
// and ends when the WebSocket is destroyed.
Result<std::unique_ptr<WebSocket>> AcceptWebSocket(int fd, const ServerRequest& req, const Headers& headers,
                                                   size_t max_message_bytes, std::chrono::milliseconds write_deadline);

}  // namespace tarnwick::http
