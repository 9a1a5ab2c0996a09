#include "platform/webchat/manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/ids.h"
#include "base/json.h"
#include "http/client.h"
#include "support/threads.h"
#include "support/ws_client.h"
#include "txtbin/txtbin.h"

namespace tarnwick::platform::webchat {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

// A Manager on a free port with a handler that records what it is asked.
class ManagerTest : public ::testing::Test {
 protected:
  void Start(ManagerOptions options) {
    manager = std::make_unique<Manager>(std::move(options));
    ConnectionHandler h;
    h.GetOrCreate = [this](const std::string& id) {
      Record("get " + id);
      auto user = manager->GetUserSession(id);
      return user ? user : manager->Spawn(id);
    };
    h.IsBusy = [](UserSession& u) { return u.IsBusy(); };
    h.OnNewChat = [this](const Context&, UserSession& u) { Record("newchat " + u.ID()); };
    h.OnStop = [this](const Context&, UserSession& u) { Record("stop " + u.ID()); };
    h.OnText = [this](const Context& turn, Connection&, const std::string& id, UserSession& u,
                      const std::string& text) {
      Record("text " + id + " " + text);
      if (turns_run_until_cancelled) {
        turn.Wait();
        std::this_thread::sleep_for(200ms);  // the turn's end (saving its conversation) takes a moment
        Record("ended " + text);
        return;
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      release = false;
      u.SetBusy(false);
    };
    ctx = Context::WithCancel(Context::Background());
    thread = std::thread([this, h] { result = manager->Start(ctx, h); });
    for (int i = 0; i < 200 && manager->BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    port = manager->BoundPort();
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    Release();
    ctx.Cancel();
    if (thread.joinable()) thread.join();
    EXPECT_TRUE(result.ok()) << result.error().ToString();
  }

  bool turns_run_until_cancelled = false;

  void Record(const std::string& call) {
    std::lock_guard lock(mu);
    calls.push_back(call);
    cv.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return calls.size() >= n; });
  }
  // A tab is asked for its session before it joins the session's outbox: a
  // broadcast in between does not reach it.
  static bool WaitTabs(UserSession& user, size_t n) {
    for (int i = 0; i < 500 && user.outbox()->Readers() < n; ++i) std::this_thread::sleep_for(10ms);
    return user.outbox()->Readers() >= n;
  }
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }

  http::Response Get(const std::string& path, http::Headers headers = {}) {
    http::Request req{.url = "http://127.0.0.1:" + std::to_string(port) + path, .headers = std::move(headers)};
    req.follow_redirects = false;
    Result<http::Response> r = client.Do(Context::Background(), req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : http::Response{};
  }

  WsClient Connect(const std::string& cookie, const std::string& path = "/ws") {
    WsClient ws;
    EXPECT_TRUE(ws.Connect(port, path, {{"Cookie", cookie.empty() ? "" : "mcp_session=" + cookie}}));
    return ws;
  }

  static void SendMessage(WsClient& ws, const std::string& type, const std::string& text = "") {
    Json m = {{"type", type}};
    if (!text.empty()) m["text"] = text;
    ASSERT_TRUE(ws.Send(txtbin::Encode(m.dump())));
  }

  static Json ReadJson(WsClient& ws) {
    std::optional<std::string> raw = ws.Read();
    if (!raw) return Json();
    Result<txtbin::Decoded> d = txtbin::Decode(*raw);
    return d.ok() ? ParseJson(d->text).value_or(Json()) : Json();
  }

  std::unique_ptr<Manager> manager;
  Context ctx;
  std::thread thread;
  Status result = Ok();
  int port = 0;
  http::Client client;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool release = false;
};

TEST_F(ManagerTest, ServesThePageAndAssetsUnderTheBaseURL) {
  Start({.base_url = "/chat", .agent_name = "  ", .locale_name = "my_helper-bot"});
  http::Response page = Get("/chat/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_NE(page.body.find("<title>MCP Agent Web</title>"), std::string::npos);
  EXPECT_NE(page.body.find(">My Helper Bot</div>"), std::string::npos);
  EXPECT_NE(page.body.find(R"(href="/chat/public/chat.css")"), std::string::npos);
  EXPECT_EQ(Get("/chat/index.html").body, page.body);

  struct Case {
    std::string path;
    int status;
  } cases[] = {{"/chat/public/chat.css", 200},
               {"/chat/public/txtbin/txtbin.js", 200},
               {"/chat/public/lib/katex/katex.min.js", 200},
               {"/chat/public/nosuch.js", 404},
               {"/chat/public/../webchat/index.html", 404},
               {"/public/chat.css", 404},
               {"/", 404},
               {"/chat/nosuch", 404},
               {"/chat", 301}};
  for (const Case& c : cases) EXPECT_EQ(Get(c.path).status, c.status) << c.path;

  http::Response css = Get("/chat/public/chat.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Get("/chat/public/chat.css", {{"If-None-Match", css.Header("ETag")}}).status, 304);
  http::Response part = Get("/chat/public/chat.css", {{"Range", "bytes=3-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, Get("/chat/public/chat.css").body.substr(3, 7));
  EXPECT_EQ(Get("/chat/public/chat.css", {{"Range", "bytes=99999999-"}}).status, 416);

  // DNS rebinding: a foreign name for our loopback address is refused.
  EXPECT_EQ(Get("/chat/", {{"Host", "attacker.example"}}).status, 403);
  WsClient foreign;
  EXPECT_FALSE(foreign.Connect(port, "/chat/ws", {{"Origin", "http://attacker.example"}}));
  EXPECT_EQ(foreign.status(), 403);
  WsClient ws = Connect("kAAAAAAAAAAAAAAAAAAAAAAAAAA", "/chat/ws");
  EXPECT_EQ(ws.status(), 101);
}

TEST_F(ManagerTest, OneTurnAtATimeAndMalformedMessagesAreSkipped) {
  Start({});
  WsClient ws = Connect("user1AAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(WaitCalls(1));
  EXPECT_EQ(Calls()[0], "get user1AAAAAAAAAAAAAAAAAAAAAA");

  // A burst: the first starts a turn, the rest are told to wait.
  for (int i = 0; i < 5; ++i) SendMessage(ws, "message", "m" + std::to_string(i));
  for (int i = 0; i < 4; ++i) {
    Json reply = ReadJson(ws);
    EXPECT_EQ(reply["event"], "session_event");
    EXPECT_EQ(reply["data"]["type"], "error");
    EXPECT_EQ(reply["data"]["data"]["message"], "Session is busy, please wait");
  }
  SendMessage(ws, "newchat");  // ignored while busy
  SendMessage(ws, "stop");
  ASSERT_TRUE(WaitCalls(3));
  // The turn runs on a thread of its own, so it may record after the stop.
  std::vector<std::string> calls = Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"get user1AAAAAAAAAAAAAAAAAAAAAA", "stop user1AAAAAAAAAAAAAAAAAAAAAA",
                                             "text user1AAAAAAAAAAAAAAAAAAAAAA m0"}));
  Release();
  std::shared_ptr<UserSession> user = manager->GetUserSession("user1AAAAAAAAAAAAAAAAAAAAAA");
  for (int i = 0; i < 500 && user->IsBusy(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(user->IsBusy());

  // Nothing of this reaches the handler, and the connection stays.
  ASSERT_TRUE(ws.Send(std::string("\x07junk", 5)));
  ASSERT_TRUE(ws.Send("not json"));
  // Fields of the wrong type are skipped like unknown ones, never a crash.
  for (const char* odd : {R"({"type":1})", R"({"type":"message","text":5})", R"({"type":null,"text":[]})", "[1]"}) {
    ASSERT_TRUE(ws.Send(odd));
  }
  SendMessage(ws, "message");
  SendMessage(ws, "dance", "x");
  ASSERT_TRUE(ws.Send(R"({"type":"message","text":"fragmented"})", true, 7));
  ASSERT_TRUE(WaitCalls(4));
  EXPECT_EQ(Calls().back(), "text user1AAAAAAAAAAAAAAAAAAAAAA fragmented");
  EXPECT_FALSE(ws.Read(200ms).has_value());
}

// A stopping server cancels the turns its browsers started and waits for their end.
TEST_F(ManagerTest, ShutdownCancelsTurnsAndWaitsForThem) {
  turns_run_until_cancelled = true;
  Start({});
  WsClient ws = Connect("stopperAAAAAAAAAAAAAAAAAAAA");
  SendMessage(ws, "message", "long task");
  ASSERT_TRUE(WaitCalls(2));
  ctx.Cancel();
  thread.join();
  EXPECT_EQ(Calls().back(), "ended long task");
}

TEST_F(ManagerTest, OversizedMessagesCloseTheConnection) {
  Start({});
  WsClient ws = Connect("uAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(ws.SendHeaderOnly(2u << 20));
  EXPECT_FALSE(ws.Read().has_value());
  EXPECT_EQ(ws.close_code(), 1009);
}

TEST_F(ManagerTest, BroadcastsReachEveryTabAndAStalledTabBlocksNobody) {
  // A small backlog and receive buffer: the stalled tab overflows them with
  // less data, which matters in the sanitizers' slow build.
  Start({.max_backlog_bytes = 1 << 20});
  WsClient reader = Connect("sharedAAAAAAAAAAAAAAAAAAAAA");
  WsClient stalled = Connect("sharedAAAAAAAAAAAAAAAAAAAAA");  // never read until the end
  int receive_buffer = 64 << 10;
  ASSERT_EQ(setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
  ASSERT_TRUE(WaitCalls(2));
  std::shared_ptr<UserSession> user = manager->GetUserSession("sharedAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(user);
  ASSERT_TRUE(WaitTabs(*user, 2));

  // Enough data that the unread tab overflows its socket buffers (the
  // server's send buffer grows to 4 MB) and its backlog; the live tab keeps
  // up, as a browser does.
  constexpr int kEvents = 600;
  std::string padding(16 * 1024, 'p');
  std::atomic<int> received = 0;
  std::atomic<bool> reader_gone = false;
  bool in_order = true;
  std::thread consume([&] {
    for (int i = 0; i < kEvents; ++i) {
      Json m = ReadJson(reader);
      if (m.is_null()) break;  // the test fails below; the sender must not wait for it
      in_order = in_order && m["data"]["data"]["n"] == i;
      ++received;
    }
    reader_gone = true;
  });
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < kEvents; ++i) {
    // The live tab stays well within its 1 MB backlog (64 of these events),
    // as a browser that keeps up does, also on a slow sanitized build.
    while (i - received.load() > 32 && !reader_gone.load()) {
      std::this_thread::sleep_for(1ms);
    }
    event::Event e{.type = "llm_chunk", .data = {{"n", i}, {"text", padding}}, .agent_name = "secret-agent"};
    auto start = std::chrono::steady_clock::now();
    user->Broadcast(e);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  consume.join();
  // Waiting on the stalled tab would take its whole write deadline (10 s);
  // anything well under that is scheduling on a busy machine.
  EXPECT_LT(slowest, 4s) << "a stalled tab held up the broadcast";
  EXPECT_EQ(received.load(), kEvents);
  EXPECT_TRUE(in_order);

  // The stalled tab fell too far behind and was disconnected.
  int got = 0;
  while (stalled.Read(5s)) ++got;
  EXPECT_GT(got, 0);
  EXPECT_LT(got, kEvents);
}

// Open tabs are served on the server's loop: forty of them add no thread,
// and a broadcast still reaches every one.
TEST_F(ManagerTest, OpenTabsHoldNoThread) {
  Start({});
  WsClient first = Connect("tabsAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(WaitCalls(1));
  size_t before = testing::ThreadsOfThisProcess();
  constexpr int kTabs = 40;
  std::vector<WsClient> tabs;
  for (int i = 0; i < kTabs; ++i) tabs.push_back(Connect("tabsAAAAAAAAAAAAAAAAAAAAAAA"));
  ASSERT_TRUE(WaitCalls(1 + kTabs));
  std::this_thread::sleep_for(200ms);  // a thread started per tab would be running by now
  EXPECT_LT(testing::ThreadsOfThisProcess(), before + 5);

  std::shared_ptr<UserSession> user = manager->GetUserSession("tabsAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(user);
  ASSERT_TRUE(WaitTabs(*user, 1 + kTabs));
  user->Broadcast(event::Event{.type = "llm_chunk", .data = {{"text", "to all"}}});
  for (WsClient& tab : tabs) EXPECT_EQ(ReadJson(tab)["data"]["data"]["text"], "to all");
  EXPECT_EQ(ReadJson(first)["data"]["data"]["text"], "to all");
}

TEST(SessionEventMessage, CarriesTypeAndDataOnly) {
  event::Event e{.type = "tool_call",
                 .data = OrderedJson{{"name", "read"}, {"arguments", "{}"}},
                 .agent_name = "a",
                 .terminal_type = "web",
                 .session_key = "k",
                 .timestamp = 5};
  EXPECT_EQ(*SessionEventMessage(e),
            R"({"event":"session_event","data":{"type":"tool_call","data":{"name":"read","arguments":"{}"}}})");
  EXPECT_EQ(http::CookieValue("a=1; mcp_session=xyz; b=2", "mcp_session"), "xyz");
  EXPECT_EQ(http::CookieValue("mcp_session=", "mcp_session"), "");
  EXPECT_EQ(http::CookieValue("other=1", "mcp_session"), "");
  // Only cookies of the form we issue name a user session; others get a new one.
  EXPECT_TRUE(IsIssuedCookie(NewKsuid()));
  EXPECT_FALSE(IsIssuedCookie("xyz"));
  EXPECT_FALSE(IsIssuedCookie("../../../../aaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(IsIssuedCookie(std::string(26, 'a') + "\n"));
}

}  // namespace
}  // namespace tarnwick::platform::webchat
