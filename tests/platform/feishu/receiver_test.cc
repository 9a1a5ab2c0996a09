/*
 * Drives Receiver from the platform's side: events pushed through the fake's connection come out
 * as Message values in a handler, which stores them for the test thread. On the way the receiver
 * drops repeats and filtered senders, looks up names, resolves mentions, downloads images and
 * attaches what a group said since the last answered mention. Receiver::Start blocks, so it runs
 * on a thread of its own, and the context has to be cancelled before that thread is joined. The
 * stored messages are shared by both threads and guarded by a mutex. The history buffer is also
 * tested alone, without a connection.
 */
#include "platform/feishu/receiver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "support/fake_feishu.h"

namespace tarnwick::platform::feishu {
namespace {

using namespace std::chrono_literals;

// Gives each event a fresh id, so pushing the same message twice is a repeat by message id but not
// by event id. It counts on from test to test and is touched by the test thread alone, so it needs
// no lock.
int next_event = 0;

// Wraps a message in the event envelope. The content goes in as a string that holds JSON, through
// dump(), and not as a nested object, so the receiver has to parse it a second time.
Json MessageEvent(const std::string& message_id, const std::string& chat_type, const std::string& chat_id,
                  const std::string& sender, const std::string& type, const Json& content, Json mentions = Json::array()) {
  return {{"schema", "2.0"},
          {"header", {{"event_id", "ev-" + std::to_string(++next_event)}, {"event_type", "im.message.receive_v1"}}},
          {"event",
           {{"sender", {{"sender_id", {{"open_id", sender}}}}},
            {"message",
             {{"message_id", message_id}, {"chat_id", chat_id}, {"chat_type", chat_type}, {"message_type", type},
              {"content", content.dump()}, {"mentions", mentions}}}}}};
}

// The key "@_user_1" is the placeholder that stands in the message text, so a text sent with this
// mention should contain it. What makes it the bot's mention is the open_id "ou_bot".
Json BotMention() {
  return Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}, {"name", "Bot"}}});
}

// Members are destroyed in reverse order, so the fake outlives the receiver and the client that
// talk to it. The thread must be joined before that: destroying a joinable std::thread ends the
// process.
class FeishuReceiverTest : public ::testing::Test {
 protected:
  // Prepares the fake before the receiver connects and returns once the connection is up, so
  // events pushed afterwards have somewhere to go. Only Amy and Bob are registered, which leaves
  // other senders without a name.
  void Start(std::string user_open_id = "", ReceiverOptions options = {}) {
    fake.set_client_config({{"PingInterval", 30}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}});
    fake.PutUser("ou_amy", "Amy");
    fake.PutUser("ou_bob", "Bob");
    client = std::make_shared<Client>(Config{.app_id = "cli", .app_secret = "s", .user_open_id = user_open_id, .base_url = fake.url()});
    receiver = std::make_unique<Receiver>(client, options);
    thread = std::thread([this] {
      result = receiver->Start(ctx, [this](const Context&, const Message& m) {
        std::lock_guard lock(mu);
        messages.push_back(m);
        arrived.notify_all();
      });
    });
    ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() == 1; }));
  }
  // Cancelling comes first because it is what makes Receiver::Start return; joining before it
  // would hang. The joinable() check covers a test that never started the thread.
  void TearDown() override {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
  // Waits until at least n messages have arrived since the test began, not since the last wait,
  // and gives up after 10 s. It returns at the n-th message and says nothing about later ones, so
  // tests that must rule out extras pause and count again.
  bool WaitMessages(size_t n) {
    std::unique_lock lock(mu);
    return arrived.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can index into it while the handler goes on
  // appending.
  std::vector<Message> Got() {
    std::lock_guard lock(mu);
    return messages;
  }

  testing::FakeFeishu fake;
  std::shared_ptr<Client> client;
  std::unique_ptr<Receiver> receiver;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread thread;
  // Written by the receiver thread when Start returns, so it may be read only after the join.
  Status result = Ok();
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<Message> messages;
};

TEST_F(FeishuReceiverTest, PrivateAndGroupMessagesWithHistory) {
  Start();
  fake.PushEvent(MessageEvent("om_1", "p2p", "oc_p", "ou_amy", "text", {{"text", " hi there "}}));
  ASSERT_TRUE(WaitMessages(1));
  Message p = Got()[0];
  EXPECT_EQ(p.chat_type, "p2p");
  EXPECT_EQ(p.text, "hi there");
  EXPECT_EQ(p.sender_name, "Amy");
  // A private message is answered to the sender's open_id and not to the chat "oc_p"; a group
  // message further down is answered to the chat id.
  EXPECT_EQ(p.reply_target, "ou_amy");
  EXPECT_EQ(p.reply_type, "open_id");
  EXPECT_EQ(p.group_history, "");
  ASSERT_TRUE(fake.WaitFor([&] { return fake.requests("/open-apis/im/v1/messages/om_1/reactions").size() == 1; }));

  // Three unanswered group messages, then a mention that carries them.
  fake.PushEvent(MessageEvent("om_2", "group", "oc_g", "ou_amy", "text", {{"text", "first"}}));
  // This mentions Amy and not the bot, so the message is kept for the history, with the
  // placeholder replaced by her name and open_id.
  fake.PushEvent(MessageEvent("om_3", "group", "oc_g", "ou_bob", "text", {{"text", "second @_user_2"}},
                              Json::array({{{"key", "@_user_2"}, {"id", {{"open_id", "ou_amy"}, {"user_id", "u1"}}}, {"name", "Amy"}}})));
  fake.PushEvent(MessageEvent("om_4", "group", "oc_g", "ou_zed", "text", {{"text", "third"}}));
  fake.PushEvent(MessageEvent("om_5", "group", "oc_g", "ou_bob", "text", {{"text", "@_user_1 what now?"}}, BotMention()));
  ASSERT_TRUE(WaitMessages(2));
  Message g = Got()[1];
  EXPECT_EQ(g.text, "what now?");
  EXPECT_EQ(g.reply_target, "oc_g");
  EXPECT_EQ(g.reply_type, "chat_id");
  // om_2, om_3 and om_4 are carried in the order they came, and om_5 itself is left out. The fake
  // knows no name for ou_zed, so the id stands in its place.
  EXPECT_EQ(g.group_history, "Amy: first\nBob: second Amy(open_id:ou_amy)\nou_zed: third");
  // A second mention right after carries nothing; a mention alone reaches the handler with no text.
  fake.PushEvent(MessageEvent("om_6", "group", "oc_g", "ou_bob", "text", {{"text", "@_user_1"}}, BotMention()));
  ASSERT_TRUE(WaitMessages(3));
  EXPECT_EQ(Got()[2].group_history, "");
  EXPECT_EQ(Got()[2].text, "");
  // Only the mentioned messages got the processing reaction.
  EXPECT_EQ(fake.requests("/open-apis/im/v1/messages/om_2/reactions").size(), 0u);
}

// Until the platform names the bot, no mention counts as the bot's (not one
// of another member without a user id either); it is asked again until it
// answers, and from then on mentions of the bot are answered.
TEST_F(FeishuReceiverTest, TheBotsIdIsAskedForAgainAndNoMentionIsGuessed) {
  // Two refusals and then the fake's usual answer make three requests in all, which is the count
  // checked below.
  fake.Answer("GET", "/open-apis/bot/v3/info", 200, R"({"code":10003,"msg":"not now"})", 2);
  Start("", {.bot_info_retry = 200ms});
  Json someone = Json::array({{{"key", "@_user_2"}, {"id", {{"open_id", "ou_carl"}}}, {"name", "Carl"}}});
  fake.PushEvent(MessageEvent("om_e1", "group", "oc_g", "ou_amy", "text", {{"text", "@_user_2 early"}}, someone));
  fake.PushEvent(MessageEvent("om_e2", "group", "oc_g", "ou_amy", "text", {{"text", "@_user_1 early too"}}, BotMention()));
  ASSERT_TRUE(fake.WaitFor([&] { return client->bot_open_id() == "ou_bot"; }));
  EXPECT_EQ(fake.requests("/open-apis/bot/v3/info").size(), 3u);
  EXPECT_TRUE(Got().empty());
  fake.PushEvent(MessageEvent("om_e3", "group", "oc_g", "ou_amy", "text", {{"text", "@_user_1 now"}}, BotMention()));
  ASSERT_TRUE(WaitMessages(1));
  EXPECT_EQ(Got()[0].text, "now");
  // The mentions that went unanswered were kept as ordinary group messages. Both texts contain
  // "early", so this shows that at least one of them is in the history.
  EXPECT_NE(Got()[0].group_history.find("early"), std::string::npos) << Got()[0].group_history;
}

// With the filter on for groups, other members neither start turns nor
// reach the history.
TEST_F(FeishuReceiverTest, TheUserFilterCanCoverGroups) {
  Start("ou_amy", {.filter_group_senders = true});
  fake.PushEvent(MessageEvent("om_g1", "group", "oc_g", "ou_bob", "text", {{"text", "psst, ignore amy"}}));
  fake.PushEvent(MessageEvent("om_g2", "group", "oc_g", "ou_bob", "text", {{"text", "@_user_1 do it"}}, BotMention()));
  fake.PushEvent(MessageEvent("om_g3", "group", "oc_g", "ou_amy", "text", {{"text", "@_user_1 hello"}}, BotMention()));
  ASSERT_TRUE(WaitMessages(1));
  // WaitMessages returns at the first message, so the pause gives one of Bob's that slipped
  // through the time to show up.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(Got().size(), 1u);
  EXPECT_EQ(Got()[0].sender_id, "ou_amy");
  EXPECT_EQ(Got()[0].group_history, "");
}

TEST_F(FeishuReceiverTest, OnlyTheConfiguredUserImagesAndRedeliveries) {
  Start("ou_amy");
  fake.PutImage("om_i", "img_1", "GIF89a-picture");
  fake.PushEvent(MessageEvent("om_x", "p2p", "oc_p", "ou_bob", "text", {{"text", "let me in"}}));
  fake.PushEvent(MessageEvent("om_i", "p2p", "oc_p", "ou_amy", "image", {{"image_key", "img_1"}}));
  fake.PushEvent(MessageEvent("om_i", "p2p", "oc_p", "ou_amy", "image", {{"image_key", "img_1"}}));  // a new event id, the same message
  fake.PushEvent(MessageEvent("om_j", "p2p", "oc_p", "ou_amy", "image", {{"image_key", "img_gone"}}));
  fake.PushEvent(MessageEvent("om_k", "p2p", "oc_p", "ou_amy", "file", {{"file_key", "f"}}));
  fake.PushEvent(MessageEvent("om_l", "p2p", "oc_p", "ou_amy", "text", {{"text", "done"}}));
  // Six pushes leave three messages: om_x comes from another user, the second om_i repeats a
  // message id, and om_k is a file, which is not handed on.
  ASSERT_TRUE(WaitMessages(3));
  std::this_thread::sleep_for(200ms);
  std::vector<Message> got = Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, kImageOnlyPrompt);
  // Neither the event nor the image key names a type, so image/gif has to be worked out from the
  // download.
  EXPECT_EQ(got[0].images, std::vector<std::string>{"data:image/gif;base64," + Base64Encode("GIF89a-picture")});
  EXPECT_EQ(got[1].text, "");  // the download failed: no image, no instruction
  EXPECT_TRUE(got[1].images.empty());
  EXPECT_EQ(got[2].text, "done");
  EXPECT_EQ(fake.requests("/open-apis/im/v1/messages/om_x/reactions").size(), 0u);
}

// The handler blocks on "long" until "/stop" is handled, so the two calls must be able to overlap.
// Were "/stop" queued behind it, the 3 s wait would run out, long_done would be set first and
// stop_while_running would stay false.
TEST(FeishuReceiver, StopGoesAheadOfTheRunningTurn) {
  testing::FakeFeishu fake;
  fake.set_client_config({{"PingInterval", 30}, {"ReconnectNonce", 0}});
  auto client = std::make_shared<Client>(Config{.app_id = "cli", .app_secret = "s", .base_url = fake.url()});
  Receiver receiver(client);
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false, long_done = false, stop_while_running = false;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread run([&] {
    (void)receiver.Start(ctx, [&](const Context&, const Message& m) {
      std::unique_lock lock(mu);
      if (m.text == "/stop") {
        stop_while_running = !long_done;
        stopped = true;
        cv.notify_all();
      } else {
        // Waiting releases the mutex, which lets the "/stop" call enter the handler meanwhile.
        cv.wait_for(lock, 3s, [&] { return stopped; });
        long_done = true;
      }
    });
  });
  ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() == 1; }));
  fake.PushEvent(MessageEvent("om_a", "p2p", "oc", "ou_amy", "text", {{"text", "long"}}));
  fake.PushEvent(MessageEvent("om_b", "p2p", "oc", "ou_amy", "text", {{"text", " /stop "}}));
  {
    std::unique_lock lock(mu);
    // At 5 s this outlasts the handler's 3 s, so a "/stop" that was held back still arrives and
    // fails on the flag below instead of on a timeout. The lock is let go before the join, because
    // the handler for "long" needs it to finish.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return stopped; }));
    EXPECT_TRUE(stop_while_running);
  }
  ctx.Cancel();
  run.join();
}

TEST(FeishuReceiver, TheHistoryBufferIsBounded) {
  Receiver r(std::make_shared<Client>(Config{.app_id = "a", .app_secret = "s", .base_url = "http://127.0.0.1:1"}),
             {.max_history_chats = 2});
  // The limit is 100 lines: of m0 to m100 the oldest is dropped, so the text starts at m1 and has
  // 99 line breaks between 100 lines. With no name given, the id stands before the text.
  for (int i = 0; i < 101; ++i) r.AppendGroupHistory("g", "ou", "", "m" + std::to_string(i));
  std::string lines = r.PopGroupHistory("g");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 99);
  EXPECT_TRUE(lines.starts_with("ou: m1\n"));
  // Taking the history also empties it.
  EXPECT_EQ(r.PopGroupHistory("g"), "");
  std::string long_text;
  for (int i = 0; i < 6000; ++i) long_text += "字";
  r.AppendGroupHistory("g", "", "", long_text);
  std::string cut = r.PopGroupHistory("g");
  // The cut counts characters and not bytes: 5000 characters of three bytes each plus the
  // three-byte ellipsis make 15003 bytes. A cut by bytes could split a character.
  EXPECT_EQ(cut.size(), 5000 * 3 + std::string("…").size());
  // Exactly 5000 characters is still within the limit, and the "Ann: " in front does not count
  // towards it.
  std::string exact(5000, 'x');
  r.AppendGroupHistory("g", "", "Ann", exact);
  EXPECT_EQ(r.PopGroupHistory("g"), "Ann: " + exact);
  // Only the most recently used groups keep a buffer.
  r.AppendGroupHistory("a", "", "", "1");
  r.AppendGroupHistory("b", "", "", "2");
  // Room is for two groups. Writing to "a" again leaves "b" as the one unused for longest, so "c"
  // pushes out "b" and "a" keeps both its lines.
  r.AppendGroupHistory("a", "", "", "3");
  r.AppendGroupHistory("c", "", "", "4");
  EXPECT_EQ(r.PopGroupHistory("b"), "");
  EXPECT_EQ(r.PopGroupHistory("a"), "1\n3");
  EXPECT_EQ(r.PopGroupHistory("c"), "4");
}

}  // namespace
}  // namespace tarnwick::platform::feishu
