/*
 * Tests the long-lived event connection against a fake Feishu server. A thread runs
 * EventConnection::Run until the context is cancelled or the server refuses for good; its handler
 * appends each event under mu and signals arrived, on which the test waits. The tests push
 * envelopes, drop or silence connections and refuse upgrades through the fake, then compare the
 * events delivered with the acknowledgements, pings and connections it counted.
 */
#include "platform/feishu/connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_feishu.h"

namespace tarnwick::platform::feishu {
namespace {

using namespace std::chrono_literals;

// The text is JSON encoded as a string within the JSON event, so Texts() parses it separately. Two
// envelopes with the same event_id count as one event, whichever connection brings them.
Json Envelope(const std::string& event_id, const std::string& text) {
  return {{"schema", "2.0"},
          {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
          {"event", {{"message", {{"message_id", "om_" + event_id}, {"content", Json{{"text", text}}.dump()}}}}}};
}

class FeishuConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short intervals let pings and reconnects happen within the waits below. A test that needs
    // other values sets them before Start.
    fake.set_client_config({{"PingInterval", 1}, {"ReconnectCount", -1}, {"ReconnectInterval", 1}, {"ReconnectNonce", 0}});
  }
  // The connection lives on the thread's stack and result is written when Run returns, so read
  // result only after a join. After a join Start may be called again.
  void Start() {
    thread = std::thread([this] {
      EventConnection c(api, [this](const Json& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
        arrived.notify_all();
      });
      result = c.Run(ctx);
    });
  }
  void TearDown() override {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Json& e : events) {
      out.push_back(ParseJson(e["event"]["message"]["content"].get<std::string>()).value()["text"]);
    }
    return out;
  }
  // The predicate is checked before sleeping, so events that arrived earlier count. False means
  // that fewer than n came within ten seconds.
  bool WaitTexts(size_t n) {
    std::unique_lock lock(mu);
    return arrived.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }

  testing::FakeFeishu fake;
  // Initialised from fake.url(), so fake has to be declared first.
  OpenApi api{"cli", "secret", fake.url()};
  Context ctx = Context::WithCancel(Context::Background());
  std::thread thread;
  Status result = Ok();
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<Json> events;
};

TEST_F(FeishuConnectionTest, EventsAreAcknowledgedJoinedAndDeliveredOnce) {
  Start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() == 1 && fake.pings() >= 1; }));
  fake.PushEvent(Envelope("e1", "hello"));
  fake.PushEvent(Envelope("e2", std::string(3000, 'x') + "中文"), 3);
  fake.PushEvent(Envelope("e1", "hello"));  // delivered again: acknowledged, not handled
  fake.PushEvent(Envelope("e3", "third"));
  ASSERT_TRUE(WaitTexts(3));
  // Four acknowledgements for three events: the repeated e1 is confirmed as well, or the server
  // would go on sending it. They are waited for separately because the handler's signal says
  // nothing about them.
  ASSERT_TRUE(fake.WaitFor([&] { return fake.acks().size() == 4; }));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"hello", std::string(3000, 'x') + "中文", "third"}));
  std::vector<Frame> acks = fake.acks();
  EXPECT_EQ(acks[0].seq_id, 1u);
  EXPECT_EQ(acks[0].payload, R"({"code":200})");
  EXPECT_EQ(acks[0].Header("message_id"), "msg-1");
  EXPECT_NE(acks[0].Header("biz_rt"), "");
  // e1 took number 1 and the three parts of e2 took 2, 3 and 4.
  EXPECT_EQ(acks[1].seq_id, 4u);  // the split event is acknowledged once, with its last part
  EXPECT_EQ(acks[1].Header("sum"), "3");
}

TEST_F(FeishuConnectionTest, AConnectionWhosePingsGoUnansweredIsReplaced) {
  Start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() == 1; }));
  fake.PushEvent(Envelope("a", "before"));
  ASSERT_TRUE(WaitTexts(1));
  // The socket stays open but silent, so the client can learn of the failure only from its
  // unanswered pings.
  fake.set_answer_pings(false);
  ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() == 2; }, 15s));
  fake.set_answer_pings(true);
  fake.PushEvent(Envelope("a", "before"));  // redelivered after the reconnect
  fake.PushEvent(Envelope("b", "after"));
  ASSERT_TRUE(WaitTexts(2));
  // The repeated "before" was sent ahead of "after". The pause gives a surplus delivery time to
  // show up before the list is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"before", "after"}));
  // Each connection asked the endpoint for a fresh socket URL.
  EXPECT_GE(fake.requests("/callback/ws/endpoint").size(), 2u);
}

TEST_F(FeishuConnectionTest, ADroppedConnectionComesBack) {
  Start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() == 1; }));
  fake.DropConnection();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() == 2; }));
  fake.PushEvent(Envelope("z", "still here"));
  ASSERT_TRUE(WaitTexts(1));
}

TEST_F(FeishuConnectionTest, RefusedUpgrades) {
  // A passing refusal is retried; one that names too many connections ends the run.
  fake.RefuseUpgrade(500, {}, 1);
  Start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() == 1; }));
  ctx.Cancel();
  // Leaves the thread unjoinable, which the second Start needs: assigning to a std::thread that is
  // still joinable terminates the program. TearDown skips its join for the same state.
  thread.join();
  EXPECT_TRUE(result.ok());

  fake.RefuseUpgrade(400, {{"Handshake-Status", "514"}, {"Handshake-Msg", "too many connections"},
                           {"Handshake-Autherrcode", "1000040350"}}, 1);
  // A cancelled context stays cancelled, so the second run needs a new one.
  ctx = Context::WithCancel(Context::Background());
  Start();
  // Nothing is cancelled this time: the join returns only if Run gives up by itself. The count of
  // 1 below is still the connection from the first half.
  thread.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), ErrorCode::kRejected);
  EXPECT_NE(result.error().ToString().find("Handshake-Msg too many connections"), std::string::npos)
      << result.error().ToString();
  EXPECT_EQ(fake.connections(), 1);
}

TEST_F(FeishuConnectionTest, APongCanChangeThePingInterval) {
  fake.set_client_config({{"PingInterval", 60}, {"ReconnectNonce", 0}});
  fake.set_pong_config({{"PingInterval", 1}});
  Start();
  // At the initial interval of 60 three pings would take far longer than six seconds, so they
  // prove that the value from the pong was adopted.
  ASSERT_TRUE(fake.WaitFor([&] { return fake.pings() >= 3; }, 6s)) << fake.pings();
}

TEST(FeishuConnection, ServiceIDs) {
  // The id may be negative and may stand anywhere in the query. One that is missing or not a
  // number gives 0.
  EXPECT_EQ(ServiceIDOf("wss://x/ws?device_id=d&service_id=33"), 33);
  EXPECT_EQ(ServiceIDOf("wss://x/ws?service_id=-4&a=b"), -4);
  EXPECT_EQ(ServiceIDOf("wss://x/ws?service_id=x"), 0);
  EXPECT_EQ(ServiceIDOf("wss://x/ws"), 0);
}

}  // namespace
}  // namespace tarnwick::platform::feishu
