// The web and console messaging toolkits: browser messages and console lines
// become agent events; the tools show the model's messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "base/json.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "support/capture.h"
#include "support/scoped.h"
#include "support/tool_answer.h"
#include "support/ws_client.h"
#include "toolkit/args.h"
#include "toolkits/console/console.h"
#include "toolkits/web/web.h"
#include "txtbin/txtbin.h"

namespace tarnwick::toolkits {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

// Collects the agent events a toolkit raises.
struct Events {
  // Guards seen, which the receiver fills from its own thread in the web tests.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<event::AgentEvent> seen;
  // The handler keeps a pointer to this object, so the receiver must have stopped raising events
  // before the object goes away.
  event::AgentEventHandler Handler() {
    return [this](const event::AgentEvent& e) {
      std::lock_guard lock(mu);
      seen.push_back(e);
      cv.notify_all();
    };
  }
  // Counts events since the start, not new ones: after WaitFor(2), the next single event needs
  // WaitFor(3). Gives up with false after 5 seconds. Tests read seen without the lock afterwards,
  // so they send nothing more until they have looked at it.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return seen.size() >= n; });
  }
};

using testing::TextOrError;

// Runs the web receiver on a second thread while the test plays both the browser, through
// WsClient, and the model, through Call.
class WebToolkitTest : public ::testing::Test {
 protected:
  // The access token lives in the data directory: a temporary home here.
  WebToolkitTest() { env.Set("HOME", home.path()); }
  void Start(std::vector<std::string> args = {}) {
    auto c = WebToolkit::New(args, "bot", "");
    ASSERT_TRUE(c.ok()) << c.error().ToString();
    web = std::move(*c);
    // Must come before StartReceiver, which fails when no handler is set.
    web->SetAgentEventHandler(events.Handler());
    ctx = Context::WithCancel(Context::Background());
    serving = std::thread([this] { (void)web->StartReceiver(ctx); });
    // Port 0 means the server isn't listening yet. Waits at most 500 times 10 ms, about 5 seconds,
    // since a tab can't connect before the port is known.
    for (int i = 0; i < 500 && web->server().BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  // The receiver serves until its context is cancelled, so the cancel has to come before the join.
  // The joinable check covers a Start that stopped at its assertion and left no thread.
  void TearDown() override {
    ctx.Cancel();
    if (serving.joinable()) serving.join();
  }
  // Opens a browser tab: the cookie says which session it belongs to, the bearer token lets it in.
  // Two tabs with the same cookie would present the same session.
  WsClient Tab(const std::string& cookie) {
    WsClient ws;
    EXPECT_TRUE(ws.Connect(
        web->server().BoundPort(), "/ws",
        {{"Cookie", "mcp_session=" + cookie}, {"Authorization", "Bearer " + config::AccessToken().value_or("")}}));
    return ws;
  }
  // Returns void because ASSERT_TRUE can only be used in such functions. Messages travel as JSON
  // wrapped by txtbin, and Shown unwraps them the same way.
  static void Send(WsClient& ws, const std::string& type, const std::string& text = "") {
    ASSERT_TRUE(ws.Send(txtbin::Encode(Json{{"type", type}, {"text", text}}.dump())));
  }
  // The session event types and texts a tab receives until "done".
  static std::vector<std::string> Shown(WsClient& ws) {
    std::vector<std::string> out;
    // Ends at "done", or when a read yields nothing within 2 seconds, so a missing "done" gives a
    // shorter list instead of a hang.
    while (std::optional<std::string> raw = ws.Read(2s)) {
      Json m = ParseJson(txtbin::Decode(*raw)->text).value_or(Json());
      std::string type = StringField(ObjectField(m, "data"), "type");
      out.push_back(type);
      // The text follows its type in the list, so one message reads llm_start, llm_response, the
      // text, done.
      if (type == "llm_response") out.push_back(StringField(ObjectField(ObjectField(m, "data"), "data"), "text"));
      if (type == "done") break;
    }
    return out;
  }
  Result<mcp::CallToolResult> Call(const std::string& tool, const Json& args) {
    return web->CallTool(Context::Background(), tool, args);
  }

  testing::TempDir home;
  testing::ScopedEnv env;
  std::unique_ptr<WebToolkit> web;
  Events events;
  Context ctx;
  std::thread serving;
};

const std::string kCookie = "aliceAAAAAAAAAAAAAAAAAAAAAA";
// Computed from kCookie, so it must stay below it: globals in one file are initialized in the
// order they are written.
const std::string kPublicId = platform::webchat::CookieDigest(kCookie);

TEST_F(WebToolkitTest, BrowserMessagesBecomeEventsAndToolsAnswerInTheTabs) {
  Start();
  // No browser has connected yet, so both tools answer with a reason instead of reporting success.
  EXPECT_EQ(TextOrError(Call("broadcast_message", {{"content", "hi"}})), "no active web sessions to broadcast to");
  EXPECT_EQ(TextOrError(Call("send_message", {{"session_id", "nobody"}, {"content", "hi"}})),
            "no active web session for session_id: nobody");
  {
    // Without the access token no browser gets in.
    WsClient stranger;
    EXPECT_FALSE(stranger.Connect(web->server().BoundPort(), "/ws", {{"Cookie", "mcp_session=" + kCookie}}));
    EXPECT_EQ(stranger.status(), 401);
    WsClient tab = Tab(kCookie);
    // Both messages go out before any reply, and both must reach the agent in order.
    Send(tab, "message", "hello agent");
    Send(tab, "message", "and again");  // never told to wait
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(events.seen[0].reply_hint, "Web Message, please via Web tools");
    EXPECT_EQ(events.seen[0].content, "hello agent");
    // The model knows the browser by a digest: the cookie is a credential.
    EXPECT_EQ(events.seen[0].payload, Json({{"session_id", kPublicId}}));
    EXPECT_EQ(events.seen[1].content, "and again");
    // The stop button's message type turns into the text "/stop" with a hint of its own; the empty
    // text sent along is not used.
    Send(tab, "stop");
    ASSERT_TRUE(events.WaitFor(3));
    EXPECT_EQ(events.seen[2].content, "/stop");
    EXPECT_EQ(events.seen[2].reply_hint, "Stop command");

    // Tools accept the digest only. The raw cookie is treated like any unknown session id.
    EXPECT_EQ(TextOrError(Call("send_message", {{"session_id", kCookie}, {"content", "x"}})),
              "no active web session for session_id: " + kCookie);
    Result<mcp::CallToolResult> sent =
        Call("send_message", {{"session_id", kPublicId}, {"content", "**hello** human"}});
    EXPECT_EQ(TextOrError(sent), "message sent");
    // A single tool message is shown as a whole model turn, from llm_start to done.
    EXPECT_EQ(Shown(tab), (std::vector<std::string>{"llm_start", "llm_response", "**hello** human", "done"}));
    EXPECT_EQ(TextOrError(Call("broadcast_message", {{"content", "all"}})), "message broadcast to 1 session(s)");
    EXPECT_EQ(Shown(tab), (std::vector<std::string>{"llm_start", "llm_response", "all", "done"}));
  }
  // The tab is closed: nobody would see a message sent to it.
  Result<mcp::CallToolResult> unseen = Error("not called");
  // The server notices the closed tab a little later, and until then a send may still succeed.
  // Retries for up to 100 times 20 ms, about 2 seconds, until the tool answers with an error.
  for (int i = 0; i < 100; ++i) {
    unseen = Call("send_message", {{"session_id", kPublicId}, {"content", "anyone?"}});
    if (unseen.ok() && unseen->is_error) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(TextOrError(unseen), "no open browser tab for session_id: " + kPublicId);
  // The session outlives its tab, and broadcast counts sessions, not open tabs, so it still
  // reports 1.
  EXPECT_EQ(TextOrError(Call("broadcast_message", {{"content", "all"}})), "message broadcast to 1 session(s)");
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  } cases[] = {
      {"send_message", {{"session_id", kCookie}}, "\"session_id\" and \"content\" are required"},
      {"send_message", {{"session_id", 1}, {"content", "x"}}, "\"session_id\" and \"content\" are required"},
      {"broadcast_message", {{"content", ""}}, "\"content\" is required"},
      {"open_tab", Json::object(), "unknown web tool: open_tab"},
  };
  // A missing field, a session id that is a number and an empty text are all treated as not given.
  for (const Case& c : cases) EXPECT_EQ(TextOrError(Call(c.tool, c.args)), c.text);
}

TEST_F(WebToolkitTest, BrowsersLongGoneAreForgotten) {
  // A short idle limit, so that the session expires within the 2 seconds the loop below waits.
  Start({"-session-idle", "100ms"});
  {
    WsClient tab = Tab(kCookie);
    Send(tab, "message", "hi");
    // Makes sure the server has taken the message, so that the null session below means forgotten
    // and not never created.
    ASSERT_TRUE(events.WaitFor(1));
  }
  // Without any tool call, the timer forgets it.
  for (int i = 0; i < 100 && web->server().GetUserSession(kCookie) != nullptr; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(web->server().GetUserSession(kCookie), nullptr);
  EXPECT_EQ(TextOrError(Call("broadcast_message", {{"content", "x"}})), "no active web sessions to broadcast to");
}

TEST(WebToolkitOptionsTest, WithoutTheReceiverNoServerRuns) {
  auto web = WebToolkit::New({"-with-receiver=false"}, "bot", "");
  ASSERT_TRUE(web.ok());
  EXPECT_FALSE((*web)->HasReceiver());
  // Succeeds although no handler is set: with the receiver switched off there is nothing to start,
  // and the port stays 0.
  EXPECT_TRUE((*web)->StartReceiver(Context::Background()).ok());
  EXPECT_EQ((*web)->server().BoundPort(), 0);
  auto bad = WebToolkit::New({"-port", "x"}, "bot", "");
  ASSERT_FALSE(bad.ok());
  // Only the start is compared, as the rest of the text comes from the argument parser.
  EXPECT_TRUE(bad.error().ToString().starts_with("web client: failed to parse args: ")) << bad.error().ToString();
  auto no_handler = WebToolkit::New({}, "bot", "");
  // A missing handler is no error for New, since it is set afterwards; StartReceiver is where it
  // is noticed.
  EXPECT_EQ(no_handler.value()->StartReceiver(Context::Background()).error().ToString(),
            "web receiver: agent event handler is not configured");
}

TEST(ConsoleToolkitTest, LinesBecomeEventsAndSendMessagePrints) {
  // The console prints into the write end, and the test reads back from the other end what an
  // operator would see.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Each element is the outcome of one read: a line, an empty line, a failure, another line, and
  // an empty optional for the end of input.
  std::deque<Result<std::optional<std::string>>> input;
  input.push_back(std::optional<std::string>("first line"));
  input.push_back(std::optional<std::string>(""));
  input.push_back(Error("line too long", ErrorCode::kInvalidArgument));
  input.push_back(std::optional<std::string>("after the long one"));
  input.push_back(std::optional<std::string>());  // end of input
  // Stands in for stdin. The receiver must stop at the empty optional, because a further call
  // would find the deque empty.
  auto console = ConsoleToolkit::New({}, pipe_fds[1], [&](const Context&, size_t max_bytes) {
    EXPECT_EQ(max_bytes, 1u << 20);
    Result<std::optional<std::string>> next = input.front();
    input.pop_front();
    return next;
  });
  ASSERT_TRUE(console.ok());
  ASSERT_TRUE((*console)->HasReceiver());
  // Fails before reading anything, so the whole scripted input is left for the second start.
  EXPECT_EQ((*console)->StartReceiver(Context::Background()).error().ToString(),
            "console receiver: agent event handler is not configured");
  Events events;
  (*console)->SetAgentEventHandler(events.Handler());
  // Runs on this thread and returns at the end of input, so no WaitFor is needed before looking at
  // the events.
  EXPECT_TRUE((*console)->StartReceiver(Context::Background()).ok());
  // The empty line raises no event, and the line that was too long is skipped without ending the
  // loop: two events remain.
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[0].content, "first line");
  EXPECT_EQ(events.seen[0].reply_hint, "User input from console stdin, you MUST reply via Console tool");
  EXPECT_EQ(events.seen[1].content, "after the long one");

  EXPECT_EQ(TextOrError((*console)->CallTool(Context::Background(), "send_message", {{"content", "to the operator"}})),
            "message sent");
  EXPECT_EQ(TextOrError((*console)->CallTool(Context::Background(), "send_message", {{"content", ""}})),
            "\"content\" is required");
  EXPECT_EQ(TextOrError((*console)->CallTool(Context::Background(), "beep", Json::object())), "unknown console tool: beep");
  ::close(pipe_fds[1]);
  char buffer[64] = {0};
  // The write end is closed by now, so the read can't block even if nothing was printed. The exact
  // match also shows that the two refused calls printed nothing.
  EXPECT_EQ(std::string(buffer, ::read(pipe_fds[0], buffer, sizeof buffer)), "to the operator\n");
  ::close(pipe_fds[0]);

  auto quiet = ConsoleToolkit::New({"-with-receiver=false"}, pipe_fds[1], [](const Context&, size_t) {
    return Result<std::optional<std::string>>(std::optional<std::string>());
  });
  EXPECT_FALSE((*quiet)->HasReceiver());
}

TEST(ConsoleToolkitTest, InTheStdioServerModesItLeavesTheProtocolStreamsAlone) {
  // The flag is global to the process. It is put back before the first assertion, so a failure
  // here can't leave it set for later tests.
  bool silent = logger::SilentMode;
  logger::SilentMode = true;
  auto console = ConsoleToolkit::New({});
  logger::SilentMode = silent;
  ASSERT_TRUE(console.ok());
  // In these modes stdin carries the protocol, so the console must not read lines from it.
  EXPECT_FALSE((*console)->HasReceiver());
  testing::CaptureStdout out(1), err(2);
  EXPECT_EQ(TextOrError((*console)->CallTool(Context::Background(), "send_message", {{"content", "note"}})), "message sent");
  // The message goes to stderr, since extra text on stdout would mix with the protocol.
  EXPECT_EQ(err.Finish(), "note\n");
  EXPECT_EQ(out.Finish(), "");
}

}  // namespace
}  // namespace tarnwick::toolkits
