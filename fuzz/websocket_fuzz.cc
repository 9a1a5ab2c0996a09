// Client frames as a browser (or an attacker) sends them, read by the server
// side on a loop of its own, as the server kit runs it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>  // before Asio on GCC 12

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/websocket.h"

using namespace tarnwick;

namespace {

// The loop every input's connection is served on, running for the process.
std::shared_ptr<boost::asio::io_context> Loop() {
  static auto loop = [] {
    auto io = std::make_shared<boost::asio::io_context>(1);
    std::thread([io] {
      auto work = boost::asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return loop;
}

}  // namespace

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
  Result<std::shared_ptr<http::WebSocket>> ws =
      http::AcceptWebSocket(Loop(), fds[0], req, {}, {.max_message_bytes = 4096, .write_deadline = std::chrono::milliseconds(50)});
  if (ws.ok()) {
    // The input ends with the connection: a bad frame, or the end of the bytes.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    (*ws)->Start({.on_message = [](std::string) {}, .on_closed = [ended] { ended->set_value(); }});
    done.wait();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
