/*
 * Drives the Feishu terminal against a fake platform and a fake model. Tests push message events
 * over the fake's connection, wait for the cards that the terminal sends back, and then compare
 * the prompts the model received. Other prompts go straight in through ProcessMessage, as they
 * would from a timer or the inbox. Cards and model requests pile up over a test, so the checks use
 * running totals and indexes, and short sleeps give an unwanted extra one time to appear.
 */
#include "terminal/feishu.h"

#include <thread>

#include "base/strings.h"
#include "event/session_event.h"
#include "session/session_fixture.h"
#include "support/fake_feishu.h"
#include "support/fake_toolkit.h"

namespace tarnwick::terminal {
namespace {

using namespace std::chrono_literals;

// Gives every pushed event its own event_id. When om_2 is pushed twice, the two events share only
// the message_id, so that is what marks the second as a repeat.
int event_number = 0;

// Builds a received text message. The content field is itself a JSON text inside the JSON, hence
// the dump(): "hi" is sent as the string {"text":"hi"}.
Json TextEvent(const std::string& message_id, const std::string& chat_type, const std::string& chat_id,
               const std::string& sender, const std::string& text, Json mentions = Json::array()) {
  return {{"schema", "2.0"},
          {"header", {{"event_id", "ev-" + std::to_string(++event_number)}, {"event_type", "im.message.receive_v1"}}},
          {"event",
           {{"sender", {{"sender_id", {{"open_id", sender}}}}},
            {"message",
             {{"message_id", message_id}, {"chat_id", chat_id}, {"chat_type", chat_type}, {"message_type", "text"},
              {"content", Json{{"text", text}}.dump()}, {"mentions", mentions}}}}}};
}

// The mention entry ties the placeholder "@_user_1" in a text to the bot's open_id. A group
// message needs both the placeholder and this entry to address the bot.
Json AtBot() { return Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}, {"name", "Bot"}}}); }

// Holds the terminal's surroundings. Make builds it for a configured user, Start runs it on a
// thread, and TearDown stops that thread before the members it uses are destroyed.
class FeishuTerminalTest : public testing::SessionTest {
 protected:
  std::shared_ptr<FeishuTerminal> Make(const std::string& user = "ou_boss") {
    config::LLMConfig llm;
    llm.base_url = fake.base_url();
    llm.api_key = "k";
    llm.model = "m";
    TerminalOptions options{toolkit, std::make_shared<const config::LLMConfig>(llm), {"Be kind."}, cwd.Path("conf"),
                            "bot"};
    feishu.set_client_config({{"PingInterval", 30}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}});
    // The names registered here are the ones expected in the prompts: ou_amy appears as "Amy".
    feishu.PutUser("ou_boss", "Boss");
    feishu.PutUser("ou_amy", "Amy");
    return FeishuTerminal::New(options, {.app_id = "cli_1", .app_secret = "s3cret", .user_open_id = user,
                                         .base_url = feishu.url()});
  }
  void Start(const std::shared_ptr<FeishuTerminal>& t) {
    ctx = Context::WithCancel(Context::Background());
    runner = std::thread([this, t] { (void)t->Start(ctx); });
    // Events are pushed over the connection, so a test must not go on before it is up.
    ASSERT_TRUE(feishu.WaitFor([&] { return feishu.connections() == 1; }));
  }
  void TearDown() override {
    ctx.Cancel();
    // A test that does not call Start has no thread to join.
    if (runner.joinable()) runner.join();
  }
  // Waits for the total number of cards since the test began, not for n new ones.
  bool WaitCards(size_t n) {
    return feishu.WaitFor([&] { return feishu.cards().size() >= n; });
  }

  // The tool is registered while the member is initialized, so it is there before Make hands the
  // toolkit to the terminal.
  std::shared_ptr<testing::FakeToolkit> toolkit = [] {
    auto t = std::make_shared<testing::FakeToolkit>();
    t->Tool("probe");
    return t;
  }();
  testing::FakeFeishu feishu;
  Context ctx;
  std::thread runner;
};

TEST_F(FeishuTerminalTest, PrivateAndGroupConversationsWithAReconnectInTheMiddle) {
  // What the event log hears of the connection.
  std::mutex states_mu;
  std::vector<std::string> states;
  event::RemoveListener stop_listening = event::AddGlobalEventListener([&](const event::Event& e) {
    // Events of other kinds and of other terminals also reach a global listener and are left out.
    if (e.type != "connection" || e.terminal_type != "feishu") return;
    std::lock_guard lock(states_mu);
    states.push_back(e.data.value("state", "") + (e.data.contains("error") ? " (with the cause)" : ""));
  });
  Start(Make());
  // A private turn with a tool call; the answer is a card to the sender.
  fake.Enqueue({.tool_calls = {{"c1", "probe", "{}"}}});
  fake.Enqueue({.text = "probed"});
  feishu.PushEvent(TextEvent("om_1", "p2p", "oc_p", "ou_boss", "please probe"));
  ASSERT_TRUE(WaitCards(1));
  // The prompt starts with a line that names the sender, then a blank line and the text itself.
  EXPECT_EQ(LastPrompt(), "[Feishu Message from: Boss, open_id: ou_boss]\n\nplease probe");
  EXPECT_EQ(toolkit->calls().size(), 1u);
  EXPECT_EQ(feishu.cards()[0], "probed");
  // A private answer is addressed to the sender's open_id; the group answer further down goes to
  // the chat_id instead.
  EXPECT_EQ(feishu.requests("/open-apis/im/v1/messages").back().target, "/open-apis/im/v1/messages?receive_id_type=open_id");
  EXPECT_EQ(feishu.requests("/open-apis/im/v1/messages/om_1/reactions").size(), 1u);

  // The connection drops; group messages sent around it all arrive once.
  feishu.PushEvent(TextEvent("om_2", "group", "oc_g", "ou_amy", "earlier one"));
  feishu.DropConnection();
  ASSERT_TRUE(feishu.WaitFor([&] { return feishu.connections() == 2; }));
  feishu.PushEvent(TextEvent("om_2", "group", "oc_g", "ou_amy", "earlier one"));  // delivered again
  fake.Enqueue({.text = "group answer"});
  // The mention starts the turn. Its placeholder is gone from the expected prompt, and "earlier
  // one" appears there once although it was delivered twice.
  feishu.PushEvent(TextEvent("om_3", "group", "oc_g", "ou_amy", "@_user_1 and now?", AtBot()));
  ASSERT_TRUE(WaitCards(2));
  EXPECT_EQ(LastPrompt(),
            "[Feishu Message from: Amy, open_id: ou_amy, group chat_id: oc_g]\n\n"
            "Amy: earlier one\n\n[The above is the chat history in the Feishu group.]\n\nand now?");
  EXPECT_EQ(feishu.cards()[1], "<at id=ou_amy></at> group answer");
  EXPECT_EQ(feishu.requests("/open-apis/im/v1/messages").back().target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  std::this_thread::sleep_for(200ms);
  // Two requests belong to the private turn, the tool call and the answer after it, and one to the
  // group turn.
  EXPECT_EQ(fake.requests().size(), 3u);  // no message ran twice
  // The listener writes to local variables of this test, so it is removed before they are compared
  // and go out of scope.
  stop_listening();
  std::lock_guard lock(states_mu);
  EXPECT_EQ(states, (std::vector<std::string>{"connected", "lost (with the cause)", "connected"}));
}

TEST_F(FeishuTerminalTest, HelpCommandsAndPromptsFromElsewhere) {
  std::shared_ptr<FeishuTerminal> t = Make();
  Start(t);
  // Spaces around the command and its letter case do not matter.
  feishu.PushEvent(TextEvent("om_h", "p2p", "oc_p", "ou_boss", "  /HeLp "));
  ASSERT_TRUE(WaitCards(1));
  EXPECT_EQ(feishu.cards()[0],
            "**Available Commands**\n\n"
            "- `/newchat` \u2014 Start a new conversation (clear history)\n"
            "- `/compact` \u2014 Compact conversation history\n"
            "- `/export` \u2014 Export chat history to file\n"
            "- `/restore` \u2014 Restore a previously exported chat\n"
            "- `/help` \u2014 Show this help message\n");
  // A group shares one conversation: only the configured user may reset it.
  feishu.PushEvent(TextEvent("om_n", "group", "oc_g", "ou_amy", "@_user_1 /newchat", AtBot()));
  ASSERT_TRUE(WaitCards(2));
  EXPECT_EQ(feishu.cards()[1],
            "<at id=ou_amy></at> \u26a0\ufe0f Only the bot's configured user can run session commands in this group.");
  feishu.PushEvent(TextEvent("om_n2", "group", "oc_g", "ou_boss", "@_user_1 /newchat", AtBot()));
  ASSERT_TRUE(WaitCards(3));
  // The configured user's command gets through: the card mentions the sender and is not the
  // refusal.
  EXPECT_TRUE(feishu.cards()[2].starts_with("<at id=ou_boss></at> ")) << feishu.cards()[2];
  EXPECT_EQ(feishu.cards()[2].find("Only the bot's"), std::string::npos);
  // Five events' worth of work would show here if a command were passed on as a prompt; the help
  // and both /newchat messages were answered without the model.
  EXPECT_EQ(fake.requests().size(), 0u);

  // From the inbox or a timer: the default key is the configured user's chat.
  fake.Enqueue({.text = "timer answer"});
  // With no session key the answer is both returned to the caller and sent as a card to the
  // configured user.
  Result<std::string> a = t->ProcessMessage(Context::Background(), "it is time", {});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "timer answer");
  ASSERT_TRUE(WaitCards(4));
  EXPECT_EQ(feishu.cards()[3], "timer answer");
  fake.Enqueue({.text = "quiet"});
  // The key "group-oc_g" names the group chat oc_g. With receipts disabled the answer is only
  // returned.
  EXPECT_EQ(t->ProcessMessage(Context::Background(), "x", {.session_key = "group-oc_g", .receipt_disabled = true}).value(),
            "quiet");
  fake.Enqueue({.text = "elsewhere"});
  // This key belongs to no Feishu chat, so the caller gets the answer and no card is sent; the
  // count stays at 4.
  EXPECT_EQ(t->ProcessMessage(Context::Background(), "x", {.session_key = "web-1"}).value(), "elsewhere");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(feishu.cards().size(), 4u);

  // A receipt the platform refuses is an error, not a silent loss.
  feishu.Answer("POST", "/open-apis/im/v1/messages", 200, R"({"code":230002,"msg":"bot not in chat"})", 1);
  fake.Enqueue({.text = "lost?"});
  Result<std::string> refused = t->ProcessMessage(Context::Background(), "x", {.session_key = "group-oc_g"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().ToString().find("code=230002"), std::string::npos);
}

// "/stop" cuts the running turn at once, in a private chat and after the
// bot's mention in a group; the cut turn's answer never comes.
TEST_F(FeishuTerminalTest, StopCutsTheRunningTurn) {
  std::shared_ptr<FeishuTerminal> t = Make();
  Start(t);
  struct Case {
    std::string chat_type, chat_id, text;
    Json mentions;
  };
  for (const Case& c : {Case{"p2p", "oc_p", " /Stop ", Json::array()},
                        Case{"group", "oc_g", "@_user_1 /stop", AtBot()}}) {
    SCOPED_TRACE(c.chat_type);
    // Both cases run on one terminal, so each remembers where the earlier cards and requests end.
    size_t cards = feishu.cards().size();
    size_t requests = fake.request_count();
    // The answer is held back for 20 seconds, far beyond the 5 allowed below, so a stop that
    // waited for the turn would fail the test.
    fake.Enqueue({.text = "too late", .delay = 20s});
    // The chat type makes the message ids differ between the cases; with the same id the second
    // would count as a repeat.
    feishu.PushEvent(TextEvent("om_long_" + c.chat_type, c.chat_type, c.chat_id, "ou_boss", "@_user_1 think long",
                               c.mentions));
    // The stop is sent only once the model has been asked, so there is a running turn to cut.
    ASSERT_TRUE(feishu.WaitFor([&] { return fake.request_count() > requests; }));
    auto asked = std::chrono::steady_clock::now();
    feishu.PushEvent(TextEvent("om_stop_" + c.chat_type, c.chat_type, c.chat_id, "ou_boss", c.text, c.mentions));
    ASSERT_TRUE(feishu.WaitFor([&] {
      for (size_t i = cards; i < feishu.cards().size(); ++i) {
        // Only the end is compared, because a card in a group starts with the mention of the
        // sender.
        if (feishu.cards()[i].ends_with("\u23f9\ufe0f Stop requested.")) return true;
      }
      return false;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    std::this_thread::sleep_for(300ms);
    for (size_t i = cards; i < feishu.cards().size(); ++i) {
      EXPECT_EQ(feishu.cards()[i].find("too late"), std::string::npos) << feishu.cards()[i];
    }
    // "/stop" never reached the model as a prompt.
    EXPECT_EQ(fake.request_count(), requests + 1);
  }
}

// The terminal is not started here. With no user to fall back on, the default key has no chat, and
// the prompt ends as a success with empty text before the model is asked.
TEST_F(FeishuTerminalTest, WithoutAConfiguredUserPromptsFromElsewhereDoNothing) {
  std::shared_ptr<FeishuTerminal> t = Make("");
  Result<std::string> a = t->ProcessMessage(Context::Background(), "hello", {.session_key = "default"});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "");
  EXPECT_EQ(fake.requests().size(), 0u);
}

}  // namespace
}  // namespace tarnwick::terminal
