#include "http/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "support/ws_client.h"

namespace tarnwick::http {
namespace {

// A client frame: masked with a zero key, so the payload goes as written.
std::string Frame(int opcode, bool fin, std::string_view payload, std::optional<uint64_t> claimed_len = {}) {
  return testing::ClientFrameHeader(opcode, fin, claimed_len.value_or(payload.size())) + std::string(4, '\0') +
         std::string(payload);
}

// The upgrade request as the server has read it.
ServerRequest Upgrade() {
  ServerRequest req{.method = "GET", .target = "/ws", .path = "/ws"};
  req.headers = {{"Host", "127.0.0.1"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
  return req;
}

// Feeds the bytes to a server-side socket capped at 16 bytes a message and
// reads one message.
Result<std::string> ReadOne(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd server(fds[0]);
  UniqueFd client(fds[1]);
  EXPECT_EQ(::write(client.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::shutdown(client.get(), SHUT_WR);
  Result<std::unique_ptr<WebSocket>> ws = AcceptWebSocket(server.get(), Upgrade(), {}, 16, std::chrono::seconds(1));
  if (!ws.ok()) return ws.error();
  return (*ws)->Read();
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
  for (const Case& c : cases) {
    Result<std::string> got = ReadOne(c.bytes);
    EXPECT_EQ(got.ok() ? *got : std::string("error"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::http
