#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "support/ws_client.h"
#include "tools/listen.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

// A client frame: masked with a zero key, so the payload goes as written.
std::string Frame(int opcode, bool fin, std::string_view payload, std::optional<uint64_t> claimed_len = {}) {
  return testing::ClientFrameHeader(opcode, fin, claimed_len.value_or(payload.size())) + std::string(4, '\0') +
         std::string(payload);
}

// A server whose WebSocket takes messages of at most 16 bytes and keeps the
// first one, or "error" when the connection ends without one.
struct CappedServer {
  Server server;
  Context ctx = Context::WithCancel(Context::Background());
  std::promise<std::string> first;
  std::thread thread;
  int port = 0;

  CappedServer() {
    server.Handle("/ws", [this](const ServerRequest& req, ResponseWriter& w) {
      Result<std::shared_ptr<WebSocket>> ws = w.UpgradeWebSocket(req, {}, {.max_message_bytes = 16});
      if (!ws.ok()) return first.set_value("upgrade failed");
      auto once = std::make_shared<std::once_flag>();
      auto keep = [this, once](std::string m) { std::call_once(*once, [&] { first.set_value(std::move(m)); }); };
      (*ws)->Start({.on_message = keep, .on_closed = [keep] { keep("error"); }});
    });
    tools::Listener l = std::move(tools::ListenOnPort("127.0.0.1", 0).value());
    port = l.port;
    thread = std::thread([this, l = std::move(l)]() mutable { (void)server.Serve(ctx, std::move(l), 1s); });
  }
  ~CappedServer() {
    ctx.Cancel();
    thread.join();
  }
};

// Sends the bytes after the handshake, then half-closes; the first message.
std::string ReadOne(const std::string& bytes) {
  CappedServer s;
  testing::WsClient client;
  if (!client.Connect(s.port, "/ws")) return "no handshake";
  EXPECT_EQ(::write(client.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::shutdown(client.fd(), SHUT_WR);
  std::future<std::string> got = s.first.get_future();
  if (got.wait_for(5s) != std::future_status::ready) return "timed out";
  return got.get();
}

TEST(WebSocketTest, ReadsMessagesAndRefusesBadFramesWithoutEndingTheProcess) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // the message, or "error"
  } cases[] = {
      {"text", Frame(1, true, "hello"), "hello"},
      {"fragmented", Frame(1, false, "hel") + Frame(0, true, "lo"), "hello"},
      {"ping between fragments", Frame(1, false, "ab") + Frame(9, true, "p") + Frame(0, true, "cd"), "abcd"},
      {"exactly the cap", Frame(2, true, std::string(16, 'x')), std::string(16, 'x')},
      {"over the cap", Frame(2, true, std::string(17, 'x')), "error"},
      // A continuation whose length is near 2^64 must not wrap the size check.
      {"length overflow", Frame(1, false, "abc") + Frame(0, true, "", UINT64_MAX - 1), "error"},
      {"length 2^63", Frame(1, true, "", uint64_t{1} << 63), "error"},
      {"long control frame", Frame(9, true, std::string(126, 'p')), "error"},
      {"fragmented control frame", Frame(9, false, "p"), "error"},
      {"continuation first", Frame(0, true, "x"), "error"},
      {"truncated", Frame(1, true, "hello").substr(0, 8), "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadOne(c.bytes), c.want) << c.name;
}

// A peer that stops reading is cut off at the write deadline, however long
// the queue behind the stalled message is.
TEST(WebSocketTest, APeerThatStopsReadingIsCutOffAtTheWriteDeadline) {
  Server server;
  auto closed = std::make_shared<std::promise<void>>();
  server.Handle("/ws", [closed](const ServerRequest& req, ResponseWriter& w) {
    Result<std::shared_ptr<WebSocket>> ws = w.UpgradeWebSocket(req, {}, {.write_deadline = 300ms});
    if (!ws.ok()) return;
    (*ws)->Start({.on_closed = [closed] { closed->set_value(); }});
    auto big = std::make_shared<const std::string>(1 << 20, 'x');
    for (int i = 0; i < 32; ++i) (*ws)->Send(big);
  });
  tools::Listener l = std::move(tools::ListenOnPort("127.0.0.1", 0).value());
  int port = l.port;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread serving([&] { (void)server.Serve(ctx, std::move(l), 1s); });
  testing::WsClient stalled;  // never reads
  EXPECT_TRUE(stalled.Connect(port, "/ws"));
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(closed->get_future().wait_for(5s), std::future_status::ready);
  ctx.Cancel();
  serving.join();
}

}  // namespace
}  // namespace tarnwick::http
