// Client frames as a browser (or an attacker) sends them, read by the server side.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "http/websocket.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int buf = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  (void)!::write(fds[1], data, size);
  ::shutdown(fds[1], SHUT_WR);
  http::ServerRequest req{.method = "GET", .target = "/ws", .path = "/ws"};
  req.headers = {{"Host", "127.0.0.1"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
  Result<std::unique_ptr<http::WebSocket>> ws = http::AcceptWebSocket(fds[0], req, {}, 4096, std::chrono::milliseconds(50));
  for (int i = 0; ws.ok() && i < 64; ++i) {
    if (!(*ws)->Read().ok()) break;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
