// The server side of the WebSocket protocol, on the same Beast
// implementation as the client (ws_client.h): one framing code for both.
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

}  // namespace tarnwick::http
