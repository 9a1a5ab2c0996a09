#include "http/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/client.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 with a system-chosen port, served on its own thread.
struct Running {
  Server server;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread thread;
  int port = 0;
  Status result;

  explicit Running(ServerOptions options = {}) : server(options) {}
  void Start() {
    tools::Listener l = std::move(tools::ListenOnPort("127.0.0.1", 0).value());
    port = l.port;
    thread = std::thread([this, l = std::move(l)]() mutable { result = server.Serve(ctx, std::move(l)); });
  }
  ~Running() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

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
  EXPECT_EQ(a->body, "POST /api/x q=a b hi");
  EXPECT_EQ(c.Do(Context::Background(), {.url = r.Url("/api/exact")})->status, 201);
  EXPECT_EQ(c.Do(Context::Background(), {.url = r.Url("/other")})->body, "root /other\n");
  Result<Response> big = c.Do(Context::Background(), {.method = "POST", .url = r.Url("/api/x"), .body = std::string(500, 'x')});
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
  EXPECT_LT(pieces[0].second - start, 150ms);  // flushed at once

  // A stream that fails part way must not read as a complete answer.
  Result<Response> cut = c.Do(Context::Background(), {.url = r.Url("/cut")});
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(c.Do(Context::Background(), {.url = r.Url("/api/exact")})->status, 201);  // the server goes on
}

TEST(ServerTest, RefusesForeignHostsOnLoopback) {
  Running r;
  r.server.Handle("/", [](const ServerRequest&, ResponseWriter& w) { (void)w.Send(200, "text/plain", "ok"); });
  r.server.AllowHosts({" Chat.Example.com "});  // a reverse proxy's public name
  r.Start();
  Client c;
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
  EXPECT_TRUE(IsLoopbackHost("[::1]:80"));
  EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
}

TEST(ServerTest, HangupAndShutdownEndHandlers) {
  Running r;
  std::atomic<bool> saw_cancel{false};
  r.server.Handle("/wait", [&](const ServerRequest&, ResponseWriter& w) {
    w.context().Wait();
    saw_cancel = true;
  });
  r.Start();
  Client c;
  Context client_ctx = Context::WithTimeout(Context::Background(), 200ms);
  EXPECT_FALSE(c.Do(client_ctx, {.url = r.Url("/wait")}).ok());
  for (int i = 0; i < 100 && !saw_cancel; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_cancel);  // the client went away

  saw_cancel = false;
  std::thread waiting([&] { (void)Client().Do(Context::Background(), {.url = r.Url("/wait")}); });
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  r.ctx.Cancel();
  r.thread.join();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(r.result.ok());
}

}  // namespace
}  // namespace tarnwick::http
