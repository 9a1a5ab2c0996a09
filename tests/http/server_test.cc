/*
 * Tests the HTTP server over real loopback connections: routing, streaming, limits, access checks
 * and shutdown. Each server test registers its handlers, starts the server, and then sends
 * requests with Client, or with raw sockets where a request must stay unfinished. Several checks
 * rest on elapsed time or on the process's thread count, so the sleeps and limits in them belong
 * together and should be changed together.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "http/client.h"
#include "support/running_server.h"
#include "support/threads.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using testing::ThreadsOfThisProcess;

// A server on 127.0.0.1 with a system-chosen port, served on its own thread.
using Running = testing::RunningServer;

// Opens a plain connection and sends nothing, so that a test decides when each byte goes out. A
// failed connect is reported but the descriptor is still returned; the caller closes it.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The socket API takes port and address in network byte order, hence htons and htonl.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// The longest matching route wins: /api/exact has its own handler, /api/x falls to /api/, and
// /other falls to the root. Handlers are added before Start.
TEST(ServerTest, RoutesStreamsAndLimits) {
  Running r(ServerOptions{.max_body_bytes = 100});
  r.server.Handle("/", [](const ServerRequest& req, ResponseWriter& w) { SendError(w, 404, "root " + req.path); });
  r.server.Handle("/api/", [](const ServerRequest& req, ResponseWriter& w) {
    (void)w.Send(200, "text/plain", req.method + " " + req.path + " q=" + req.QueryValue("q") + " " + req.body);
  });
  r.server.Handle("/api/exact", [](const ServerRequest&, ResponseWriter& w) { (void)w.Send(201, "text/plain", "exact"); });
  r.server.Handle("/events", [](const ServerRequest&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    (void)w.BeginStream(200);
    (void)w.Write(": connected\n\n");
    // Separates the two writes, so the client can tell whether the first was sent at once or held
    // until the handler returned.
    std::this_thread::sleep_for(200ms);
    (void)w.Write("data: 1\n\n");
  });
  r.server.Handle("/cut", [](const ServerRequest&, ResponseWriter& w) {
    (void)w.BeginStream(200);
    (void)w.Write("[1,2,");
    w.AbortStream();  // the rest could not be produced
  });
  r.Start();
  Client c;
  Result<Response> a = c.Do(Context::Background(), {.method = "POST", .url = r.Url("/api/x?q=a%20b"), .body = "hi"});
  ASSERT_TRUE(a.ok()) << a.error().ToString();
  // The path comes without its query, and the query value is decoded: a%20b arrives as "a b".
  EXPECT_EQ(a->body, "POST /api/x q=a b hi");
  EXPECT_EQ(c.Do(Context::Background(), {.url = r.Url("/api/exact")})->status, 201);
  EXPECT_EQ(c.Do(Context::Background(), {.url = r.Url("/other")})->body, "root /other\n");
  Result<Response> big = c.Do(Context::Background(), {.method = "POST", .url = r.Url("/api/x"), .body = std::string(500, 'x')});
  // 500 bytes against a limit of 100, so the answer is 413.
  EXPECT_EQ(big->status, 413);

  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> pieces;
  auto start = std::chrono::steady_clock::now();
  Request stream{.url = r.Url("/events")};
  stream.on_body = [&](std::string_view p) {
    pieces.emplace_back(std::string(p), std::chrono::steady_clock::now());
    return true;
  };
  ASSERT_TRUE(c.Do(Context::Background(), stream).ok());
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].first, ": connected\n\n");
  // The handler ends no sooner than 200 ms after it starts. A first piece held back until then
  // would miss this 150 ms limit.
  EXPECT_LT(pieces[0].second - start, 150ms);  // flushed at once

  // A stream that fails part way must not read as a complete answer.
  Result<Response> cut = c.Do(Context::Background(), {.url = r.Url("/cut")});
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(c.Do(Context::Background(), {.url = r.Url("/api/exact")})->status, 201);  // the server goes on
}

TEST(ServerTest, RefusesForeignHostsOnLoopback) {
  Running r;
  r.server.Handle("/", [](const ServerRequest&, ResponseWriter& w) { (void)w.Send(200, "text/plain", "ok"); });
  // The blanks and capitals are deliberate: requests for chat.example.com must still match.
  r.server.AllowHosts({" Chat.Example.com "});  // a reverse proxy's public name
  r.Start();
  Client c;
  // Ports are not compared, so localhost:1234 and an origin on port 9 pass. Names are compared
  // whole: 127.0.0.1.evil.com and chat.example.com.evil.com begin with an accepted name but are
  // refused. A foreign Origin is refused even when the Host is right.
  struct Case {
    Headers headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{{"Host", "localhost:1234"}}, 200},
      {{{"Host", "evil.example.com"}}, 403},
      {{{"Origin", "http://evil.example.com"}}, 403},
      {{{"Origin", "http://127.0.0.1:9"}}, 200},
      {{{"Host", "127.0.0.1.evil.com"}}, 403},
      {{{"Host", "chat.example.com"}}, 200},
      {{{"Host", "chat.example.com:443"}, {"Origin", "https://chat.example.com"}}, 200},
      {{{"Host", "chat.example.com.evil.com"}}, 403},
  };
  for (const Case& k : cases) EXPECT_EQ(c.Do(Context::Background(), {.url = r.Url("/"), .headers = k.headers})->status, k.status);
  // An IPv6 host stands in brackets, so its own colons are not taken for the one before the port.
  EXPECT_TRUE(IsLoopbackHost("[::1]:80"));
  EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
}

// With an access token, every route but the open ones wants it, as a bearer
// credential or as the cookie the sign-in route trades it for.
TEST(ServerTest, TheDoorsAskForTheAccessToken) {
  const std::string token(32, 'a');
  Running r(ServerOptions{.access_token = token});
  r.server.HandleOpen("/", [](const ServerRequest&, ResponseWriter& w) { (void)w.Send(200, "text/html", "page"); });
  r.server.Handle("/api", [](const ServerRequest&, ResponseWriter& w) { (void)w.Send(200, "text/plain", "data"); });
  r.server.HandleSignIn("/auth");
  r.Start();
  Client c;
  // Gives -1 when no answer came, which equals no status in the table, so a broken connection
  // cannot pass for a refusal.
  auto status = [&](const std::string& method, const std::string& path, Headers headers) {
    Result<Response> res = c.Do(Context::Background(), {.method = method, .url = r.Url(path), .headers = headers});
    return res.ok() ? res->status : -1;
  };
  Result<Response> signed_in =
      c.Do(Context::Background(), {.method = "POST", .url = r.Url("/auth"), .headers = {{"Authorization", "Bearer " + token}}});
  ASSERT_TRUE(signed_in.ok());
  EXPECT_EQ(signed_in->status, 204);
  std::string cookie = FindHeader(signed_in->headers, "Set-Cookie");
  // The port is part of the cookie's name because browsers do not keep cookies apart by port, and
  // two servers on one host would otherwise overwrite each other's. Max-Age is 365 * 86400
  // seconds, one year.
  EXPECT_EQ(cookie, "tw_access_" + std::to_string(r.port) + "=" + token +
                        "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
  // Cuts at the first semicolon, which leaves the name=value pair that a browser sends back
  // without the attributes.
  std::string pair = cookie.substr(0, cookie.find(';'));
  // The origin check applies before the token and to open routes too: "null" gets 403 on / and
  // also on /api with a valid token. A missing or wrong token gets 401.
  struct Case {
    std::string method, path;
    Headers headers;
    int status;
  } cases[] = {
      {"GET", "/", {}, 200},
      {"GET", "/api", {}, 401},
      {"GET", "/api", {{"Authorization", "Bearer " + std::string(32, 'b')}}, 401},
      {"GET", "/api", {{"Authorization", "Bearer " + token}}, 200},
      {"GET", "/api", {{"Cookie", pair}}, 200},
      {"GET", "/api", {{"Cookie", "tw_access_1=" + token}}, 401},  // another server's cookie
      {"GET", "/api", {{"Authorization", "Bearer " + token}, {"Origin", "null"}}, 403},
      {"GET", "/", {{"Origin", "null"}}, 403},
      {"POST", "/auth", {{"Cookie", pair}}, 401},  // only the token itself signs in
      {"GET", "/auth", {{"Authorization", "Bearer " + token}}, 405},
  };
  // The loop's c hides the Client of the same name; the status lambda still uses the Client, which
  // it captured earlier.
  for (const Case& c : cases) EXPECT_EQ(status(c.method, c.path, c.headers), c.status) << c.method << " " << c.path;
}

// A client that sends half a request is cut off after the request time-out;
// past the connection cap new connections are answered 503 at once.
TEST(ServerTest, SlowClientsAndTooManyConnectionsAreBounded) {
  // The two settings work together: two unfinished connections fill the cap, and the 300 ms
  // time-out is what frees it again.
  Running r(ServerOptions{.request_timeout = 300ms, .max_connections = 2});
  r.server.Handle("/", [](const ServerRequest&, ResponseWriter& w) { (void)w.Send(200, "text/plain", "ok"); });
  r.Start();
  auto connect = [&] { return ConnectTo(r.port); };
  // Reads until the server closes; what it said, or "timeout".
  auto answer = [](int fd, std::chrono::milliseconds wait) {
    // Splits the wait into whole seconds and microseconds: 2000 ms gives 2 and 0, while 1500 ms
    // would give 1 and 500000.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) return std::string("timeout");
      // Zero bytes means that the peer closed the connection in order, so whatever has been
      // collected is the full answer.
      if (n == 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  };
  // The first sends part of a request and the second nothing at all; each takes a slot, and both
  // must be timed out.
  int half1 = connect(), half2 = connect();
  ASSERT_EQ(::send(half1, "GET / HTTP/1.1\r\nHo", 18, 0), 18);
  std::this_thread::sleep_for(100ms);  // both are being served
  int third = connect();
  // rfind with position 0 looks for the text at the very start only, so 0 means that the answer
  // begins with it.
  EXPECT_EQ(answer(third, 2000ms).rfind("HTTP/1.1 503", 0), 0u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(half1, 5000ms), "");  // closed, with nothing said
  EXPECT_EQ(answer(half2, 5000ms), "");
  // Well above the 300 ms time-out to allow for a slow machine, yet below the 5 s that answer
  // waits, so the closing must come from the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (int fd : {half1, half2, third}) ::close(fd);
  // The slots are free again.
  Client c;
  // Gives the server time to let go of the connections before the next one needs a slot.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.Do(Context::Background(), {.url = r.Url("/")})->status, 200);
}

// Connections that send their request slowly, or wait between requests,
// hold no thread: one loop reads them all. Each is answered once its
// request is whole.
TEST(ServerTest, SlowAndIdleConnectionsHoldNoThread) {
  Running r;
  r.server.Handle("/", [](const ServerRequest&, ResponseWriter& w) { (void)w.Send(200, "text/plain", "ok"); });
  r.Start();
  std::this_thread::sleep_for(50ms);
  // Counted after a short pause, so that the threads the server itself starts are already
  // included.
  size_t before = ThreadsOfThisProcess();
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    fds.push_back(ConnectTo(r.port));
    ASSERT_EQ(::send(fds.back(), "GET / HTTP/1.1\r\nHo", 18, 0), 18);
  }
  std::this_thread::sleep_for(200ms);
  // One thread per connection would add 40; fewer than 5 may be added.
  EXPECT_LT(ThreadsOfThisProcess(), before + 5);
  for (int fd : fds) ASSERT_EQ(::send(fd, "st: 127.0.0.1\r\n\r\n", 17, 0), 17);
  for (int fd : fds) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u);
  }
  // Answered and kept open for a next request: idle again, without threads
  // (those that answered end).
  EXPECT_LT(testing::ThreadsOnceBelow(before + 5), before + 5);
  for (int fd : fds) ::close(fd);
}

TEST(ServerTest, HangupAndShutdownEndHandlers) {
  Running r;
  // Set on a handler's thread and read on the test's, hence atomic.
  std::atomic<bool> saw_cancel{false};
  r.server.Handle("/wait", [&](const ServerRequest&, ResponseWriter& w) {
    // Blocks until the request's context ends, so the flag below is set only when the server
    // cancels it, first for a client that left and then for a shutdown.
    w.context().Wait();
    saw_cancel = true;
  });
  r.Start();
  Client c;
  Context client_ctx = Context::WithTimeout(Context::Background(), 200ms);
  EXPECT_FALSE(c.Do(client_ctx, {.url = r.Url("/wait")}).ok());
  // The server notices the hangup a little after the client gives up, so this waits up to 100
  // times 10 ms.
  for (int i = 0; i < 100 && !saw_cancel; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_cancel);  // the client went away

  // Cleared before the second request starts, or the first result would pass for the second.
  saw_cancel = false;
  // This client has no deadline, so its request can end only through Stop.
  std::thread waiting([&] { (void)Client().Do(Context::Background(), {.url = r.Url("/wait")}); });
  // Lets the request reach the handler first; otherwise Stop might find nothing running to cancel.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  r.Stop();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(r.result.ok());
}

}  // namespace
}  // namespace tarnwick::http
