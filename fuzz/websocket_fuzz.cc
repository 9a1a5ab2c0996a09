// Client frames as a browser (or an attacker) sends them: the frame decoder
// alone, fed at once and in pieces, then the server side on a loop of its
// own, as the server kit runs it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>
#include <utility>  // before Asio on GCC 12

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/websocket.h"
#include "http/ws_frame.h"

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

using http::ws_frame::Decoder;
using http::ws_frame::Event;

// Feeds the bytes in pieces of the given size and takes every event.
std::vector<Event> Decode(std::string_view bytes, size_t piece) {
  Decoder decoder(4096);
  std::vector<Event> events;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    decoder.Feed(bytes.substr(at, piece));
    for (Event e = decoder.Next(); e.kind != Event::kNeedMore; e = decoder.Next()) {
      if (e.kind == Event::kMessage && e.payload.size() > 4096) __builtin_trap();  // over the limit
      events.push_back(std::move(e));
    }
  }
  return events;
}

bool Same(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].binary != b[i].binary || a[i].code != b[i].code ||
        a[i].payload != b[i].payload) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // However the bytes are cut, the peer said the same.
  if (size > 0 && !Same(Decode(bytes, bytes.size()), Decode(bytes, data[0] % 7 + 1))) __builtin_trap();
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
