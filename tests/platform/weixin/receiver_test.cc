/*
 * Runs a Receiver on its own thread against FakeWeixin and checks what reaches the message
 * callback and what lands in the state file. Messages are pushed to the fake, polled by cursor and
 * handed to the callback; the progress is saved so that a later Receiver on the same file can
 * carry on. Handled texts, polled cursors and saved state change at different moments, so the
 * tests wait for the one they need before asserting on it.
 */
#include "platform/weixin/receiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "support/capture.h"
#include "support/fake_weixin.h"
#include "support/scoped.h"

namespace tarnwick::platform::weixin {
namespace {

using namespace std::chrono_literals;
using testing::FakeWeixin;

// A receiver running on its own thread, with the messages it handled.
class Running {
 public:
  Running(std::shared_ptr<Client> client, const std::string& state_file,
          std::function<void(const Context&, const Message&)> on_message = nullptr)
      : ctx_(Context::WithCancel(Context::Background())) {
    // Short enough for a test, yet far enough apart to tell the 600 ms wait after an expired
    // session from ordinary retries, which start at 50 ms.
    ReceiverOptions options{.state_file = state_file,
                            .retry_delay = 50ms,
                            .max_retry_delay = 400ms,
                            .expired_retry_delay = 600ms};
    receiver_ = std::make_unique<Receiver>(std::move(client), options);
    thread_ = std::thread([this, on_message] {
      status_ = receiver_->Start(ctx_, [this, on_message](const Context& c, const Message& m) {
        {
          // The lock covers just the recording: on_message may block for long, and texts() must
          // stay readable meanwhile.
          std::lock_guard lock(mu_);
          texts_.push_back(m.text);
        }
        if (on_message) on_message(c, m);
      });
    });
  }
  ~Running() { Stop(); }
  // Can be called twice: after the join the thread is no longer joinable, so the destructor's call
  // finds nothing left to wait for.
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  const Context& ctx() const { return ctx_; }
  // Read it after Stop(): the thread writes status_ without the lock, and the join is what orders
  // the two.
  Status status() const { return status_; }

 private:
  Context ctx_;
  std::unique_ptr<Receiver> receiver_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> texts_;
  Status status_ = Ok();
};

class WeixinReceiverTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewClient(const std::string& user = "") {
    return std::make_shared<Client>(Config{fake.base_url(), fake.cdn_url(), "tok", "bot1", user});
  }
  Json State() { return ReadJsonFile(state_file).value_or(Json::object()); }
  // True once a poll from this cursor has been made, i.e. what came before is handled.
  bool Polled(const std::string& cursor) {
    return fake.WaitFor([&] {
      for (const std::string& c : fake.poll_cursors()) {
        if (c == cursor) return true;
      }
      return false;
    });
  }

  testing::TempDir dir;
  std::string state_file = dir.Path("state/weixin.json");
  FakeWeixin fake;
};

TEST_F(WeixinReceiverTest, TheFirstWriterClaimsTheBotForGoodAndOthersAreIgnored) {
  fake.Push(FakeWeixin::Text("alice", "hi"));
  fake.Push(FakeWeixin::Text("bob", "intruder"));
  auto client = NewClient();
  {
    Running r(client, state_file);
    ASSERT_TRUE(Polled("c2"));
    // A poll from c2 shows that the answer was taken, but the file may be written a moment later,
    // so wait for that too.
    fake.WaitFor([&] { return State().value("cursor", "") == "c2"; });
    EXPECT_EQ(r.texts(), std::vector<std::string>{"hi"});
    EXPECT_EQ(client->UserID(), "alice");
    EXPECT_EQ(client->UserToken("alice"), "ctx-1");
    EXPECT_EQ(client->UserToken("bob"), "");
  }
  EXPECT_EQ(State()["user_id"], "alice");
  EXPECT_EQ(State()["cursor"], "c2");
  struct stat st{};
  ASSERT_EQ(::stat(state_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Path("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // After a restart: the claim holds, and nothing is delivered twice.
  fake.Push(FakeWeixin::Text("bob", "again"));
  fake.Push(FakeWeixin::Text("alice", "back"));
  testing::CaptureStdout out;
  // This client has no user either, so the claim has to come from the state file.
  auto restarted = NewClient();
  Running r(restarted, state_file);
  ASSERT_TRUE(Polled("c4"));
  fake.WaitFor([&] { return r.texts().size() == 1; });
  r.Stop();
  EXPECT_EQ(r.texts(), std::vector<std::string>{"back"});
  // The first run polled from the empty cursor and then from c2. The third poll is the restarted
  // receiver's first and must begin at the saved c2.
  EXPECT_EQ(fake.poll_cursors()[2], "c2");
  EXPECT_NE(out.Finish().find("no ilink_user_id configured: it serves alice"), std::string::npos);
}

TEST_F(WeixinReceiverTest, FailedPollsKeepTheCursorAndBackOff) {
  // The saved cursor c1 stands after the first message, so "old" counts as handled and just "new"
  // is due.
  ASSERT_TRUE(WriteJsonFile(dir.Write("state/weixin.json", ""), Json{{"cursor", "c1"}, {"user_id", ""}}).ok());
  fake.Push(FakeWeixin::Text("alice", "old"));
  fake.Push(FakeWeixin::Text("alice", "new"));
  fake.FailNextPoll({502, "<html>bad gateway</html>"});
  fake.FailNextPoll({200, "<html>not json</html>"});
  fake.FailNextPoll({200, R"({"ret":0,"errcode":-14,"errmsg":"session timeout"})"});
  testing::CaptureStdout out;
  auto start = std::chrono::steady_clock::now();
  Running r(NewClient("alice"), state_file);
  ASSERT_TRUE(fake.WaitFor([&] { return r.texts().size() == 1; }));
  // Three failed polls come before the message, so at least 50 + 100 + 600 = 750 ms pass.
  auto took = std::chrono::steady_clock::now() - start;
  r.Stop();
  std::string log = out.Finish();
  EXPECT_EQ(r.texts(), std::vector<std::string>{"new"});
  std::vector<std::string> cursors = fake.poll_cursors();
  ASSERT_GE(cursors.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(cursors.begin(), cursors.begin() + 4),
            (std::vector<std::string>{"c1", "c1", "c1", "c1"}));
  // 50 ms, 100 ms, then the longer wait of an expired session.
  EXPECT_GE(took, 750ms);
  EXPECT_NE(log.find("getupdates HTTP 502"), std::string::npos) << log;
  EXPECT_NE(log.find("the answer is not JSON"), std::string::npos);
  EXPECT_NE(log.find("the bot session has expired"), std::string::npos);
}

TEST_F(WeixinReceiverTest, PollingGoesOnWhileAMessageIsHandledAndStopCutsIn) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Running r(NewClient("alice"), state_file, [&](const Context&, const Message& m) {
    if (m.text != "long") return;
    entered.set_value();
    // The limit keeps a failed assertion from hanging the test: Running's destructor would then
    // wait for this callback with release still unset.
    released.wait_for(10s);
  });
  fake.Push(FakeWeixin::Text("alice", "long"));
  entered.get_future().wait();
  fake.Push(FakeWeixin::Text("alice", "queued"));
  fake.Push(FakeWeixin::Text("alice", " /STOP "));
  // Two texts while "long" is still blocked: the stop command overtakes "queued", is recognised
  // despite its spaces and capitals, and arrives unchanged.
  ASSERT_TRUE(fake.WaitFor([&] { return r.texts().size() == 2; }));
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"long", " /STOP "}));
  // The cursor is not saved past a message still being handled.
  EXPECT_NE(State().value("cursor", ""), "c3");
  release.set_value();
  ASSERT_TRUE(fake.WaitFor([&] { return r.texts().size() == 3; }));
  EXPECT_EQ(r.texts()[2], "queued");
  EXPECT_TRUE(fake.WaitFor([&] { return State().value("cursor", "") == "c3"; }));
}

TEST_F(WeixinReceiverTest, ARestartResumesAfterTheLastMessageHandedOver) {
  // Three messages in one answer; the first is handled until shutdown, the
  // others are still queued then.
  fake.Push(FakeWeixin::Text("alice", "a"));
  fake.Push(FakeWeixin::Text("alice", "b"));
  fake.Push(FakeWeixin::Text("alice", "c"));
  {
    Running r(NewClient("alice"), state_file, [&](const Context& ctx, const Message& m) {
      if (m.text == "a") ctx.Wait();
    });
    ASSERT_TRUE(fake.WaitFor([&] { return r.texts().size() == 1; }));
    r.Stop();
    EXPECT_TRUE(r.status().error().IsCancellation());
  }
  // The cursor still marks the start of the whole answer, and handled counts the messages in it
  // already handed over. The restart asks for the same answer again and skips one, so "a" is not
  // delivered twice.
  EXPECT_EQ(State()["cursor"], "");
  EXPECT_EQ(State()["handled"], 1);
  Running again(NewClient("alice"), state_file);
  ASSERT_TRUE(fake.WaitFor([&] { return again.texts().size() == 2; }));
  ASSERT_TRUE(fake.WaitFor([&] { return State().value("cursor", "") == "c3"; }));
  again.Stop();
  EXPECT_EQ(again.texts(), (std::vector<std::string>{"b", "c"}));
  // Once the whole answer is done the cursor moves to c3 and the count goes back to 0.
  EXPECT_EQ(State()["handled"], 0);
}

}  // namespace
}  // namespace tarnwick::platform::weixin
