/*
 * Runs a QQTerminal against in-process fakes: a scripted model server, a FakeQQ that plays the
 * platform, and a FakeToolkit that records tool calls. A dispatched event travels through the
 * terminal to the model, whose queued replies answer requests in order, and FakeQQ records what
 * the terminal sends back. The last test skips the connection and calls ProcessMessage directly.
 * Events are handled on another thread, so tests wait for a number of sends before they look at
 * anything.
 */
#include "terminal/qq.h"

#include <set>
#include <thread>

#include "base/strings.h"
#include "session/session_fixture.h"
#include "support/fake_qq.h"
#include "support/fake_toolkit.h"

namespace tarnwick::terminal {
namespace {

using namespace std::chrono_literals;
using testing::FakeQQ;

class QQTerminalTest : public testing::SessionTest {
 protected:
  // Builds a terminal but does not start it. An empty user leaves the bot without a configured
  // recipient.
  std::shared_ptr<QQTerminal> Make(const std::string& user = "boss") {
    config::LLMConfig llm;
    llm.base_url = fake.base_url();
    llm.api_key = "k";
    llm.model = "m";
    TerminalOptions options{toolkit, std::make_shared<const config::LLMConfig>(llm), {"Be kind."}, cwd.Path("conf"),
                            "bot"};
    platform::qq::Config c{.app_id = "app1", .app_secret = "s3cret", .user_open_id = user, .group_id = "",
                           .media_proxy_url = "", .base_url = qq.base_url(), .token_url = qq.token_url()};
    // The short retry delay lets the test that drops the connection come back quickly.
    return QQTerminal::New(options, c, platform::qq::ReceiverOptions{.retry_delay = 50ms});
  }
  // Runs the blocking Start on its own thread and returns once the fake reports the bot ready, so
  // that a following Dispatch has a receiver. The lambda holds its own shared_ptr, which keeps a
  // temporary such as Start(Make()) alive while the thread runs.
  void Start(const std::shared_ptr<QQTerminal>& t) {
    ctx = Context::WithCancel(Context::Background());
    runner = std::thread([this, t] { (void)t->Start(ctx); });
    ASSERT_TRUE(qq.WaitFor([&] { return qq.ready(); }));
  }
  // Cancel has to come before join, because the runner only ends when Start returns. Tests that
  // never called Start leave runner without a thread, hence the joinable check.
  void TearDown() override {
    ctx.Cancel();
    if (runner.joinable()) runner.join();
  }

  // The terminal gets this same object through its options, so calls() shows what the model made
  // it run.
  std::shared_ptr<testing::FakeToolkit> toolkit = [] {
    auto t = std::make_shared<testing::FakeToolkit>();
    t->Tool("probe");
    return t;
  }();
  FakeQQ qq;
  Context ctx;
  std::thread runner;
};

TEST_F(QQTerminalTest, PrivateAndGroupConversationsWithAReconnectAndALongAnswer) {
  Start(Make());
  // A private turn with a tool call and an answer too long for one message.
  std::string answer = Join(std::vector<std::string>(3, std::string(1500, 'x')), "\n\n");
  // Two model replies make up one turn: the first asks for the tool, the second answers after the
  // tool's result.
  fake.Enqueue({.tool_calls = {{"c1", "probe", "{}"}}});
  fake.Enqueue({.text = answer});
  qq.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m1", "boss", "please probe"));
  // The answer is 3 * 1500 characters plus two blank-line separators of 2, 4504 in all, and goes
  // out as three messages. The tool call adds no message of its own.
  ASSERT_TRUE(qq.WaitFor([&] { return qq.sent().size() == 3; }));
  EXPECT_EQ(LastPrompt(), "[QQ Message from: boss]\n\nplease probe");
  ASSERT_EQ(toolkit->calls().size(), 1u);
  std::set<int> seqs;
  for (const testing::FakeQQSend& s : qq.sent()) {
    EXPECT_EQ(s.path, "/v2/users/boss/messages");
    EXPECT_EQ(s.body["msg_id"], "m1");
    EXPECT_EQ(s.body["msg_type"], 2);
    seqs.insert(s.body["msg_seq"].get<int>());
  }
  // A set drops duplicates, so three entries prove that each part of the answer to m1 has its own
  // msg_seq.
  EXPECT_EQ(seqs.size(), 3u);
  // Joining with nothing in between shows that splitting loses no character, not even the
  // separators.
  EXPECT_EQ(Join(qq.sent_texts(), ""), answer);

  // The group shares one conversation; its answer is plain text to the group.
  fake.Enqueue({.text = "hello group"});
  qq.Dispatch("GROUP_AT_MESSAGE_CREATE", FakeQQ::GroupAt("m2", "g1", "member7", "what's up"));
  ASSERT_TRUE(qq.WaitFor([&] { return qq.sent().size() == 4; }));
  // Several members share the group's conversation, so the prompt names the writer as well as the
  // group.
  EXPECT_EQ(LastPrompt(), "[QQ Message from: member_openid: member7, group_openid: g1]\n\n what's up");
  EXPECT_EQ(qq.sent().back().path, "/v2/groups/g1/messages");
  // The msg_seq is copied from the actual body because its value is not fixed; comparing the whole
  // object still rules out extra fields.
  EXPECT_EQ(qq.sent().back().body, Json({{"content", "hello group"}, {"msg_type", 0},
                                         {"msg_seq", qq.sent().back().body["msg_seq"]}, {"msg_id", "m2"}}));

  // The connection drops; a message sent meanwhile is answered after the resume.
  qq.DropConnection();
  qq.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m3", "boss", "are you there"));
  fake.Enqueue({.text = "still here"});
  ASSERT_TRUE(qq.WaitFor([&] { return qq.sent().size() == 5; }));
  EXPECT_EQ(qq.sent_texts().back(), "still here");
  EXPECT_EQ(qq.connections(), 2);
  EXPECT_EQ(LastPrompt(), "[QQ Message from: boss]\n\nare you there");
  // The private conversation kept its history across the reconnect.
  EXPECT_NE(fake.requests().back()["messages"].dump().find("please probe"), std::string::npos);
}

TEST_F(QQTerminalTest, CommandsInGroupsBelongToTheConfiguredUser) {
  auto t = Make();
  Start(t);
  qq.Dispatch("GROUP_AT_MESSAGE_CREATE", FakeQQ::GroupAt("m1", "g1", "member7", " /help"));
  ASSERT_TRUE(qq.WaitFor([&] { return qq.sent().size() == 1; }));
  // The heading is 22 characters and two newlines, which makes 24.
  EXPECT_EQ(qq.sent_texts()[0].substr(0, 24), "**Available Commands**\n\n");

  fake.Enqueue({.text = "noted"});
  qq.Dispatch("GROUP_AT_MESSAGE_CREATE", FakeQQ::GroupAt("m2", "g1", "member7", "remember 42"));
  ASSERT_TRUE(qq.WaitFor([&] { return qq.sent().size() == 2; }));
  qq.Dispatch("GROUP_AT_MESSAGE_CREATE", FakeQQ::GroupAt("m3", "g1", "member7", "/newchat"));
  ASSERT_TRUE(qq.WaitFor([&] { return qq.sent().size() == 3; }));
  EXPECT_EQ(qq.sent_texts()[2], "\u26a0\ufe0f Only the bot's configured user can run session commands in this group.");
  // The refused command leaves the history as the one answered question made it.
  EXPECT_EQ(t->sessions()->Get("group-g1")->history.size(), 3u);  // system, question, answer

  qq.Dispatch("GROUP_AT_MESSAGE_CREATE", FakeQQ::GroupAt("m4", "g1", "boss", "/newchat"));
  ASSERT_TRUE(qq.WaitFor([&] { return qq.sent().size() == 4; }));
  // After the configured user's /newchat only the system message is left.
  EXPECT_EQ(t->sessions()->Get("group-g1")->history.size(), 1u);
  // Only "remember 42" reached the model; the commands were answered without it.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(QQTerminalTest, PromptsFromElsewhereGoOutAsActiveMessages) {
  auto nobody = Make("");
  // With nobody to send to, the prompt succeeds with an empty answer and costs no model request.
  Result<std::string> none = nobody->ProcessMessage(Context::Background(), "tick", {.session_key = "default"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_EQ(fake.request_count(), 0u);

  auto t = Make("boss");
  fake.Enqueue({.text = "tock"});
  Result<std::string> r = t->ProcessMessage(Context::Background(), "tick", {.session_key = "default"});
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(*r, "tock");
  ASSERT_EQ(qq.sent().size(), 1u);
  EXPECT_EQ(qq.sent()[0].path, "/v2/users/boss/messages");
  // No incoming message is being answered, so there is no msg_id to refer to.
  EXPECT_FALSE(qq.sent()[0].body.contains("msg_id"));

  fake.Enqueue({.text = "for the group"});
  // The session key picks the recipient: "default" went to the configured user, "group-g1" goes to
  // group g1.
  ASSERT_TRUE(t->ProcessMessage(Context::Background(), "hi", {.session_key = "group-g1"}).ok());
  EXPECT_EQ(qq.sent().back().path, "/v2/groups/g1/messages");
  fake.Enqueue({.text = "quiet"});
  ASSERT_TRUE(t->ProcessMessage(Context::Background(), "hi", {.session_key = "group-g1", .receipt_disabled = true}).ok());
  // The turn with the receipt disabled still ran, but the count stays at the two earlier sends.
  EXPECT_EQ(qq.sent().size(), 2u);

  // A refused receipt is the caller's error.
  qq.FailNextSend(500, "busy");
  fake.Enqueue({.text = "lost"});
  Result<std::string> refused = t->ProcessMessage(Context::Background(), "hi", {.session_key = "c2c-boss"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToString(), "send C2C message HTTP 500: busy");
}

}  // namespace
}  // namespace tarnwick::terminal
