// The server side of the WebSocket protocol: the handshake's answer, then
// the connection on the server's loop (frames in ws_frame.h).
#pragma once

#include <memory>

#include "http/server.h"

namespace boost::asio {
class io_context;
}

namespace tarnwick::http {

// Answers the upgrade request, already read from the connected socket fd,
// with 101 and the extra headers, and serves the connection on loop from
// then on. Blocks until the handshake is done, so it must not run on loop.
// The descriptor stays the caller's; the connection works on a duplicate.
Result<std::shared_ptr<WebSocket>> AcceptWebSocket(std::shared_ptr<boost::asio::io_context> loop, int fd,
                                                   const ServerRequest& req, const Headers& headers,
                                                   const WebSocketOptions& options);

// Writes the 200 answer of an event stream with the headers to the socket
// fd, and serves the connection on loop from then on, as AcceptWebSocket.
Result<std::shared_ptr<EventStream>> ServeEventStream(std::shared_ptr<boost::asio::io_context> loop, int fd,
                                                      const Headers& headers, const WebSocketOptions& options);

}  // namespace tarnwick::http
