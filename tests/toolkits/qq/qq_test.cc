/*
 * Drives the QQ toolkit against a fake server that plays the token, message and gateway endpoints.
 * The first test builds a toolkit from flags and environment, then checks the tool schemas, both
 * kinds of send and the error texts. The second runs the receiver on its own thread, pushes
 * gateway events through the fake and collects what reaches the agent event handler. That handler
 * has to be set before the receiver is started, and cancelling the context is what lets the thread
 * be joined.
 */
#include "toolkits/qq/qq.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_qq.h"
#include "support/scoped.h"
#include "support/tool_answer.h"
#include "terminal/host.h"
#include "terminal/qq.h"
#include "toolkit/args.h"

namespace tarnwick::toolkits {
namespace {

using namespace std::chrono_literals;
using testing::FakeQQ;

using testing::TextOrError;

TEST(QQToolkitTest, SettingsToolsAndSending) {
  FakeQQ fake;
  testing::ScopedEnv env;
  // Clearing both variables keeps credentials in the developer's own environment from letting the
  // first New succeed. The toolkit built later gets no --base-url, so this variable is also what
  // points it at the fake.
  env.Set("QQ_APP_ID", std::nullopt).Set("QQ_APP_SECRET", std::nullopt).Set("QQ_BASE_URL", fake.base_url());
  Result<std::unique_ptr<QQToolkit>> missing = QQToolkit::New({}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ToString(),
            "qq client: app-id and app-secret are required (--app-id/--app-secret or QQ_APP_ID/QQ_APP_SECRET env)");
  EXPECT_FALSE(QQToolkit::New({"--nope"}, {}).ok());

  auto c = std::move(QQToolkit::New({"--app-id", "app1", "--user-open-id", "boss", "--token-url", fake.token_url()},
                                    {{"QQ_APP_SECRET", "s3cret"}})
                         .value());
  EXPECT_FALSE(c->HasReceiver());
  std::vector<mcp::Tool> tools = c->GetTools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "send_c2c_message");
  // The flag's default shows up in the description, yet open_id stays in the required list checked
  // below.
  EXPECT_EQ(tools[0].input_schema["properties"]["open_id"]["description"],
            "Recipient's openid.Default recipient's openid: boss");
  EXPECT_EQ(tools[0].input_schema["required"], Json::array({"open_id", "content"}));
  EXPECT_EQ(tools[1].name, "send_group_message");

  EXPECT_EQ(TextOrError(c->CallTool(Context::Background(), "send_c2c_message", {{"open_id", "u1"}, {"content", "**hi**"}})),
            "message sent");
  EXPECT_EQ(TextOrError(c->CallTool(Context::Background(), "send_group_message",
                             {{"group_openid", "g1"}, {"content", "hey"}, {"msg_id", "m9"}})),
            "message sent");
  ASSERT_EQ(fake.sent().size(), 2u);
  EXPECT_EQ(fake.sent()[0].body["msg_type"], 2);
  EXPECT_EQ(fake.sent()[1].path, "/v2/groups/g1/messages");
  EXPECT_EQ(fake.sent()[1].body["msg_id"], "m9");
  EXPECT_EQ(fake.sent()[1].body["msg_type"], 0);
  // Two sends but one token request: the token from the first send is reused for the second.
  EXPECT_EQ(fake.token_bodies().size(), 1u);

  // A content of the wrong type, the number 5, gets the same answer as an absent one.
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  } cases[] = {
      {"send_c2c_message", {{"content", "x"}}, "\"open_id\" and \"content\" are required"},
      {"send_group_message", {{"group_openid", "g"}, {"content", 5}}, "\"group_openid\" and \"content\" are required"},
      {"send_nothing", {}, "unknown qq tool: send_nothing"},
  };
  for (const Case& k : cases) EXPECT_EQ(TextOrError(c->CallTool(Context::Background(), k.tool, k.args)), k.text);
  fake.FailNextSend(403, "window closed");
  EXPECT_EQ(TextOrError(c->CallTool(Context::Background(), "send_c2c_message", {{"open_id", "u1"}, {"content", "late"}})),
            "send_c2c_message failed: send C2C message HTTP 403: window closed");
}

TEST(QQToolkitTest, TheReceiverRaisesEventsAndNeverCompetesWithATerminal) {
  FakeQQ fake;
  std::vector<std::string> args = {"--app-id",    "toolkit-app",    "--app-secret",
                                   "s",           "--base-url",     fake.base_url(),
                                   "--token-url", fake.token_url(), "--with-receiver"};
  auto c = std::move(QQToolkit::New(args, {}, {}, platform::qq::ReceiverOptions{.retry_delay = 50ms}).value());
  ASSERT_TRUE(c->HasReceiver());
  // This call runs on the test's own thread, so it has to return the error at once instead of
  // blocking as a running receiver does.
  EXPECT_EQ(c->StartReceiver(Context::Background()).error().ToString(),
            "qq receiver: agent event handler is not configured");
  // The handler runs while the test thread polls events, so both sides take this lock.
  std::mutex mu;
  std::vector<event::AgentEvent> events;
  c->SetAgentEventHandler([&](const event::AgentEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  Context ctx = Context::WithCancel(Context::Background());
  std::thread running([&] { (void)c->StartReceiver(ctx); });
  // Events are dispatched once the gateway session is ready, so that there is a receiver to get
  // them.
  ASSERT_TRUE(fake.WaitFor([&] { return fake.ready(); }));
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m1", "u1", "   "));  // blanks raise nothing
  fake.Dispatch("GROUP_AT_MESSAGE_CREATE", FakeQQ::GroupAt("m2", "g1", "u2", "ping"));
  ASSERT_TRUE(fake.WaitFor([&] {
    std::lock_guard lock(mu);
    return !events.empty();
  }));
  // Leaves time for a wrongly raised extra event to arrive; without the pause the count of one
  // could pass too early.
  std::this_thread::sleep_for(100ms);
  ctx.Cancel();
  running.join();
  ASSERT_EQ(events.size(), 1u);
  // The leading space is kept, and the reply goes to the group g1, not to the sender u2.
  EXPECT_EQ(events[0].content, " ping");
  EXPECT_EQ(events[0].payload["reply_target"], "g1");
  EXPECT_EQ(events[0].payload["message_id"], "m2");

  // A terminal on the same bot already holds the gateway session.
  testing::TempDir home;
  terminal::TerminalOptions options{nullptr, std::make_shared<const config::LLMConfig>(), {}, home.path(), "bot"};
  // The terminal is built but not started: being in the host's list with the same app id is enough
  // for the refusal.
  auto t = terminal::QQTerminal::New(options, platform::qq::Config{.app_id = "shared-app", .app_secret = "s"});
  // Index 1 is the value that follows --app-id, so that pair has to stay first in args.
  args[1] = "shared-app";
  terminal::Inbox inbox;
  toolkit::ToolkitHost host =
      terminal::HostOver([&] { return std::vector<std::shared_ptr<terminal::Terminal>>{t}; }, inbox);
  auto shared = std::move(QQToolkit::New(args, {}, host).value());
  // With a handler in place, the refusal below cannot be the missing handler error seen earlier.
  shared->SetAgentEventHandler([](const event::AgentEvent&) {});
  Status refused = shared->StartReceiver(Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().ToString().find("bot shared-app is already served by the QQ terminal"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::toolkits
