/*
 * Runs the autopilot HTTP server and the event streams over real loopback sockets. The fixture
 * keeps Server::Start on a thread of its own, learns the port by polling, and collects what the
 * callbacks report under a mutex or in an atomic; cancelling the context and joining the thread
 * end each run. The EventStreams tests leave the fixture out and mount a streams object on a bare
 * test server, so that they can set small limits and read open_streams() and queued() directly.
 */
#include "platform/autopilot/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "support/running_server.h"
#include "support/sse_reader.h"
#include "support/threads.h"

namespace tarnwick::platform::autopilot {
namespace {

using namespace std::chrono_literals;

// The thread writes result when the server returns, so result may be read only after the join in
// TearDown. events belongs to mu, since the handler can run while the test thread goes on.
class AutopilotServerTest : public ::testing::Test {
 protected:
  void Start(bool with_handler = true) {
    ServerOptions options{.agent_name = "  "};
    if (with_handler) {
      options.on_agent_event = [this](const event::AgentEvent& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
      };
    }
    // Only counts. The server keeps running after an accepted /stop, which the later cases of the
    // route table depend on.
    options.on_stop = [this] { ++stops; };
    server = std::make_unique<Server>(std::move(options));
    ctx = Context::WithCancel(Context::Background());
    thread = std::thread([this] { result = server->Start(ctx); });
    // Start blocks for as long as the server runs, so readiness is read from the port: 0 until
    // bound, polled up to 200 times at 10ms, about two seconds.
    for (int i = 0; i < 200 && server->BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    port = server->BoundPort();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // The cancel has to come before the join: it is what makes the blocked Start return. The join
    // then orders the thread's write of result before the read below.
    ctx.Cancel();
    if (thread.joinable()) thread.join();
    EXPECT_TRUE(result.ok()) << result.error().ToString();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  http::Response Do(const std::string& method, const std::string& path, const std::string& body = "",
                    http::Headers headers = {}) {
    // A transport failure is recorded and yields a default response, so the caller goes on to its
    // own comparisons instead of reading a value that is not there.
    http::Request req{.method = method, .url = Url(path), .headers = std::move(headers), .body = body};
    req.total_timeout = 5s;
    Result<http::Response> r = http::Client().Do(Context::Background(), req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : http::Response{};
  }
  // Name and timestamp are fixed so that a test can compare the streamed JSON character by
  // character.
  event::Event Event(const std::string& type, int n) {
    return event::Event{.type = type, .data = OrderedJson{{"n", n}}, .agent_name = "bot", .timestamp = 7};
  }

  std::unique_ptr<Server> server;
  Context ctx;
  std::thread thread;
  Status result = Ok();
  int port = 0;
  std::mutex mu;
  std::vector<event::AgentEvent> events;
  std::atomic<int> stops = 0;
};

// The cases share one server and run in order. Besides the answers, the sums at the end count: of
// all the posts to /event and /stop, one each may reach its callback.
TEST_F(AutopilotServerTest, RouteTable) {
  Start();
  struct Case {
    std::string method, path, body;
    http::Headers headers;
    int status;
    // An empty answer skips the body comparison. An empty allow is still compared, so it demands a
    // response with no Allow value, as for GET /stop.
    std::string answer;
    std::string allow;
  } cases[] = {
      {"POST", "/event", R"({"content":"  "})", {}, 400, "text is required\n", ""},
      {"POST", "/event", R"({"content":"a"}{"content":"b"})", {}, 400, "body must contain a single JSON object\n", ""},
      {"POST", "/event", "not json", {}, 400, "invalid JSON body\n", ""},
      {"POST", "/event", R"(["content"])", {}, 400, "invalid JSON body\n", ""},
      {"POST", "/event", std::string(1 << 20, ' ') + "{}", {}, 400, "invalid JSON body\n", ""},
      {"POST", "/event", R"({"content":"x"})", {{"Origin", "http://evil.example"}}, 403, "", ""},
      {"POST", "/event", R"({"content":" hi ","extra":1}  )" "\n", {}, 202, "{\"accepted\":true}\n", ""},
      {"GET", "/event", "", {}, 405, "method not allowed\n", "POST"},
      {"GET", "/stop", "", {}, 405, "method not allowed\n", ""},
      {"POST", "/stop", "", {{"Origin", "http://127.0.0.1:1"}}, 403, "", ""},
      {"POST", "/stop", "", {}, 202, "{\"accepted\":true}\n", ""},
      {"POST", "/events", "", {}, 405, "method not allowed\n", "GET"},
      {"GET", "/public/chat.css", "", {}, 200, "", ""},
      {"GET", "/nosuch.html", "", {}, 404, "", ""},
  };
  // The body of 1 << 20 blanks plus "{}" is 1048578 bytes of otherwise valid JSON, so it is the
  // length that earns its 400.
  for (const Case& c : cases) {
    http::Response r = Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.path;
    }
    EXPECT_EQ(r.Header("Allow"), c.allow) << c.method << " " << c.path;
  }
  // Only the accepted event was raised, trimmed, as typed on the page.
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].content, "hi");
  EXPECT_EQ(events[0].source, "");
  EXPECT_EQ(events[0].reply_hint, kPageReplyHint);
  EXPECT_TRUE(events[0].local);
  EXPECT_EQ(stops.load(), 1);  // the foreign-origin stop changed nothing

  // mu is still held here. That works because loading the page raises no event; a request that did
  // would block in the handler.
  http::Response page = Do("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  // Start passes an agent name of two blanks, and the title still ends in a name: a blank one is
  // replaced by a default.
  EXPECT_NE(page.body.find("<title>Autopilot Monitor Autopilot</title>"), std::string::npos);
}

TEST_F(AutopilotServerTest, WithoutAHandlerEventsAreRefused) {
  // The server starts without on_agent_event. A well-formed event must then be refused with 503
  // rather than accepted and lost.
  Start(false);
  http::Response r = Do("POST", "/event", R"({"content":"hi"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "agent event handler is not configured\n");
}

TEST_F(AutopilotServerTest, StreamsCarryOnlyEventsPublishedWhileOpen) {
  Start();
  server->Publish(Event("early", 0));
  testing::SseReader reader(Url("/events"));
  // The stream has to be open before the next publish; an event sent earlier would miss it, just
  // as "early" does.
  ASSERT_TRUE(reader.WaitFor(": connected\n\n"));
  server->Publish(Event("llm_start", 1));
  ASSERT_TRUE(reader.WaitFor(R"(data: {"type":"llm_start","data":{"n":1},"agent_name":"bot","timestamp":7})"
                             "\n\n"));
  // Checked after the later event has arrived, so a replay of the earlier one would have had its
  // chance to show up.
  EXPECT_EQ(reader.received().find("early"), std::string::npos);
}

TEST(EventStreams, OpenStreamsAreBoundedAndEndWithTheirReader) {
  http::EventStreams streams({.queue_capacity = 4, .max_streams = 1, .heartbeat = 100ms});
  testing::RunningServer s;
  // The handler holds a reference to streams, which is declared before the server and therefore
  // destroyed after it.
  s.server.Handle("/events", [&](const http::ServerRequest& req, http::ResponseWriter& w) { streams.Serve(req, w); });
  s.Start();
  std::string url = s.Url("/events");
  {
    testing::SseReader reader(url);
    ASSERT_TRUE(reader.WaitFor(": connected"));
    ASSERT_TRUE(reader.WaitFor(": heartbeat"));
    // A second stream is over the bound.
    http::Request second{.url = url};
    // A stream that was wrongly admitted would never finish its response. The timeout turns that
    // into a failed assertion instead of a hang.
    second.total_timeout = 2s;
    Result<http::Response> refused = http::Client().Do(Context::Background(), second);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 503);
  }
  // The reader went away at the end of the block, but the server notices that in its own time,
  // hence the polling.
  for (int i = 0; i < 200 && streams.open_streams() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(streams.open_streams(), 0u);  // the reader left
}

// Raw connections: a reader with a thread of its own would count here.
TEST(EventStreams, OpenStreamsHoldNoThread) {
  http::EventStreams streams({.max_streams = 64});
  testing::RunningServer s;
  s.server.Handle("/events", [&](const http::ServerRequest& req, http::ResponseWriter& w) { streams.Serve(req, w); });
  s.Start();
  // Collects input until the text appears, even if it is split over several reads. Five seconds of
  // silence, the end of the connection or an error give false. Bytes read past the text are lost
  // with the local buffer, so the next text to wait for must not have been sent yet.
  auto read_until = [](int fd, const std::string& text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  // Lets the server's own threads come up, so that they count in the baseline and not against the
  // streams.
  std::this_thread::sleep_for(50ms);
  size_t before = testing::ThreadsOfThisProcess();
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    ASSERT_TRUE(read_until(fd, ": connected")) << i;
    fds.push_back(fd);
  }
  EXPECT_EQ(streams.open_streams(), 40u);
  EXPECT_LT(testing::ThreadsOfThisProcess(), before + 5);  // a thread per stream would be 40
  // Published only after all 40 streams have confirmed, so each of them must receive it.
  streams.Publish([] { return "hello"; });
  for (int fd : fds) EXPECT_TRUE(read_until(fd, "data: hello\n\n"));
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 200 && streams.open_streams() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(streams.open_streams(), 0u);  // each end was noticed
}

TEST(EventStreams, AStalledStreamKeepsTheNewestAndPublishingNeverWaits) {
  http::EventStreams streams({.queue_capacity = 4});
  testing::RunningServer s;
  s.server.Handle("/events", [&](const http::ServerRequest& req, http::ResponseWriter& w) { streams.Serve(req, w); });
  s.Start();
  int port = s.port;

  // A browser that asks for the stream and then reads nothing for a while.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A small receive buffer makes the server's writes block sooner. It is set before connect
  // because the window is negotiated there.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  // Publishing before the stream is registered would reach nobody, and the queue would look
  // drained when it was never used.
  for (int i = 0; i < 200 && streams.open_streams() == 0; ++i) std::this_thread::sleep_for(10ms);

  // Fill the socket: a large payload each time the writer has taken the
  // last one, until one stays queued. The writer is then stuck on the full
  // socket, however busy the machine (a fixed pause was not enough there).
  std::string big(256 * 1024, 'b');
  bool stuck = false;
  for (int i = 0; i < 1000 && !stuck; ++i) {
    streams.Publish([&] { return big; });
    // Assumes the writer is stuck until the queue empties. A payload taken within about a second
    // (100 waits of 10ms) clears the flag and the next round sends another; one that stays queued
    // that long ends both loops.
    stuck = true;
    for (int wait = 0; wait < 100 && stuck; ++wait) {
      if (streams.queued() == 0)
        stuck = false;
      else
        std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(stuck);

  auto start = std::chrono::steady_clock::now();
  // 100 payloads of 256 KiB are 25 MiB with nobody reading. If Publish waited for the socket it
  // could not finish within the second allowed below. The ten short messages then push the big
  // ones out of the queue of four, leaving n6 to n9.
  for (int i = 0; i < 100; ++i) streams.Publish([&] { return big; });  // far more than the socket holds
  for (int i = 0; i < 10; ++i) streams.Publish([i] { return "n" + std::to_string(i); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(streams.queued(), 4u);  // the newest four

  std::string got;
  char buf[65536];
  // Starts reading at last. n9 was published last, so its arrival ends the loop; silence or a
  // closed connection ends it too, and the checks below then fail instead of the test hanging.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find("data: n9") != std::string::npos) break;
  }
  ::close(fd);
  EXPECT_NE(got.find("data: n9"), std::string::npos);
  EXPECT_NE(got.find("data: n6"), std::string::npos);
  EXPECT_EQ(got.find("data: n5"), std::string::npos);  // dropped as the oldest
  EXPECT_LT(got.size(), 100u * big.size());             // and so were most of the big ones
}

}  // namespace
}  // namespace tarnwick::platform::autopilot
