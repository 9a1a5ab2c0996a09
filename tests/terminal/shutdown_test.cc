// Terminal mode start-up and shutdown of the binary, and the forced exit of
// terminals that do not stop.
#include <signal.h>

#include <thread>

#include "app/terminals.h"
#include "base/line_reader.h"
#include "support/binary.h"
#include "support/fake_feishu.h"
#include "support/fake_qq.h"
#include "support/fake_weixin.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Shutdown = testing::BinaryTest;

// Reads the child's output until a line contains text (or the output ends).
bool WaitForLine(LineReader& out, const std::string& text, std::string* seen) {
  // The ten seconds cover the whole search, not each line.
  Context ctx = Context::WithTimeout(Context::Background(), 10s);
  for (;;) {
    Result<std::optional<std::string>> line = out.ReadLine(ctx);
    // A failed read, such as one that ran into the deadline, and the end of the output both count
    // as not found.
    if (!line.ok() || !line->has_value()) return false;
    *seen += **line + "\n";
    // By now seen holds the matching line and those before it, for failure messages and later
    // checks. Later lines stay in the reader, so successive calls must wait for texts in the order
    // they are printed.
    if ((*line)->find(text) != std::string::npos) return true;
  }
}

TEST_F(Shutdown, FirstTerminationSignalEndsCleanly) {
  dir.Write("tarnwick.toml", "");  // no [[terminals]]: the autopilot without a page
  SpawnOptions spawn = Spawn({});
  spawn.err = Stdio::kInherit;
  Result<Child> child = Child::Spawn(spawn);
  ASSERT_TRUE(child.ok());
  LineReader out(child->stdout_fd().get());
  std::string seen;
  // The signal must not come before the program has started up: until a handler is installed,
  // SIGTERM's default action would kill the process.
  ASSERT_TRUE(WaitForLine(out, "Starting 1 terminals: autopilot", &seen)) << seen;
  ::kill(child->pid(), SIGTERM);
  EXPECT_TRUE(WaitForLine(out, "Shutting down (press Ctrl+C again to force exit)...", &seen)) << seen;
  Result<ExitStatus> status = child->Wait();
  EXPECT_EQ(status->code, 0);
  // A signal of 0 along with code 0 means the process exited by itself and was not killed.
  EXPECT_EQ(status->signal, 0);
}

TEST_F(Shutdown, AWeixinBotAnswersThenAHeldPollEndsOnTheSignal) {
  testing::FakeWeixin weixin;
  // A poll may stay open for 30 seconds while the test allows 5 for the exit, so shutdown has to
  // break off the poll and cannot wait it out.
  weixin.set_hold(std::chrono::seconds(30));
  dir.Write("tarnwick.toml", "[[terminals]]\ntype = \"weixin\"\nbase_url = \"" + weixin.base_url() +
                                 "\"\nbot_token = \"tok\"\nilink_bot_id = \"bot1\"\n");
  fake.Enqueue({.text = "hello from the agent"});
  SpawnOptions spawn = Spawn({});
  spawn.err = Stdio::kInherit;
  Result<Child> child = Child::Spawn(spawn);
  ASSERT_TRUE(child.ok());
  LineReader out(child->stdout_fd().get());
  std::string seen;
  // The configuration names no user, so alice becomes the bot's user by writing first.
  ASSERT_TRUE(WaitForLine(out, "the first user who writes will claim it", &seen)) << seen;
  weixin.Push(testing::FakeWeixin::Text("alice", "hi"));
  ASSERT_TRUE(weixin.WaitFor([&] { return weixin.sent().size() == 1; }));
  EXPECT_EQ(weixin.sent_texts()[0], "hello from the agent");
  // The first poll is over once it has delivered the message. Seeing a second one makes sure that
  // a poll is being held when the signal arrives.
  ASSERT_TRUE(weixin.WaitFor([&] { return weixin.poll_cursors().size() >= 2; }));
  auto start = std::chrono::steady_clock::now();
  ::kill(child->pid(), SIGTERM);
  Result<ExitStatus> status = child->Wait();
  EXPECT_EQ(status->code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Shutdown, AQQBotFromTheConfigurationAnswersThenEndsOnTheSignal) {
  testing::FakeQQ qq;
  dir.Write("tarnwick.toml", "[[terminals]]\ntype = \"qq\"\napp_id = \"app1\"\napp_secret = \"s3cret\"\nbase_url = \"" +
                                 qq.base_url() + "\"\ntoken_url = \"" + qq.token_url() + "\"\n");
  fake.Enqueue({.text = "hello from the agent"});
  SpawnOptions spawn = Spawn({});
  spawn.err = Stdio::kInherit;
  Result<Child> child = Child::Spawn(spawn);
  ASSERT_TRUE(child.ok());
  LineReader out(child->stdout_fd().get());
  std::string seen;
  // No user_open_id is configured, which is why the warning appears and why alice gets an answer.
  ASSERT_TRUE(WaitForLine(out, "anyone who can message the bot drives the agent", &seen)) << seen;
  // The warning says nothing about the connection, so the test also waits for the fake's side
  // before it dispatches.
  ASSERT_TRUE(qq.WaitFor([&] { return qq.ready(); }));
  qq.Dispatch("C2C_MESSAGE_CREATE", testing::FakeQQ::C2C("m1", "alice", "hi"));
  ASSERT_TRUE(qq.WaitFor([&] { return qq.sent().size() == 1; }));
  EXPECT_EQ(qq.sent_texts()[0], "hello from the agent");
  // The app_secret from the configuration file reaches the token request under the name
  // clientSecret.
  EXPECT_EQ(qq.token_bodies()[0]["clientSecret"], "s3cret");
  auto start = std::chrono::steady_clock::now();
  ::kill(child->pid(), SIGTERM);
  Result<ExitStatus> status = child->Wait();
  EXPECT_EQ(status->code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Shutdown, AFeishuBotFromTheConfigurationAnswersThenEndsOnTheSignal) {
  testing::FakeFeishu feishu;
  feishu.set_client_config({{"PingInterval", 30}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}});
  dir.Write("tarnwick.toml", "[[terminals]]\ntype = \"feishu\"\napp_id = \"cli_1\"\napp_secret = \"s3cret\"\nbase_url = \"" +
                                 feishu.url() + "\"\n");
  fake.Enqueue({.text = "hello from the agent"});
  SpawnOptions spawn = Spawn({});
  spawn.err = Stdio::kInherit;
  Result<Child> child = Child::Spawn(spawn);
  ASSERT_TRUE(child.ok());
  LineReader out(child->stdout_fd().get());
  std::string seen;
  ASSERT_TRUE(WaitForLine(out, "Feishu: long connection established", &seen)) << seen;
  // WaitForLine collected what came before its match, so this also requires the warning to be
  // printed before the connection is reported.
  EXPECT_NE(seen.find("anyone who can message the bot in private drives the agent"), std::string::npos) << seen;
  // The platform's side of the connection is ready a moment after the bot's.
  ASSERT_TRUE(feishu.WaitFor([&] { return feishu.connections() == 1; }));
  // The message content is itself JSON packed into a string, so the bot has to parse twice to
  // reach "hi".
  feishu.PushEvent({{"schema", "2.0"},
                    {"header", {{"event_id", "e1"}, {"event_type", "im.message.receive_v1"}}},
                    {"event",
                     {{"sender", {{"sender_id", {{"open_id", "ou_alice"}}}}},
                      {"message", {{"message_id", "om_1"}, {"chat_id", "oc_1"}, {"chat_type", "p2p"},
                                   {"message_type", "text"}, {"content", R"({"text":"hi"})"}}}}}});
  ASSERT_TRUE(feishu.WaitFor([&] { return feishu.cards().size() == 1; }));
  EXPECT_EQ(feishu.cards()[0], "hello from the agent");
  EXPECT_EQ(feishu.requests("/open-apis/auth")[0].Json()["app_secret"], "s3cret");
  auto start = std::chrono::steady_clock::now();
  ::kill(child->pid(), SIGTERM);
  Result<ExitStatus> status = child->Wait();
  EXPECT_EQ(status->code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  // Reads what is left after the exit. The child's end of the pipe is closed by then, so the loop
  // ends without a deadline.
  std::string rest;
  while (true) {
    Result<std::optional<std::string>> line = out.ReadLine(Context::Background());
    if (!line.ok() || !line->has_value()) break;
    rest += **line + "\n";
  }
  // Together, seen and rest are the child's whole standard output, and the secret must appear
  // nowhere in it.
  EXPECT_EQ((seen + rest).find("s3cret"), std::string::npos);
}

TEST_F(Shutdown, UnknownTypesAreSkippedAndNoTerminalIsAnError) {
  // Type names are matched with their case, so "Web" is unknown. Skipping it is no error in
  // itself, but here no terminal remains, and that ends the run with status 1.
  dir.Write("tarnwick.toml", "[[terminals]]\ntype = \"Web\"\n");
  RunResult r = Run({});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.out.find("Unknown terminal type: Web, skipping"), std::string::npos);
  EXPECT_NE(r.out.find("No valid terminals configured"), std::string::npos);
}

// A terminal that never looks at its context.
class Stubborn : public terminal::Terminal {
 public:
  Result<std::string> ProcessMessage(const Context&, const std::string&, const terminal::ProcessOptions&) override {
    return std::string();
  }
  // The endless loop ignores the context and never returns, so no Status is needed. Only ending
  // the process can stop it.
  Status Start(const Context&) override {
    for (;;) std::this_thread::sleep_for(1s);
  }
  std::string Type() const override { return "stubborn"; }
};

TEST(ShutdownDeathTest, TerminalsThatIgnoreCancellationAreCutOffAfterTheGrace) {
  // In this style the child runs the test binary afresh instead of only forking, which suits a
  // body that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches the text against the child's standard error, so the body first points
  // descriptor 1 there to make the printed warning visible. The test takes over ten seconds
  // because the grace has to run out.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the warning line goes to standard output
        config::Config cfg;
        app::Runtime rt;
        rt.root = Context::WithCancel(Context::Background());
        rt.cfg = &cfg;
        std::vector<std::shared_ptr<terminal::Terminal>> terminals = {std::make_shared<Stubborn>()};
        std::thread([] {
          // The delay gives runTerminals time to take over signal handling. An earlier SIGTERM
          // would kill the child by default, and ExitedWithCode does not accept that.
          std::this_thread::sleep_for(300ms);
          ::kill(::getpid(), SIGTERM);
        }).detach();
        std::exit(app::runTerminals(rt, terminals));
      },
      ::testing::ExitedWithCode(1), "Some terminals did not stop within 10s; forcing exit");
}

}  // namespace
}  // namespace tarnwick
