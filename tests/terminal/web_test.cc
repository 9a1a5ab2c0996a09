/*
 * Drives a web terminal end to end: the server runs on its own thread, WebSocket clients play
 * browser tabs, and a fake model gives scripted answers. The cookie a client connects with decides
 * which conversation it joins, so two clients with one cookie act as two tabs of one browser. An
 * answer goes into the fake's queue before the message that will use it is sent, and the test then
 * reads session events up to the one that ends the step. Some cases call the terminal directly and
 * need no server.
 */
#include "terminal/web.h"

#include <date/date.h>

#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "session/session_fixture.h"
#include "support/capture.h"
#include "support/ws_client.h"
#include "terminal/host.h"
#include "terminal/inbox.h"
#include "timer/zone.h"
#include "toolkits/time/time.h"
#include "txtbin/txtbin.h"

namespace tarnwick::terminal {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

class WebTerminalTest : public testing::SessionTest {
 protected:
  std::shared_ptr<WebTerminal> Make() {
    config::LLMConfig llm;
    llm.base_url = fake.base_url();
    llm.api_key = "k";
    llm.model = "m";
    TerminalOptions options{nullptr, std::make_shared<const config::LLMConfig>(llm), {"Be kind."}, cwd.Path("conf"),
                            "bot"};
    return WebTerminal::New(options, WebOptions{});
  }

  // Start runs on a second thread, which holds its own reference to the terminal. The port reads 0
  // until the server is bound, so it is polled for up to 200 x 10 ms, two seconds; if that runs
  // out, port is left at 0.
  void Serve(const std::shared_ptr<WebTerminal>& t) {
    ctx = Context::WithCancel(Context::Background());
    server = std::thread([this, t] { (void)t->Start(ctx); });
    for (int i = 0; i < 200 && t->server().BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    port = t->server().BoundPort();
  }

  // The cancel has to come first: it is what ends Start, and the join waits for Start. A test that
  // did not call Serve has no thread to join. A std::thread still joinable when destroyed would
  // end the process.
  void TearDown() override {
    ctx.Cancel();
    if (server.joinable()) server.join();
  }

  // The session event types a tab receives until one of type `until`.
  static std::vector<std::string> TypesUntil(WsClient& ws, const std::string& until) {
    std::vector<std::string> types;
    for (;;) {
      std::optional<std::string> raw = ws.Read();
      // When no further message can be read, the types gathered so far are returned, so the result
      // may lack `until`.
      if (!raw) break;
      // A message that is not JSON becomes a null value; its "event" then compares unequal and the
      // message is skipped.
      Json m = ParseJson(txtbin::Decode(*raw)->text).value_or(Json());
      if (m["event"] != "session_event") continue;
      types.push_back(m["data"]["type"]);
      if (types.back() == until) break;
    }
    return types;
  }

  Context ctx;
  std::thread server;
  int port = 0;
};

TEST_F(WebTerminalTest, ProcessMessageOnlyForANamedConversation) {
  auto t = Make();
  // Neither key names a browser's conversation. The call succeeds with an empty answer, and the
  // request count below shows that the model was not asked.
  for (std::string key : {"", "default"}) {
    Result<std::string> r = t->ProcessMessage(Context::Background(), "hello", {.session_key = key});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "");
  }
  EXPECT_EQ(fake.request_count(), 0u);
  fake.Enqueue({.text = "timer answer"});
  Result<std::string> r = t->ProcessMessage(Context::Background(), "tick", {.session_key = "browser-1"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "timer answer");
  EXPECT_EQ(t->sessions()->Get("browser-1")->terminal_type, "web");
}

TEST_F(WebTerminalTest, TabsOfOneBrowserSeeEachEventOnce) {
  auto t = Make();
  Serve(t);
  ASSERT_NE(port, 0);
  WsClient a, b;
  ASSERT_TRUE(a.Connect(port, "/ws", {{"Cookie", "mcp_session=c1AAAAAAAAAAAAAAAAAAAAAAAAA"}}));
  ASSERT_TRUE(b.Connect(port, "/ws", {{"Cookie", "mcp_session=c1AAAAAAAAAAAAAAAAAAAAAAAAA"}}));
  std::this_thread::sleep_for(100ms);  // both subscribed

  // The log line checked below needs verbose mode. The flag is global, so it is switched off again
  // once both tabs have seen the end of the turn.
  logger::VerboseMode = true;
  testing::CaptureStdout out;
  fake.Enqueue({.text = "hello both"});
  ASSERT_TRUE(a.Send(txtbin::Encode(R"({"type":"message","text":"hi"})")));
  std::vector<std::string> seen_a = TypesUntil(a, "done");
  std::vector<std::string> seen_b = TypesUntil(b, "done");
  logger::VerboseMode = false;
  std::string log = out.Finish();
  // The log tag holds the first eight characters of the cookie value, not the whole of it.
  EXPECT_NE(log.find("[web:c1AAAAAA] Received message: hi"), std::string::npos) << log;
  EXPECT_EQ(seen_a, seen_b);
  // Comparing the tabs is not enough: if each got the answer twice, the lists would still be
  // equal. Hence the count.
  EXPECT_EQ(std::count(seen_a.begin(), seen_a.end(), "llm_response"), 1) << Join(seen_a, ",");

  // A new chat from one tab is announced in both. ("done" comes just before
  // the turn lets go of the busy flag.)
  auto user = t->server().GetUserSession("c1AAAAAAAAAAAAAAAAAAAAAAAAA");
  for (int i = 0; i < 100 && user->IsBusy(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(b.Send(txtbin::Encode(R"({"type":"newchat"})")));
  // The list has exactly one element, so no late event of the first turn came between its "done"
  // and the announcement.
  EXPECT_EQ(TypesUntil(a, "new_chat"), std::vector<std::string>{"new_chat"});
  EXPECT_EQ(TypesUntil(b, "new_chat"), std::vector<std::string>{"new_chat"});
  // With one entry left in the history, the question and answer of the first turn cannot both
  // still be there.
  EXPECT_EQ(t->sessions()->Get(WebConversationKey("c1AAAAAAAAAAAAAAAAAAAAAAAAA"))->history.size(), 1u);
}

TEST_F(WebTerminalTest, AFailedTurnIsReportedToTheSendingTab) {
  auto t = Make();
  Serve(t);
  WsClient ws;
  ASSERT_TRUE(ws.Connect(port, "/ws", {{"Cookie", "mcp_session=c2AAAAAAAAAAAAAAAAAAAAAAAAA"}}));
  fake.Enqueue({.status = 400, .error = "bad request from the model"});
  ASSERT_TRUE(ws.Send(txtbin::Encode(R"({"type":"message","text":"hi"})")));
  bool reported = false;
  // Other events may come before the error, so up to 20 messages are looked at.
  for (int i = 0; i < 20 && !reported; ++i) {
    std::optional<std::string> raw = ws.Read();
    if (!raw) break;
    Json m = ParseJson(txtbin::Decode(*raw)->text).value_or(Json());
    // The type is tested first because get<std::string>() throws when the message field is absent,
    // as it may be in other events.
    reported = m["data"]["type"] == "error" &&
               m["data"]["data"]["message"].get<std::string>().find("bad request from the model") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

// The cookie is a credential: the conversation key is its digest, also for
// state written by older versions.
TEST_F(WebTerminalTest, ConversationKeysAreDigestsOfTheCookie) {
  std::string cookie = "c3AAAAAAAAAAAAAAAAAAAAAAAAA";
  // The state file has to exist before Make, since the test expects it converted by the time the
  // terminal is built, without any server running. The entry under the raw cookie moves to its
  // digest and keeps its value; "w-kept" stays as it is.
  home.Write(".tarnwick/sessions/bot.web.json", "{\"" + cookie + "\": \"20200101000000\", \"w-kept\": \"1\"}");
  auto t = Make();
  Json state = *ReadJsonFile(home.Path(".tarnwick/sessions/bot.web.json"));
  EXPECT_FALSE(state.contains(cookie)) << state.dump();
  EXPECT_EQ(state[WebConversationKey(cookie)], "20200101000000");
  EXPECT_EQ(state["w-kept"], "1");
  EXPECT_EQ(WebConversationKey(cookie).size(), 34u);
  EXPECT_EQ(WebConversationKey(cookie).find(cookie), std::string::npos);
}

// A timer set from a browser fires into that browser's conversation: the
// model sets it with add_timer, and when it is due the web terminal runs the
// reminder in the same conversation, which the tab sees.
TEST_F(WebTerminalTest, TimerFiresIntoTheBrowserConversationThatSetIt) {
  struct Clock : timer::Clock {
    timer::SysTime Now() override {
      std::lock_guard lock(mu);
      return now;
    }
    // The deadline is ignored: the wait ends on a notification, so moving the clock has no effect
    // until the scheduler is poked.
    void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, timer::SysTime) override {
      cv.wait(lock);
    }
    // Guards `now`, which the test moves while the scheduler's thread may be reading it.
    std::mutex mu;
    timer::SysTime now = date::sys_days{date::year{2026} / 12 / 15} + 8h;
  } clock;
  // Declared ahead of the toolkit because the two need each other: the terminal is built with the
  // toolkit, and the deliver callback needs the terminal. The callback captures `t` by reference
  // and looks at it when a timer fires, by which time it has been set.
  std::shared_ptr<WebTerminal> t;
  terminal::Inbox inbox;
  auto time =
      std::move(toolkits::TimeToolkit::New(
                    {"-with-timer"},
                    {.file = cwd.Path("timers.json"),
                     .deliver =
                         [&](const Context& ctx, const timer::Timer& tm) {
                           toolkits::DeliverTimer(
                               ctx, tm, HostOver([&] { return std::vector<std::shared_ptr<Terminal>>{t}; }, inbox));
                         },
                     .clock = &clock,
                     .zone = timer::FindZone("UTC").value()})
                    .value());
  // Taken before the toolkit is moved into the terminal, which keeps it alive from then on.
  timer::TimerService* service = time->service();
  config::LLMConfig llm;
  llm.base_url = fake.base_url();
  llm.api_key = "k";
  llm.model = "m";
  t = WebTerminal::New({std::shared_ptr<toolkit::Toolkit>(std::move(time)),
                        std::make_shared<const config::LLMConfig>(llm),
                        {"Be kind."},
                        cwd.Path("conf"),
                        "bot"},
                       WebOptions{});
  Serve(t);
  WsClient ws;
  std::string cookie = "c4AAAAAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(ws.Connect(port, "/ws", {{"Cookie", "mcp_session=" + cookie}}));
  std::this_thread::sleep_for(100ms);

  // Five minutes after the clock's 08:00, read in the UTC zone given to the toolkit.
  Json add = {{"timerType", "once"}, {"timerValue", "2026-12-15 08:05:00"}, {"message", "Time to stretch"}};
  // One turn uses both answers: the first asks for the tool, the second follows the tool's result.
  fake.Enqueue({.tool_calls = {{"c1", "add_timer", add.dump()}}});
  fake.Enqueue({.text = "Timer set."});
  ASSERT_TRUE(ws.Send(txtbin::Encode(R"({"type":"message","text":"remind me in five minutes"})")));
  TypesUntil(ws, "done");
  Json stored = *ReadJsonFile(cwd.Path("timers.json"));
  EXPECT_EQ(stored["timers"][0]["terminalType"], "web");
  EXPECT_EQ(stored["timers"][0]["sessionKey"], WebConversationKey(cookie));

  fake.Enqueue({.text = "Stand up and stretch!"});
  {
    // The lock is released before Poke, so that the woken scheduler can read the clock.
    std::lock_guard lock(clock.mu);
    clock.now += 5min;
  }
  service->scheduler().Poke();
  std::vector<std::string> seen = TypesUntil(ws, "done");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "llm_response"), seen.end()) << Join(seen, ",");
  std::vector<nlohmann::json> requests = fake.requests();
  // Two requests came from the turn that set the timer and one from the reminder, whose prompt is
  // the last message of the third.
  ASSERT_EQ(requests.size(), 3u);
  std::string prompt = requests[2]["messages"].back()["content"];
  EXPECT_NE(prompt.find("**Task details**: Time to stretch"), std::string::npos) << prompt;
  // The same conversation: the first exchange is in its history.
  EXPECT_NE(requests[2].dump().find("remind me in five minutes"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::terminal
