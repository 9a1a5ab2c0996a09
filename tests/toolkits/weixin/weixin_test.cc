/*
 * Runs the toolkit against a fake Weixin server and checks what that server recorded. Settings go
 * in through New as flags, entry variables or process environment; tool calls and the receiver
 * then talk to the fake's URLs, and the assertions read back headers, sent messages, typing calls
 * and poll cursors. The fixture supplies a temporary home and blanks the WEIXIN_* variables, so a
 * test sees only the settings it makes itself.
 */
#include "toolkits/weixin/weixin.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_weixin.h"
#include "support/scoped.h"
#include "terminal/host.h"
#include "terminal/weixin.h"
#include "toolkit/args.h"

namespace tarnwick::toolkits {
namespace {

using testing::FakeWeixin;

class WeixinToolkitTest : public ::testing::Test {
 protected:
  // Clears the WEIXIN_* variables of the surrounding process; a developer's own token or bot id
  // would otherwise satisfy the test that expects them to be missing.
  WeixinToolkitTest() {
    env.Set("HOME", home.path());
    for (const char* name :
         {"WEIXIN_BASE_URL", "WEIXIN_CDN_BASE_URL", "WEIXIN_BOT_TOKEN", "WEIXIN_BOT_ID", "WEIXIN_USER_ID"}) {
      env.Set(name, std::nullopt);
    }
  }
  // Puts the fake's URLs ahead of the extra flags, so a toolkit built from these arguments calls
  // the fake rather than the real service.
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--base-url", weixin.base_url(), "--cdn-base-url", weixin.cdn_url()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Declared before env because members are destroyed in reverse order: the directory outlives the
  // environment that names it as HOME.
  testing::TempDir home;
  testing::ScopedEnv env;
  FakeWeixin weixin;
};

TEST_F(WeixinToolkitTest, SettingsComeFromFlagsTheEntryThenTheEnvironment) {
  Result<std::unique_ptr<WeixinToolkit>> missing = WeixinToolkit::New(Args(), {}, "bot");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ToString(),
            "weixin client: bot-token and bot-id are required (--bot-token/--bot-id or WEIXIN_BOT_TOKEN/WEIXIN_BOT_ID "
            "env)");
  // Parsing fails before the missing token is noticed, and the message names the flag with one
  // dash although two were given.
  Result<std::unique_ptr<WeixinToolkit>> bad = WeixinToolkit::New({"--nope"}, {}, "bot");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "weixin client: failed to parse args: flag provided but not defined: -nope");

  // The token is set both here and in the entry, the user id only here and the bot id only in the
  // entry. The toolkit must therefore merge both sources, with the entry winning where they
  // overlap.
  env.Set("WEIXIN_BOT_TOKEN", "from-process").Set("WEIXIN_USER_ID", "carol");
  Result<std::unique_ptr<WeixinToolkit>> c =
      WeixinToolkit::New(Args(), {{"WEIXIN_BOT_ID", "b1"}, {"WEIXIN_BOT_TOKEN", "from-entry"}}, "bot");
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  EXPECT_FALSE((*c)->HasReceiver());
  std::vector<mcp::Tool> tools = (*c)->GetTools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "send_message");
  // The default recipient only shows up as a hint in the description; user_id stays in the
  // required list below.
  EXPECT_EQ(tools[0].input_schema["properties"]["user_id"]["description"],
            "Recipient's user_id.Default recipient's user_id: carol");
  EXPECT_EQ(tools[0].input_schema["required"], Json({"user_id", "content"}));

  // The chosen token is visible only in a request, so one message must be sent before the header
  // can be checked.
  ASSERT_TRUE((*c)->CallTool(Context::Background(), "send_message", {{"user_id", "carol"}, {"content", "hi"}}).ok());
  ASSERT_FALSE(weixin.api_headers().empty());
  EXPECT_EQ(weixin.api_headers()[0].at("authorization"), "Bearer from-entry");
}

TEST_F(WeixinToolkitTest, SendMessageSplitsLongTextsAndReportsFailures) {
  auto c = WeixinToolkit::New(Args({"--bot-token", "t", "--ilink-bot-id", "b"}), {}, "bot");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->GetTools()[0].input_schema["properties"]["user_id"]["description"], "Recipient's user_id.");
  struct Case {
    std::string tool;
    Json args;
    std::string text;
    bool is_error;
  } cases[] = {
      {"send_message", {{"user_id", "u1"}, {"content", std::string(5000, 'x')}}, "message sent", false},
      {"send_message", {{"user_id", "u1"}, {"content", ""}}, "\"user_id\" and \"content\" are required", true},
      {"send_message", {{"user_id", 7}, {"content", "hi"}}, "\"user_id\" and \"content\" are required", true},
  };
  // Bad arguments still give an ok Result: the failure travels inside it as is_error with a text.
  // The number 7 as user_id is refused just like an empty content.
  for (const Case& k : cases) {
    Result<mcp::CallToolResult> r = (*c)->CallTool(Context::Background(), k.tool, k.args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(toolkit::ResultText(*r), k.text);
    EXPECT_EQ(r->is_error, k.is_error);
  }
  // Both messages come from the 5000-character text, which is split in two; the two refused calls
  // sent nothing.
  EXPECT_EQ(weixin.sent().size(), 2u);
  // Unlike bad arguments, an unknown tool name makes the Result itself an error.
  Result<mcp::CallToolResult> unknown = (*c)->CallTool(Context::Background(), "send_file", Json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().ToString(), "unknown weixin tool: send_file");

  // The HTTP status is 200 and errcode is 0, so only ret=-1 in the body marks the failure. "hi"
  // fits in one piece, hence chunk 1/1 in the message.
  weixin.FailNextSend({200, R"({"ret":-1,"errcode":0,"errmsg":"no"})"});
  Result<mcp::CallToolResult> failed =
      (*c)->CallTool(Context::Background(), "send_message", {{"user_id", "u1"}, {"content", "hi"}});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(toolkit::ResultText(*failed),
            "send_message failed: send chunk 1/1: Weixin sendMessage API error: ret=-1, errcode=0, errmsg=no");
}

TEST_F(WeixinToolkitTest, TheReceiverRaisesMessagesAsAgentEvents) {
  auto c = WeixinToolkit::New(Args({"--bot-token", "t", "--ilink-bot-id", "b", "--with-receiver"}), {}, "bot");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->HasReceiver());
  // Without a handler the call returns an error instead of blocking, so it can run on the test's
  // own thread.
  Status no_handler = (*c)->StartReceiver(Context::Background());
  ASSERT_FALSE(no_handler.ok());
  EXPECT_EQ(no_handler.error().ToString(), "weixin receiver: agent event handler is not configured");

  // Guards events, which the receiver's thread appends to while the wait below reads it.
  std::mutex mu;
  std::vector<event::AgentEvent> events;
  (*c)->SetAgentEventHandler([&](const event::AgentEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  Context ctx = Context::WithCancel(Context::Background());
  // StartReceiver keeps running until its context is cancelled, so it needs a thread of its own.
  std::thread receiving([&] { (void)(*c)->StartReceiver(ctx); });
  weixin.Push(FakeWeixin::Text("dave", "hello agent"));
  ASSERT_TRUE(weixin.WaitFor([&] {
    std::lock_guard lock(mu);
    return !events.empty();
  }));
  // Cancel has to come before join, or join would wait for a receiver that has no reason to stop.
  // After the join no other thread touches events, so it is read without the lock.
  ctx.Cancel();
  receiving.join();
  const event::AgentEvent& e = events[0];
  EXPECT_EQ(e.source, "");
  EXPECT_EQ(e.reply_hint, "Weixin user sent a message, you MUST use Weixin tool to reply");
  EXPECT_EQ(e.content, "hello agent");
  EXPECT_EQ(e.payload, Json({{"sender_id", "dave"}, {"reply_target", "dave"}}));
  // One incoming message causes exactly one typing call, addressed to its sender.
  ASSERT_EQ(weixin.typing().size(), 1u);
  EXPECT_EQ(weixin.typing()[0].status, 1);
  EXPECT_EQ(weixin.typing()[0].user, "dave");
}

TEST_F(WeixinToolkitTest, AReceiverForABotThatATerminalServesIsRefused) {
  // The host reads this list through a reference, so a terminal added after the toolkit was built
  // still counts. The conflict is looked for when the receiver starts, not in New.
  std::vector<std::shared_ptr<terminal::Terminal>> running;
  terminal::Inbox inbox;
  auto c = WeixinToolkit::New(Args({"--bot-token", "t", "--ilink-bot-id", "shared-bot", "--with-receiver"}), {}, "bot",
                              terminal::HostOver([&] { return running; }, inbox));
  ASSERT_TRUE(c.ok());
  (*c)->SetAgentEventHandler([](const event::AgentEvent&) {});
  terminal::TerminalOptions options{nullptr, std::make_shared<const config::LLMConfig>(), {}, home.path(), "bot"};
  // Uses the same bot id as the toolkit's flags, which is the id the refusal names. Being in the
  // list is enough; the test never starts the terminal.
  running.push_back(
      terminal::WeixinTerminal::New(options, platform::weixin::Config{weixin.base_url(), "", "t", "shared-bot", ""}));
  Status refused = (*c)->StartReceiver(Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().ToString().starts_with(
      "weixin receiver: bot shared-bot is already served by the Weixin terminal"))
      << refused.error().ToString();
  // No poll reached the server, so the refusal comes before the receiver's first request.
  EXPECT_TRUE(weixin.poll_cursors().empty());
}

}  // namespace
}  // namespace tarnwick::toolkits
