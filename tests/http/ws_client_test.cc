/*
 * Checks the WebSocket client by dialing real peers: an in-process server for messages, limits and
 * refusals, a bare listener for a handshake that never completes, and a Python process for TLS.
 * The echo route sends a greeting as soon as the upgrade succeeds, so a test has to read that
 * message before it can see an answer to its own. Failures are compared by their error text, which
 * makes that wording part of what is tested.
 */
#include "http/ws_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/server.h"
#include "support/python_peer.h"
#include "support/running_server.h"
#include "support/served_websocket.h"
#include "support/scoped.h"
#include "tools/listen.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

// Our own server kit on loopback: "/echo" echoes (binary when the text
// starts with "bin"), "big" is answered with 2000 bytes, "close" closes;
// "/refuse" declines the upgrade and says why in a header.
struct EchoServer {
  testing::RunningServer running;

  // Both routes are registered before the server starts, so a test can dial as soon as the
  // constructor returns.
  EchoServer() {
    Server& server = running.server;
    server.Handle("/echo", [](const ServerRequest& req, ResponseWriter& w) {
      Result<std::unique_ptr<testing::ServedWebSocket>> ws = testing::ServedWebSocket::Upgrade(req, w);
      if (!ws.ok()) return;
      (void)(*ws)->Write("header: " + req.Header("X-Test") + " path: " + req.path + "?" + req.QueryValue("q"), false);
      // Serves one connection until Read fails, which is how a departing client ends the handler,
      // or until "close" is asked for.
      for (;;) {
        Result<std::string> m = (*ws)->Read();
        if (!m.ok()) return;
        if (*m == "big") {
          (void)(*ws)->Write(std::string(2000, 'b'), true);
        } else if (*m == "close") {
          (*ws)->Close();
          return;
        } else {
          (void)(*ws)->Write(*m, m->starts_with("bin"));
        }
      }
    });
    server.Handle("/refuse", [](const ServerRequest&, ResponseWriter& w) {
      w.SetHeader("X-Refused-Because", "app not enabled");
      SendError(w, 403, "refused");
    });
    running.Start();
  }
  std::string Url(const std::string& path) const { return running.Url(path, "ws"); }
};

TEST(WebSocketClientTest, MessagesHeadersLimitsAndClose) {
  EchoServer s;
  // The cap of 1000 bytes lets the greeting and echoes through and is exceeded by the 2000-byte
  // answer to "big".
  Result<std::unique_ptr<WebSocketConnection>> dialed =
      DialWebSocket(Context::Background(), s.Url("/echo?q=1"),
                    {.headers = {{"X-Test", "hello"}}, .max_message_bytes = 1000});
  ASSERT_TRUE(dialed.ok()) << dialed.error().ToString();
  WebSocketConnection& ws = **dialed;
  EXPECT_EQ(ws.upgrade().status, 101);
  EXPECT_EQ(ws.upgrade().Header("upgrade"), "websocket");
  Result<WebSocketMessage> first = ws.Read(Context::Background());
  ASSERT_TRUE(first.ok());
  // Only the value of q is echoed, hence "?1" and not "?q=1". The greeting also proves that the
  // extra header went out with the upgrade request.
  EXPECT_EQ(first->data, "header: hello path: /echo?1");
  EXPECT_FALSE(first->binary);

  ASSERT_TRUE(ws.Write("text one", false).ok());
  // The explicit length keeps the zero byte and what follows; built from the bare literal, the
  // string would end after "bin".
  ASSERT_TRUE(ws.Write(std::string("bin\0ary", 7), true).ok());
  // Sent ahead of the reads on purpose: the peer's pong must not turn up as a message, so the next
  // two reads still yield the two echoes in order.
  ASSERT_TRUE(ws.Ping("are you there").ok());
  Result<WebSocketMessage> text = ws.Read(Context::Background());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->data, "text one");
  EXPECT_FALSE(text->binary);
  Result<WebSocketMessage> binary = ws.Read(Context::Background());
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(binary->data, std::string("bin\0ary", 7));
  EXPECT_TRUE(binary->binary);

  // A message over the cap ends the read with an error, not a crash or a cut message.
  ASSERT_TRUE(ws.Write("big", false).ok());
  Result<WebSocketMessage> big = ws.Read(Context::Background());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().ToString(), "websocket: a message is over the size limit");

  // The peer's close handshake.
  Result<std::unique_ptr<WebSocketConnection>> again = DialWebSocket(Context::Background(), s.Url("/echo"));
  ASSERT_TRUE(again.ok());
  // Takes the greeting off the connection, so that the later read meets the close.
  ASSERT_TRUE((*again)->Read(Context::Background()).ok());
  ASSERT_TRUE((*again)->Write("close", false).ok());
  Result<WebSocketMessage> closed = (*again)->Read(Context::Background());
  ASSERT_FALSE(closed.ok());
  // Only the start is compared, leaving the close details after it open.
  EXPECT_EQ(closed.error().ToString().rfind("websocket: closed by the peer", 0), 0u) << closed.error().ToString();
}

TEST(WebSocketClientTest, CancellationWakesABlockedReadAndADial) {
  EchoServer s;
  Result<std::unique_ptr<WebSocketConnection>> dialed = DialWebSocket(Context::Background(), s.Url("/echo"));
  ASSERT_TRUE(dialed.ok());
  // With the greeting consumed and nothing written, the server has nothing more to send, so the
  // next Read can end only through its context.
  ASSERT_TRUE((*dialed)->Read(Context::Background()).ok());
  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Result<WebSocketMessage> r = (*dialed)->Read(ctx);  // nothing comes
  // Joined before any ASSERT, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCancellation()) << r.error().ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A peer that accepts and never answers the upgrade: the handshake time-out.
  tools::Listener silent = std::move(tools::ListenOnPort("127.0.0.1", 0).value());
  // The system completes TCP connections for a listening socket by itself, so the connect succeeds
  // and the dial is left waiting for the upgrade answer. The 300 ms time-out must end it, as the
  // context never does.
  start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<WebSocketConnection>> stuck =
      DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(silent.port) + "/",
                    {.handshake_timeout = 300ms});
  ASSERT_FALSE(stuck.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(WebSocketClientTest, RefusedUpgradesAndBadUrls) {
  EchoServer s;
  // Filled in although the dial fails, so a caller can learn the status, headers and body of the
  // refusal.
  UpgradeResponse refused;
  Result<std::unique_ptr<WebSocketConnection>> r =
      DialWebSocket(Context::Background(), s.Url("/refuse"), {}, &refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "websocket: the upgrade was refused with HTTP 403");
  EXPECT_EQ(refused.status, 403);
  // Found in lower case though the server set "X-Refused-Because": the lookup ignores case.
  EXPECT_EQ(refused.Header("x-refused-because"), "app not enabled");
  EXPECT_EQ(refused.body, "refused\n");

  // Each URL breaks one rule: the scheme, credentials, a port above 65535, an empty host, an
  // unclosed IPv6 bracket. The credentials message is the one that does not repeat the URL, so the
  // password stays out of the error text.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://example.com/", "websocket: the URL must start with ws:// or wss://: http://example.com/"},
      {"ws://user:pw@example.com/", "websocket: credentials in the URL are not supported"},
      {"ws://example.com:99999/", "websocket: bad port in ws://example.com:99999/"},
      {"ws:///path", "websocket: no host in ws:///path"},
      {"wss://[::1/", "websocket: bad host in wss://[::1/"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<WebSocketConnection>> bad = DialWebSocket(Context::Background(), c.url);
    ASSERT_FALSE(bad.ok()) << c.url;
    EXPECT_EQ(bad.error().ToString(), c.want);
  }
}

TEST(WebSocketClientTest, TlsChecksTheChainAndTheHostName) {
  // Shared with the peer: it is given this directory, and the client later reads ca.pem from it.
  testing::TempDir dir;
  // A TLS peer from Python's websockets with a certificate for "localhost".
  testing::PythonPeer peer({TW_WS_PEER, "--dir", dir.path()});
  // Checked first, because the port goes into every URL below.
  ASSERT_GT(peer.port(), 0);
  std::string port = std::to_string(peer.port());
  // Naming the CA file is what lets the peer's certificate chain verify; the dial without these
  // options fails on the same URL.
  WebSocketDialOptions trusted{.headers = {{"X-Test", "over tls"}}, .ca_file = dir.Path("ca.pem")};
  Result<std::unique_ptr<WebSocketConnection>> ok =
      DialWebSocket(Context::Background(), "wss://localhost:" + port + "/", trusted);
  ASSERT_TRUE(ok.ok()) << ok.error().ToString();
  EXPECT_EQ((*ok)->Read(Context::Background())->data, "header: over tls");
  ASSERT_TRUE((*ok)->Write("secret", false).ok());
  EXPECT_EQ((*ok)->Read(Context::Background())->data, "secret");
  ASSERT_TRUE((*ok)->Write("close-me", false).ok());
  Result<WebSocketMessage> closed = (*ok)->Read(Context::Background());
  ASSERT_FALSE(closed.ok());
  // The reason the peer gave for closing, "bye", is carried into the error text.
  EXPECT_EQ(closed.error().ToString(), "websocket: closed by the peer: bye");

  // A chain the system does not trust, and a name the certificate does not carry.
  Result<std::unique_ptr<WebSocketConnection>> untrusted =
      DialWebSocket(Context::Background(), "wss://localhost:" + port + "/");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().ToString().find("TLS handshake with localhost"), std::string::npos)
      << untrusted.error().ToString();
  // The same CA is trusted and the same peer is dialed, so the host name is all that differs from
  // the dial that succeeded.
  Result<std::unique_ptr<WebSocketConnection>> wrong_name =
      DialWebSocket(Context::Background(), "wss://127.0.0.1:" + port + "/", trusted);
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_NE(wrong_name.error().ToString().find("TLS handshake with 127.0.0.1"), std::string::npos)
      << wrong_name.error().ToString();
}

}  // namespace
}  // namespace tarnwick::http
