/*
 * Runs a Weixin terminal against two fakes, one for the messaging platform and one for the model.
 * Messages are pushed into the platform fake, the terminal fetches them on its own thread, and the
 * tests wait on what it sends back. A restart is played by stopping one terminal and building
 * another over the same directories, so whatever carries over has to come from stored state. The
 * tests also hand prompts straight to the terminal, the way a timer would.
 */
#include "terminal/weixin.h"

#include <thread>

#include "base/strings.h"
#include "session/session_fixture.h"
#include "support/fake_toolkit.h"
#include "support/fake_weixin.h"

namespace tarnwick::terminal {
namespace {

using namespace std::chrono_literals;
using testing::FakeWeixin;

class WeixinTerminalTest : public testing::SessionTest {
 protected:
  std::shared_ptr<WeixinTerminal> Make(const std::string& user = "", bool vision = false) {
    config::LLMConfig llm;
    llm.base_url = fake.base_url();
    llm.api_key = "k";
    llm.model = "m";
    llm.vision = vision;
    TerminalOptions options{toolkit, std::make_shared<const config::LLMConfig>(llm), {"Be kind."}, cwd.Path("conf"),
                            "bot"};
    return WeixinTerminal::New(options, platform::weixin::Config{weixin.base_url(), weixin.cdn_url(), "tok", "bot1", user});
  }

  void Start(const std::shared_ptr<WeixinTerminal>& t) {
    ctx = Context::WithCancel(Context::Background());
    runner = std::thread([this, t] { (void)t->Start(ctx); });
  }
  // Called by a test to play a shutdown and again from TearDown, where joinable() turns the second
  // join into nothing. It must come before another Start, because assigning to a std::thread that
  // is still joinable ends the process.
  void Stop() {
    ctx.Cancel();
    if (runner.joinable()) runner.join();
  }
  void TearDown() override { Stop(); }

  // The texts of the user messages the model received in its last request.
  std::vector<std::string> UserTexts() {
    std::vector<std::string> texts;
    std::vector<Json> requests = fake.requests();
    // back() on an empty vector would be undefined, so no requests gives no texts.
    if (requests.empty()) return texts;
    for (const Json& m : requests.back()["messages"]) {
      // A message with an image has an array as its content and is left out here.
      if (m["role"] == "user" && m["content"].is_string()) texts.push_back(m["content"]);
    }
    return texts;
  }

  std::shared_ptr<testing::FakeToolkit> toolkit = [] {
    auto t = std::make_shared<testing::FakeToolkit>();
    t->Tool("probe");
    return t;
  }();
  FakeWeixin weixin;
  Context ctx;
  std::thread runner;
};

TEST_F(WeixinTerminalTest, AConversationWithAToolCallTypingAndALongAnswerSurvivesARestart) {
  fake.Enqueue({.tool_calls = {{"c1", "probe", "{}"}}});
  // Too long for one message: the terminal delivers the 9000 characters in three sends.
  fake.Enqueue({.text = std::string(9000, 'x')});
  weixin.Push(FakeWeixin::Text("alice", "please probe", "ctx-a"));
  Start(Make());
  // Five calls make up the turn: typing on, three sends, typing off. Waiting for the last of them
  // makes the exact comparison below possible.
  ASSERT_TRUE(weixin.WaitFor([&] { return weixin.outbound().size() == 5; }));
  EXPECT_EQ(weixin.outbound(), (std::vector<std::string>{"typing:1", "send", "send", "send", "typing:2"}));
  // Joined without a separator, the pieces give back the whole answer, so nothing is lost or
  // repeated at the cuts.
  EXPECT_EQ(Join(weixin.sent_texts(), ""), std::string(9000, 'x'));
  for (const Json& m : weixin.sent()) {
    EXPECT_EQ(m["to_user_id"], "alice");
    EXPECT_EQ(m["context_token"], "ctx-a");
  }
  EXPECT_EQ(weixin.typing()[0].ticket, "ticket-1");
  ASSERT_EQ(toolkit->calls().size(), 1u);
  EXPECT_EQ(toolkit->calls()[0].name, "probe");

  // The next turn is cut by a shutdown while the model thinks.
  fake.Enqueue({.hang = true});
  weixin.Push(FakeWeixin::Text("alice", "second question", "ctx-b"));
  // The first turn took two requests, one before the tool call and one after it; the third shows
  // that the hanging turn has reached the model.
  ASSERT_TRUE(weixin.WaitFor([&] { return fake.request_count() == 3; }));
  Stop();
  // Still the three pieces of the first answer: the interrupted turn sent nothing.
  EXPECT_EQ(weixin.sent().size(), 3u);

  // After the restart the conversation goes on where it was: the question
  // cut short is in it once, nothing is delivered twice.
  fake.Enqueue({.text = "third answer"});
  Start(Make());
  weixin.Push(FakeWeixin::Text("alice", "third question", "ctx-c"));
  ASSERT_TRUE(weixin.WaitFor([&] { return weixin.sent().size() == 4; }));
  EXPECT_EQ(weixin.sent_texts().back(), "third answer");
  // The last request holds the user's messages from before and after the restart, in order.
  EXPECT_EQ(UserTexts(), (std::vector<std::string>{"please probe", "second question", "third question"}));
  std::this_thread::sleep_for(300ms);  // nothing else arrives
  EXPECT_EQ(weixin.sent().size(), 4u);
  // Two requests for the first turn, one for the cut one and one for the third question. The new
  // terminal did not ask the second question again on its own.
  EXPECT_EQ(fake.request_count(), 4u);
}

TEST_F(WeixinTerminalTest, HelpImagesAndPromptsFromElsewhere) {
  auto t = Make("", /*vision=*/true);
  // Nobody has written and no user is configured: nothing runs.
  Result<std::string> none = t->ProcessMessage(Context::Background(), "tick", {.session_key = "default"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_EQ(fake.request_count(), 0u);

  Start(t);
  // The spaces around the command and its capitals do not matter.
  weixin.Push(FakeWeixin::Text("alice", " /HELP "));
  ASSERT_TRUE(weixin.WaitFor([&] { return weixin.sent().size() == 1; }));
  EXPECT_EQ(weixin.sent_texts()[0],
            "**Available Commands**\n\n"
            "- `/newchat` \u2014 Start a new conversation (clear history)\n"
            "- `/compact` \u2014 Compact conversation history\n"
            "- `/export` \u2014 Export chat history to file\n"
            "- `/restore` \u2014 Restore a previously exported chat\n"
            "- `/help` \u2014 Show this help message\n");

  fake.Enqueue({.text = "a cat"});
  // An item of type 2 with an image and no text beside it. The terminal supplies the text itself,
  // as the first content part checked below.
  weixin.Push({{"from_user_id", "alice"},
               {"item_list", Json::array({{{"type", 2}, {"image_item", {{"url", "https://example.com/cat.jpg"}}}}})}});
  ASSERT_TRUE(weixin.WaitFor([&] { return weixin.sent().size() == 2; }));
  Json user = fake.requests().back()["messages"].back();
  EXPECT_EQ(user["content"][0]["text"], "Directly describe and analyze the image(s) in Chinese.");
  EXPECT_EQ(user["content"][1]["image_url"]["url"], "https://example.com/cat.jpg");

  fake.Enqueue({.text = "tock"});
  // The same key that ran nothing at the start now reaches alice, because she has written in the
  // meantime. The answer is both returned and sent to her.
  Result<std::string> answer = t->ProcessMessage(Context::Background(), "tick", {.session_key = "default"});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "tock");
  EXPECT_EQ(weixin.sent_texts().back(), "tock");
  fake.Enqueue({.text = "quiet"});
  answer = t->ProcessMessage(Context::Background(), "tick", {.session_key = "default", .receipt_disabled = true});
  EXPECT_EQ(answer.value_or(""), "quiet");
  // Help, "a cat" and "tock" make three. With the receipt disabled, "quiet" was returned to the
  // caller but not sent.
  EXPECT_EQ(weixin.sent().size(), 3u);
  EXPECT_EQ(t->sessions()->Get("user-alice")->terminal_type, "weixin");
}

}  // namespace
}  // namespace tarnwick::terminal
