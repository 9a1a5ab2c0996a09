// The WebSocket protocol (RFC 6455, server side) on a connected socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/server.h"

namespace tarnwick::http {

// "Sec-WebSocket-Accept" for a client's key.
std::string WebSocketAccept(std::string_view key);

// A WebSocket on a blocking socket descriptor it does not own.
std::unique_ptr<WebSocket> NewWebSocket(int fd, size_t max_message_bytes, std::chrono::milliseconds write_deadline);

}  // namespace tarnwick::http
