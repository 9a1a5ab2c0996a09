#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/running_server.h"
#include "support/ws_client.h"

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
  testing::RunningServer running;
  std::promise<std::string> first;

  CappedServer() {
    running.server.Handle("/ws", [this](const ServerRequest& req, ResponseWriter& w) {
      Result<std::shared_ptr<WebSocket>> ws = w.UpgradeWebSocket(req, {}, {.max_message_bytes = 16});
      if (!ws.ok()) return first.set_value("upgrade failed");
      auto once = std::make_shared<std::once_flag>();
      auto keep = [this, once](std::string m) { std::call_once(*once, [&] { first.set_value(std::move(m)); }); };
      (*ws)->Start({.on_message = keep, .on_closed = [keep] { keep("error"); }});
    });
    running.Start();
  }
};

// Sends the bytes after the handshake, then half-closes; the first message.
std::string ReadOne(const std::string& bytes) {
  CappedServer s;
  testing::WsClient client;
  if (!client.Connect(s.running.port, "/ws")) return "no handshake";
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
      {"unmasked", std::string("\x81\x05hello"), "error"},
      {"reserved bit", "\xc1" + Frame(1, true, "hello").substr(1), "error"},
      {"text that is not UTF-8", Frame(1, true, "\xff\xfe"), "error"},
      {"many empty fragments", Frame(1, false, "a") + [] {
         std::string many;
         for (int i = 0; i < 100000; ++i) many += Frame(0, false, "");
         return many;
       }() + Frame(0, true, "b"), "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadOne(c.bytes), c.want) << c.name;
}

// Reads raw bytes from the server until n have come or the connection ends.
std::string ReadRaw(int fd, size_t n) {
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[256];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Frames of every length form arrive whole when many are queued at once; a
// ping is answered with its payload, and a close is echoed before the end.
TEST(WebSocketTest, QueuedFramesOfEveryLengthThenAPongAndTheCloseEcho) {
  const std::vector<size_t> sizes = {0, 5, 125, 126, 4095, 4096, 65535, 65536, 300000, 7};
  testing::RunningServer s;
  auto closed = std::make_shared<std::promise<void>>();
  s.server.Handle("/ws", [&](const ServerRequest& req, ResponseWriter& w) {
    Result<std::shared_ptr<WebSocket>> ws = w.UpgradeWebSocket(req, {}, {});
    if (!ws.ok()) return;
    std::weak_ptr<WebSocket> weak = *ws;
    (*ws)->Start({.on_message =
                      [weak, &sizes](std::string) {
                        std::shared_ptr<WebSocket> socket = weak.lock();
                        for (size_t i = 0; i < sizes.size() && socket; ++i) {
                          socket->Send(std::make_shared<const std::string>(sizes[i], static_cast<char>('a' + i)), i % 2);
                        }
                      },
                  .on_closed = [closed] { closed->set_value(); }});
  });
  s.Start();

  testing::WsClient client;
  ASSERT_TRUE(client.Connect(s.port, "/ws"));
  ASSERT_TRUE(client.Send("go"));
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::optional<std::string> m = client.Read();
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(*m, std::string(sizes[i], static_cast<char>('a' + i))) << i;
  }
  std::string ping = Frame(9, true, "hi");
  ASSERT_EQ(::write(client.fd(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(ReadRaw(client.fd(), 4), "\x8a\x02hi");
  std::string close = Frame(8, true, std::string("\x0f\xa0") + "bye");  // 4000
  ASSERT_EQ(::write(client.fd(), close.data(), close.size()), static_cast<ssize_t>(close.size()));
  EXPECT_EQ(ReadRaw(client.fd(), 5), std::string("\x88\x02\x0f\xa0", 4));  // then the end
  EXPECT_EQ(closed->get_future().wait_for(5s), std::future_status::ready);
}

// A ping that comes while a long frame is half written is answered after
// that frame, ahead of the frames still waiting: a pong inside a frame
// would break the stream.
TEST(WebSocketTest, APingDuringAHalfWrittenFrameIsAnsweredAfterIt) {
  // More than the sockets hold between them while nothing is read (the
  // sender's buffer grows to 4 MB here).
  const size_t big = 16 << 20;
  testing::RunningServer s;
  s.server.Handle("/ws", [&](const ServerRequest& req, ResponseWriter& w) {
    Result<std::shared_ptr<WebSocket>> ws = w.UpgradeWebSocket(req, {}, {});
    if (!ws.ok()) return;
    std::weak_ptr<WebSocket> weak = *ws;
    (*ws)->Start({.on_message = [weak, big](std::string m) {
      std::shared_ptr<WebSocket> socket = weak.lock();
      if (socket == nullptr || m != "go") return;
      socket->Send(std::make_shared<const std::string>(big, 'b'), true);
      socket->Send(std::make_shared<const std::string>("after"), false);
    }});
  });
  s.Start();
  testing::WsClient client;
  ASSERT_TRUE(client.Connect(s.port, "/ws"));
  ASSERT_TRUE(client.Send("go"));
  // The frame has begun once its head is here, and it stays half written:
  // the socket holds far less than the frame while nothing more is read.
  std::string head = ReadRaw(client.fd(), 10);
  ASSERT_EQ(head.size(), 10u);
  EXPECT_EQ(static_cast<uint8_t>(head[0]), 0x82);
  EXPECT_EQ(static_cast<uint8_t>(head[1]), 127);
  std::string ping = Frame(9, true, "hi");
  ASSERT_EQ(::write(client.fd(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  std::string payload = ReadRaw(client.fd(), big);
  EXPECT_EQ(payload, std::string(big, 'b'));
  EXPECT_EQ(ReadRaw(client.fd(), 4), "\x8a\x02hi");
  EXPECT_EQ(ReadRaw(client.fd(), 7), "\x81\x05" "after");
}

// Messages sent before Start and written out before it: the drained notice
// still comes, at Start, so a sender that waits for it is not left waiting.
TEST(WebSocketTest, AQueueWrittenOutBeforeStartIsReportedDrainedAtStart) {
  testing::RunningServer s;
  auto drained = std::make_shared<std::promise<void>>();
  std::shared_ptr<WebSocket> kept;
  std::promise<void> sent;
  s.server.Handle("/ws", [&](const ServerRequest& req, ResponseWriter& w) {
    Result<std::shared_ptr<WebSocket>> ws = w.UpgradeWebSocket(req, {}, {});
    if (!ws.ok()) return;
    (*ws)->Send(std::make_shared<const std::string>("early"));
    kept = *ws;
    sent.set_value();
  });
  s.Start();

  testing::WsClient client;
  ASSERT_TRUE(client.Connect(s.port, "/ws"));
  ASSERT_EQ(sent.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(client.Read(), "early");  // written out, with no handlers yet
  auto once = std::make_shared<std::once_flag>();
  kept->Start({.on_drained = [drained, once] { std::call_once(*once, [&] { drained->set_value(); }); }});
  EXPECT_EQ(drained->get_future().wait_for(5s), std::future_status::ready);
  kept->Abort();
}

// A peer that stops reading is cut off at the write deadline, however long
// the queue behind the stalled message is.
TEST(WebSocketTest, APeerThatStopsReadingIsCutOffAtTheWriteDeadline) {
  testing::RunningServer s;
  auto closed = std::make_shared<std::promise<void>>();
  s.server.Handle("/ws", [closed](const ServerRequest& req, ResponseWriter& w) {
    Result<std::shared_ptr<WebSocket>> ws = w.UpgradeWebSocket(req, {}, {.write_deadline = 300ms});
    if (!ws.ok()) return;
    (*ws)->Start({.on_closed = [closed] { closed->set_value(); }});
    auto big = std::make_shared<const std::string>(1 << 20, 'x');
    for (int i = 0; i < 32; ++i) (*ws)->Send(big);
  });
  s.Start();
  testing::WsClient stalled;  // never reads
  EXPECT_TRUE(stalled.Connect(s.port, "/ws"));
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(closed->get_future().wait_for(5s), std::future_status::ready);
}

// A connection its handler starts and writes to just as the server stops is
// ended and let go of with the server: work that reaches the loop as it
// returns must not keep the connection, and the loop with it, alive. A
// burst of writes, from a moment that moves a little from round to round,
// meets the loop's return.
TEST(WebSocketTest, AConnectionStartedAsTheServerStopsIsLetGo) {
  for (int round = 0; round < 100; ++round) {
    testing::RunningServer running;
    std::promise<void> upgraded, stopping;
    std::shared_future<void> stopping_future = stopping.get_future().share();
    std::weak_ptr<WebSocket> kept;
    std::atomic<bool> handled = false;
    running.server.Handle("/ws", [&](const ServerRequest& req, ResponseWriter& w) {
      Result<std::shared_ptr<WebSocket>> ws = w.UpgradeWebSocket(req, {}, {});
      if (ws.ok()) kept = *ws;
      upgraded.set_value();
      stopping_future.wait();
      std::this_thread::sleep_for(std::chrono::microseconds(10 * (round % 10)));
      if (ws.ok()) {
        (*ws)->Start({.on_message = [](std::string) {}});
        for (int i = 0; i < 200; ++i) (*ws)->Send(std::make_shared<const std::string>("late"), false);
      }
      handled = true;
    });
    running.Start();
    testing::WsClient client;
    ASSERT_TRUE(client.Connect(running.port, "/ws"));
    ASSERT_EQ(upgraded.get_future().wait_for(5s), std::future_status::ready);
    running.ctx.Cancel();
    stopping.set_value();
    running.Stop();
    ASSERT_TRUE(handled);
    EXPECT_TRUE(kept.expired()) << "round " << round << ": the connection outlived its server";
    if (!kept.expired()) break;
  }
}

}  // namespace
}  // namespace tarnwick::http
