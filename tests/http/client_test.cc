/*
 * Runs the HTTP client against a small in-process server, and feeds the server-sent events decoder
 * directly from a string. Each client test gives the server a handler that picks its behaviour by
 * request path or simply stalls, then checks what Do returns: a Response for any status received,
 * or an error for cancellation, timeouts, oversized bodies and refused connections. Handlers that
 * stall wait on a release flag, which the test must set before the server goes away.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/sse.h"
#include "support/http_server.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpServer;

TEST(HttpClientTest, SendsRequestsAndReusesTheConnection) {
  // Echoes what arrived, so the test can compare the whole request at once. Looking up x-test has
  // no fallback, so both requests below must send that header.
  HttpServer server([](const HttpRequest& req, testing::ResponseWriter& out) {
    out.Whole(req.target == "/missing" ? 404 : 200, "text/plain",
              req.method + " " + req.target + " " + req.headers.at("x-test") + " " + req.body);
  });
  Client client;
  Result<Response> first = client.Do(Context::Background(), {.method = "POST",
                                                            .url = server.url() + "/echo?q=1",
                                                            .headers = {{"X-Test", "yes"}},
                                                            .body = "payload"});
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "POST /echo?q=1 yes payload");
  // Header lookup ignores case: the server sent Content-Type.
  EXPECT_EQ(first->Header("content-type"), "text/plain");
  Result<Response> second = client.Do(Context::Background(), {.url = server.url() + "/missing", .headers = {{"X-Test", "2"}}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 404);  // any status is a completed call
  EXPECT_EQ(second->status_text, "404 Not Found");
  // Two calls made one after the other on the same Client share a single connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, StreamsSuccessfulBodiesAsTheyArrive) {
  HttpServer server([](const HttpRequest& req, testing::ResponseWriter& out) {
    if (req.target == "/fail") {
      out.Whole(500, "application/json", "{\"error\":\"boom\"}");
      return;
    }
    out.Begin(200, {{"Content-Type", "text/plain"}});
    out.Chunk("first;");
    // The pause is twice the 300 ms checked below, which leaves room for delays on a slow machine.
    std::this_thread::sleep_for(600ms);
    out.Chunk("second;");
    out.End();
  });
  Client client;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> pieces;
  Request req{.url = server.url() + "/stream"};
  // Returning true asks for more of the body.
  req.on_body = [&](std::string_view piece) {
    pieces.emplace_back(std::string(piece), std::chrono::steady_clock::now());
    return true;
  };
  Result<Response> r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  // Pieces follow what the network delivers, so only a minimum count is certain.
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces.front().first, "first;");
  // Not held back until the end: the first piece arrived well before the
  // last (measured between the two, so a busy machine's late start does not
  // count against it).
  EXPECT_GE(pieces.back().second - pieces.front().second, 300ms);
  // A body handed to on_body is not collected in the response as well.
  EXPECT_TRUE(r->body.empty());

  req.url = server.url() + "/fail";
  pieces.clear();
  Result<Response> failed = client.Do(Context::Background(), req);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status, 500);
  // An error body goes to the response and not to the callback, so code that handles a stream does
  // not mistake an error message for content.
  EXPECT_EQ(failed->body, "{\"error\":\"boom\"}");
  EXPECT_TRUE(pieces.empty());
}

TEST(HttpClientTest, CancellationAbortsAtOnce) {
  std::atomic<bool> release{false};
  HttpServer server([&](const HttpRequest&, testing::ResponseWriter& out) {
    while (!release) std::this_thread::sleep_for(10ms);
    out.Abort();
  });
  Client client;
  Context ctx = Context::WithCancel(Context::Background());
  // The context is captured by value; copies share one cancellation state, so cancelling the copy
  // stops the call below.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Result<Response> r = client.Do(ctx, {.url = server.url() + "/hang"});
  // Taking off the canceller's 100 ms sleep leaves the time Do needed to return after the cancel.
  auto after_cancel = std::chrono::steady_clock::now() - start - 100ms;
  // The thread is joined and the handler released before the first ASSERT, since a failing ASSERT
  // returns from the test at once.
  canceller.join();
  release = true;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));
  EXPECT_LT(after_cancel, 100ms);
}

TEST(HttpClientTest, TimeoutsAndLimits) {
  std::atomic<bool> release{false};
  HttpServer server([&](const HttpRequest& req, testing::ResponseWriter& out) {
    if (req.target == "/big") {
      out.Whole(200, "text/plain", std::string(10000, 'x'));
      return;
    }
    if (req.target == "/trickle") {  // keeps sending: never idle for long
      out.Begin(200, {});
      // Six pauses of 100 ms make about 600 ms in total, twice the 300 ms idle limit used for this
      // path, but no single gap comes near it.
      for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(100ms);
        out.Chunk("x");
      }
      out.End();
      return;
    }
    while (!release) std::this_thread::sleep_for(10ms);
    out.Abort();
  });
  Client client;
  // The handler sends nothing at all, so the idle limit ends the call. The error is a deadline,
  // distinct from a cancellation.
  Result<Response> idle = client.Do(Context::Background(), {.url = server.url() + "/silent", .idle_timeout = 200ms});
  ASSERT_FALSE(idle.ok());
  EXPECT_TRUE(idle.error().Is(ErrorCode::kDeadlineExceeded));
  EXPECT_NE(idle.error().ToString().find("no data received"), std::string::npos);

  Result<Response> trickle = client.Do(Context::Background(), {.url = server.url() + "/trickle", .idle_timeout = 300ms});
  ASSERT_TRUE(trickle.ok()) << trickle.error().ToString();
  EXPECT_EQ(trickle->body, "xxxxxx");

  // The server sends 10000 bytes against a limit of 1000. The call must fail and not return a
  // shortened body.
  Result<Response> big = client.Do(Context::Background(), {.url = server.url() + "/big", .max_response_bytes = 1000});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().ToString().find("exceeds 1000 bytes"), std::string::npos);
  release = true;

  // Nothing is expected to listen on port 1. The error names the method and URL, and GET is the
  // default method.
  Result<Response> refused = client.Do(Context::Background(), {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().ToString().find("GET http://127.0.0.1:1/x"), std::string::npos);
}

TEST(SseDecoderTest, DecodesEventsAcrossArbitrarySplits) {
  // Mixes CRLF and LF line ends. The comment at the start must yield no event, and the last event
  // has no blank line to close it.
  std::string stream =
      ": keep-alive\r\n\r\n"
      "data: one\r\n\r\n"
      "event: custom\nid: 7\ndata: two\ndata: lines\n\n"
      "data:no-space\n\n"
      "data: tail";
  // Steps of 1 split each CRLF pair between two calls, which must not be read as two line ends. A
  // step of 1000 passes the whole stream at once.
  for (size_t step : {1u, 3u, 7u, 1000u}) {
    std::vector<SseEvent> events;
    SseDecoder decoder([&](const SseEvent& e) {
      events.push_back(e);
      return true;
    });
    for (size_t i = 0; i < stream.size(); i += step) decoder.Feed(std::string_view(stream).substr(i, step));
    // Finish delivers the pending "tail" event; without it there would be three events.
    decoder.Finish();
    ASSERT_EQ(events.size(), 4u) << step;
    EXPECT_EQ(events[0].data, "one");
    // An event without a name gets the default "message".
    EXPECT_EQ(events[0].event, "message");
    EXPECT_EQ(events[1].event, "custom");
    EXPECT_EQ(events[1].id, "7");
    // Two data lines of one event are joined by a newline.
    EXPECT_EQ(events[1].data, "two\nlines");
    EXPECT_EQ(events[2].data, "no-space");
    EXPECT_EQ(events[3].data, "tail");
  }
}

}  // namespace
}  // namespace tarnwick::http
