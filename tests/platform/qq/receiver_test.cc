/*
 * Runs the receiver against a fake gateway and checks the whole life of a connection: it
 * identifies, keeps a heartbeat going, and turns dispatched events into messages for the handler.
 * After a break it resumes with its session id and last sequence number, and identifies afresh
 * when that is refused. Messages of one conversation are handled in order, but a stop command
 * overtakes the one in progress. Tests that dispatch events wait until the fake is ready first,
 * and read the results through a record guarded by a mutex. Turning a message into an agent event
 * is tested by itself, without a connection.
 */
#include "platform/qq/receiver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/encoding.h"
#include "support/fake_qq.h"

namespace tarnwick::platform::qq {
namespace {

using namespace std::chrono_literals;
using testing::FakeQQ;

// A receiver on its own thread, recording what reaches the handler.
struct Running {
  // The config is taken by value, so a test can preset its filters; the credentials and addresses
  // are overwritten here. The short retry delays let the reconnect tests finish within seconds.
  Running(FakeQQ& fake, Config config = {}, std::function<void(const Message&)> also = nullptr) {
    config.app_id = "app1";
    config.app_secret = "s3cret";
    config.base_url = fake.base_url();
    config.token_url = fake.token_url();
    receiver = std::make_unique<Receiver>(std::make_shared<Client>(config),
                                          ReceiverOptions{.retry_delay = 50ms, .max_retry_delay = 200ms});
    thread = std::thread([this, also] {
      (void)receiver->Start(ctx, [this, also](const Context&, const Message& m) {
        // Runs before the message is recorded and outside the lock, so a handler that blocks holds
        // up neither messages() nor a call for another message. A message therefore appears in the
        // record only when its handler is done.
        if (also) also(m);
        std::lock_guard lock(mu);
        seen.push_back(m);
      });
    });
  }
  // The thread is joined here, before the members it uses are destroyed. The fake and whatever the
  // extra handler refers to must be declared before this object, so that they outlive it.
  ~Running() { Stop(); }
  // Can be called again after an explicit stop: the thread is no longer joinable the second time.
  void Stop() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
  std::vector<Message> messages() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Message& m : messages()) out.push_back(m.text);
    return out;
  }

  Context ctx = Context::WithCancel(Context::Background());
  std::unique_ptr<Receiver> receiver;
  std::thread thread;
  std::mutex mu;
  std::vector<Message> seen;
};

TEST(QQReceiverTest, IdentifiesKeepsAHeartbeatAndHandsOverMessages) {
  FakeQQ fake;
  fake.set_heartbeat_interval(100ms);
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  fake.PutMedia("cat.png", png);
  Running r(fake);
  ASSERT_TRUE(fake.WaitFor([&] { return fake.ready(); }));
  std::map<std::string, std::string> headers = fake.upgrade_headers();
  EXPECT_EQ(headers["origin"], fake.base_url());
  EXPECT_EQ(headers["authorization"], "QQBot tok-1");
  EXPECT_EQ(headers["user-agent"], "TarnwickQQBot/1.0 (AppID/app1)");
  Json identify = fake.frames().at(0);
  EXPECT_EQ(identify["op"], 2);
  EXPECT_EQ(identify["d"]["token"], "QQBot tok-1");
  EXPECT_EQ(identify["d"]["intents"], 1174405121);
  EXPECT_EQ(identify["d"]["shard"], Json::array({0, 1}));
  // The heartbeat carries the last sequence number (READY's).
  ASSERT_TRUE(fake.WaitFor([&] { return fake.ops().size() >= 3; }));
  EXPECT_EQ(fake.ops()[1], "heartbeat:1");

  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m1", "u1", "hello"));
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m1", "u1", "hello"));  // delivered twice
  fake.Dispatch("GROUP_MESSAGE_CREATE", FakeQQ::GroupAt("m2", "g1", "u2", "not for the bot"));
  fake.Dispatch("GROUP_AT_MESSAGE_CREATE", FakeQQ::GroupAt("m3", "g1", "u2", "hi bot"));
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m4", "u1", "", Json::array({{{"content_type", "voice"},
                                                                                {"url", "https://x/v.silk"},
                                                                                {"asr_refer_text", " spoken "}}})));
  fake.Dispatch("C2C_MESSAGE_CREATE",
                FakeQQ::C2C("m5", "u1", "", Json::array({{{"content_type", "image/png"}, {"url", fake.media_url("cat.png")}},
                                                         {{"content_type", "image/png"}, {"url", fake.media_url("gone")}}})));
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m6", "u1", "", Json::array({{{"content_type", "file"}, {"url", "u"}}})));
  fake.Dispatch("C2C_MESSAGE_CREATE", "not an object");
  fake.SendRaw("{not json");
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m7", "u1", "last"));
  // Five events become messages: m1, m3, m4, m5 and m7. The repeated m1, the group message m2 that
  // did not address the bot, the file in m6, the payload that is no object and the broken JSON
  // leave nothing behind. That m7 still arrives shows that they did no harm to the connection.
  ASSERT_TRUE(fake.WaitFor([&] { return r.messages().size() == 5; }));
  // The wait ends as soon as five are there, so the pause gives an unwanted sixth the time to
  // appear.
  std::this_thread::sleep_for(100ms);
  std::vector<Message> m = r.messages();
  ASSERT_EQ(m.size(), 5u);
  // The group and the private chat are separate conversations, so m3 may be recorded anywhere
  // among the private messages. Sorting by id gives each a fixed place for the checks below.
  std::sort(m.begin(), m.end(), [](const Message& a, const Message& b) { return a.raw_message_id < b.raw_message_id; });
  EXPECT_EQ(m[0].text, "hello");
  EXPECT_EQ(m[0].chat_type, "c2c");
  EXPECT_EQ(m[0].reply_target, "u1");
  EXPECT_EQ(m[1].text, " hi bot");
  EXPECT_EQ(m[1].chat_type, "group");
  EXPECT_EQ(m[1].sender_id, "u2");
  EXPECT_EQ(m[1].group_name, "g1");
  EXPECT_EQ(m[1].reply_target, "g1");
  EXPECT_EQ(m[1].reply_type, "group");
  // The recognised speech is trimmed and put on a new line after the content. The content is empty
  // here, so the text starts with the line break.
  EXPECT_EQ(m[2].text, "\nspoken");
  // The event had no text, and one of its two images could not be fetched. The one that could is
  // enough for the stock instruction to be filled in.
  EXPECT_EQ(m[3].text, "Directly describe and analyze the image(s) in Chinese.");
  EXPECT_EQ(m[3].images, std::vector<std::string>{"data:image/png;base64," + Base64Encode(png)});
  EXPECT_EQ(m[4].raw_message_id, "m7");
  // One conversation's messages arrive in the order they were sent.
  std::vector<std::string> private_ids;
  // Reads the record anew, since m has been sorted by id and would show this order in any case.
  for (const Message& x : r.messages()) {
    if (x.chat_type == "c2c") private_ids.push_back(x.raw_message_id);
  }
  EXPECT_EQ(private_ids, (std::vector<std::string>{"m1", "m4", "m5", "m7"}));
  EXPECT_EQ(fake.connections(), 1);
}

TEST(QQReceiverTest, FiltersStopAndOrderWithinAConversation) {
  FakeQQ fake;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  auto start = std::chrono::steady_clock::now();
  // Set in the handler and read by the test without this mutex. That works because the test first
  // sees the message in the record, which has a lock of its own and is written after the handler
  // is done.
  std::chrono::steady_clock::duration waited{};
  Running r(fake, Config{.user_open_id = "boss", .group_id = "g1"}, [&](const Message& m) {
    std::unique_lock lock(mu);
    // The stop command is recognised despite its capitals and blanks, yet the handler gets the
    // text as it was sent.
    if (m.text == " /STOP ") {
      stopped = true;
      cv.notify_all();
    } else if (m.text == "long task") {
      // The turn runs until "/stop" cuts it, which must not queue behind it.
      cv.wait_for(lock, 5s, [&] { return stopped; });
      waited = std::chrono::steady_clock::now() - start;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(fake.WaitFor([&] { return fake.ready(); }));
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("a", "stranger", "let me in"));
  fake.Dispatch("GROUP_AT_MESSAGE_CREATE", FakeQQ::GroupAt("b", "g2", "boss", "other group"));
  fake.Dispatch("GROUP_AT_MESSAGE_CREATE", FakeQQ::GroupAt("c", "g1", "someone", "group member"));
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("d", "boss", "long task"));
  for (int i = 0; i < 5; ++i) fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("e" + std::to_string(i), "boss", std::to_string(i)));
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("f", "boss", " /STOP "));
  // Eight of the ten events pass: c, d, e0 to e4 and f. "a" comes from another user and "b" from
  // another group. "c" is let through although its sender is not the configured user, so that
  // filter does not cover the configured group.
  ASSERT_TRUE(fake.WaitFor([&] { return r.messages().size() == 8; }));
  // Had the stop command queued behind the long task, the wait would have lasted the full 5 s.
  EXPECT_LT(waited, 3s);
  std::vector<std::string> boss;
  for (const Message& m : r.messages()) {
    EXPECT_NE(m.sender_id, "stranger");
    EXPECT_NE(m.group_name, "g2");
    if (m.chat_type == "c2c" && m.text != " /STOP ") boss.push_back(m.text);
  }
  EXPECT_EQ(boss, (std::vector<std::string>{"long task", "0", "1", "2", "3", "4"}));
}

TEST(QQReceiverTest, TheConnectionHealsAndResumesWithoutLosingMessages) {
  FakeQQ fake;
  fake.set_heartbeat_interval(100ms);
  Running r(fake);
  ASSERT_TRUE(fake.WaitFor([&] { return fake.ready(); }));

  // Dropped: a message sent meanwhile arrives through the resume.
  fake.DropConnection();
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m1", "u1", "while down"));
  ASSERT_TRUE(fake.WaitFor([&] { return r.texts().size() == 1; }));
  EXPECT_EQ(r.texts()[0], "while down");
  EXPECT_EQ(fake.connections(), 2);
  Json resume;
  // The loop keeps the last resume frame it finds, should there be several.
  for (const Json& f : fake.frames()) {
    if (f["op"] == 6) resume = f;
  }
  EXPECT_EQ(resume["d"]["session_id"], "session-1");
  EXPECT_EQ(resume["d"]["token"], "QQBot tok-1");
  // READY was number 1 and the message sent meanwhile has not been seen, so naming 1 asks for all
  // that came after it.
  EXPECT_EQ(resume["d"]["seq"], 1);

  // Asked to reconnect (op 7): at once, resuming again.
  fake.SendRaw(R"({"op":7})");
  // The connection count is checked too, because ready() alone could still be speaking of the old
  // connection.
  ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() == 3 && fake.ready(); }));
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m2", "u1", "after op 7"));
  ASSERT_TRUE(fake.WaitFor([&] { return r.texts().size() == 2; }));

  // A second Hello replaces the heartbeat instead of adding one.
  fake.SendRaw(R"({"op":10,"d":{"heartbeat_interval":100}})");
  // Gives the second Hello time to take effect before the counting starts.
  std::this_thread::sleep_for(200ms);
  auto beats = [&] {
    std::vector<std::string> ops = fake.ops();
    return std::count_if(ops.begin(), ops.end(), [](const std::string& op) { return op.starts_with("heartbeat"); });
  };
  long before = beats();
  std::this_thread::sleep_for(1s);
  // One heartbeat each 100 ms makes about 10 in a second and two tasks would make about 20, so 13
  // tells them apart with room for jitter. The lower bound shows that the heartbeat did not stop.
  EXPECT_LE(beats() - before, 13) << "two heartbeat tasks";
  EXPECT_GE(beats() - before, 6);

  // The platform stops acknowledging heartbeats: the connection is taken for
  // dead and replaced; a refused resume falls back to a fresh identify.
  fake.set_refuse_resume(true);
  fake.set_ack_heartbeats(false);
  ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() >= 4; }, 3s));
  // Acknowledging must be on again, or the new connection would be taken for dead in its turn.
  fake.set_ack_heartbeats(true);
  ASSERT_TRUE(fake.WaitFor([&] { return fake.ready() && fake.ops().back() != "resume"; }));
  std::vector<std::string> ops = fake.ops();
  auto last_resume = std::find(ops.rbegin(), ops.rend(), "resume");
  ASSERT_NE(last_resume, ops.rend());
  // The search runs backwards from the newest entry and ends at the last resume, so it covers only
  // what came after it. Finding an identify there proves the order: first the refused resume, then
  // the fresh start.
  EXPECT_NE(std::find(ops.rbegin(), last_resume, "identify"), last_resume);
  fake.Dispatch("C2C_MESSAGE_CREATE", FakeQQ::C2C("m3", "u1", "fresh session"));
  ASSERT_TRUE(fake.WaitFor([&] { return r.texts().size() == 3; }));
  EXPECT_EQ(r.texts().back(), "fresh session");
}

TEST(QQReceiverTest, APlatformThatRefusesEveryIdentifyIsNotHammered) {
  FakeQQ fake;
  fake.set_refuse_identify(true);
  {
    // Waits of 50, 100, 200 and 200 ms add up to 550, so about six attempts fit into the 600 ms,
    // the quick retry included. The block ends the receiver before the counts are read, so they no
    // longer change.
    Running r(fake);  // waits 50 ms, doubling to 200 ms
    std::this_thread::sleep_for(600ms);
  }
  // One quick retry, then the back-off: a handful of attempts, not hundreds.
  EXPECT_GE(fake.connections(), 2);
  EXPECT_LE(fake.connections(), 8);
}

TEST(QQReceiverTest, EventsCarryTheMessage) {
  Message m{.chat_type = "group", .sender_id = "u2", .group_name = "g1", .text = "hi", .images = {"data:x"},
            .reply_target = "g1", .reply_type = "group", .raw_message_id = "m3"};
  event::AgentEvent e = EventFromMessage(m);
  EXPECT_EQ(e.reply_hint, "QQ user sent a group message, you MUST use QQ tool to reply");
  EXPECT_EQ(e.content, "hi");
  // The whole object is compared, so a missing or an extra key fails. The group name comes out as
  // group_openid and the raw message id as message_id, while text and images have fields of their
  // own in the event and are not repeated here.
  EXPECT_EQ(e.payload, Json({{"chat_type", "group"}, {"sender_id", "u2"}, {"group_openid", "g1"},
                             {"reply_target", "g1"}, {"reply_type", "group"}, {"message_id", "m3"}}));
  EXPECT_EQ(e.images, std::vector<std::string>{"data:x"});
  // The chat type is worked into the hint, so changing it alone must change the sentence.
  m.chat_type = "c2c";
  EXPECT_EQ(EventFromMessage(m).reply_hint, "QQ user sent a c2c message, you MUST use QQ tool to reply");
}

}  // namespace
}  // namespace tarnwick::platform::qq
