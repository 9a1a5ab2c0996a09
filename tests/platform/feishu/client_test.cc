/*
 * Tests the Feishu text helpers and the API client against a fake Feishu server in the same
 * process. Each client gets the fake's URL as its base; the fake answers from what the test has
 * put there, or with a canned reply set through Answer, and hands back the requests it received.
 * Those requests serve two purposes: their targets and bodies show what the client sends, and
 * their number shows when it stays off the network.
 */
#include "platform/feishu/client.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/capture.h"
#include "support/fake_feishu.h"

namespace tarnwick::platform::feishu {
namespace {

TEST(FeishuToolkit, SplitMarkdownKeepsCharactersAndParagraphsWhole) {
  std::string exact(25000, 'a');
  // The limit is inclusive and counted in bytes: exactly 25000 is still one chunk.
  EXPECT_EQ(SplitMarkdown(exact, 25000).size(), 1u);
  // The character takes three bytes in UTF-8, which makes 25002 in all. A cut at 25000 would leave
  // one of its bytes in the first chunk, so the chunk ends early, at 24999.
  std::string over = std::string(24999, 'a') + "中";  // the cut would fall inside the character
  std::vector<std::string> two = SplitMarkdown(over, 25000);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], std::string(24999, 'a'));
  EXPECT_EQ(two[1], "中");
  // 20000 + 2 + 4000 + 6 + 3000 = 27008 bytes. The newline after "line" ends at 24008 and would
  // fit the limit, but the blank line at 20002 wins: a paragraph break is preferred to a later
  // line break.
  std::string paragraphs = std::string(20000, 'a') + "\n\n" + std::string(4000, 'b') + "\nline\n" + std::string(3000, 'c');
  std::vector<std::string> parts = SplitMarkdown(paragraphs, 25000);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], std::string(20000, 'a') + "\n\n");  // the blank line stays with the first chunk
  EXPECT_EQ(parts[0] + parts[1], paragraphs);
  // Where the cuts fall is left open here. What must hold for any split is that no chunk exceeds
  // the limit and that the chunks joined give the input back, newlines included.
  std::vector<std::string> tiny = SplitMarkdown("ab\ncd\n\nef中文", 4);
  std::string joined;
  for (const std::string& p : tiny) {
    EXPECT_LE(p.size(), 4u);
    joined += p;
  }
  EXPECT_EQ(joined, "ab\ncd\n\nef中文");
  EXPECT_EQ(SplitMarkdown("中", 1), std::vector<std::string>{"中"});  // a character longer than the limit goes whole
  // Even a limit of 0 must yield the text and come to an end, not loop on empty chunks.
  EXPECT_EQ(SplitMarkdown("x", 0), std::vector<std::string>{"x"});
}

// JPEG is also the answer for anything not recognised, which covers "BM...." and the bare "GIF",
// too short to count as a GIF header.
TEST(FeishuToolkit, ImageTypes) {
  struct Case {
    std::string bytes, mime;
  } cases[] = {{"GIF89a", "image/gif"}, {"GIF", "image/jpeg"}, {"\x89PNG\r\n", "image/png"},
               {"RIFF....WEBP", "image/webp"}, {"\xFF\xD8\xFF\xE0", "image/jpeg"}, {"BM....", "image/jpeg"}};
  for (const Case& c : cases) EXPECT_EQ(DetectImageMIME(c.bytes), c.mime) << c.bytes;
}

TEST(FeishuToolkit, MentionsWithAndWithoutTheBotsOpenID) {
  testing::FakeFeishu fake;
  // Six entries, four mentions: the string and the null are skipped, while the object with nothing
  // but a key is kept. That one, mentions[3], has no open_id and matters for the checks without a
  // bot id below.
  Json raw = ParseJson(R"([
    {"key": "@_user_1", "id": {"open_id": "ou_bot", "user_id": ""}, "name": "Bot"},
    {"key": "@_user_2", "id": {"open_id": "ou_amy", "user_id": "u_amy"}, "name": "Amy"},
    {"key": "@_user_3", "id": {"open_id": "ou_nameless", "user_id": "u_3"}},
    "garbage", {"key": "@_user_4"}, null])").value();
  std::vector<Mention> mentions = MentionsOf(raw);
  ASSERT_EQ(mentions.size(), 4u);

  Client known({.app_id = "cli", .app_secret = "s", .base_url = fake.url()});
  known.InitBotOpenID(Context::Background());
  EXPECT_EQ(known.bot_open_id(), "ou_bot");
  EXPECT_TRUE(known.IsBotMentioned(mentions));
  EXPECT_FALSE(known.IsBotMentioned({mentions[1], mentions[3]}));
  // The bot's own key disappears, other keys become name(open_id:...), and a missing name is
  // replaced by the open_id. The blanks left at both ends are trimmed, so a message that only
  // mentions the bot becomes empty.
  EXPECT_EQ(known.ReplaceMentionKeys("@_user_1 hello @_user_2 and @_user_3 ", mentions),
            "hello Amy(open_id:ou_amy) and ou_nameless(open_id:ou_nameless)");
  EXPECT_EQ(known.ReplaceMentionKeys("@_user_1", mentions), "");

  // Without the bot's id no mention counts: not even one without a user id.
  fake.Answer("GET", "/open-apis/bot/v3/info", 200, R"({"code":10003,"msg":"no bot"})");
  testing::CaptureStdout capture;
  Client unknown({.app_id = "cli", .app_secret = "s", .base_url = fake.url()});
  EXPECT_FALSE(unknown.InitBotOpenID(Context::Background()));
  std::string log = capture.Finish();
  EXPECT_EQ(unknown.bot_open_id(), "");
  EXPECT_NE(log.find("Feishu: failed to fetch bot open_id (code=10003, msg=no bot, bot.open_id missing)"),
            std::string::npos)
      << log;
  EXPECT_FALSE(unknown.IsBotMentioned({mentions[0]}));
  // mentions[3] has an empty open_id and the client's bot id is empty as well. A plain comparison
  // would make the two equal and have the bot answer messages not meant for it.
  EXPECT_FALSE(unknown.IsBotMentioned(mentions));

  Client configured({.app_id = "cli", .app_secret = "s", .bot_open_id = "ou_set", .base_url = fake.url()});
  configured.InitBotOpenID(Context::Background());
  EXPECT_EQ(configured.bot_open_id(), "ou_set");
  EXPECT_TRUE(fake.requests("/open-apis/bot").size() == 2u);  // the configured id needs no call
}

TEST(FeishuToolkit, DisplayNamesAreCachedAndBounded) {
  testing::FakeFeishu fake;
  fake.PutUser("ou_amy", "Amy");
  Client c({.app_id = "cli", .app_secret = "s", .base_url = fake.url()});
  EXPECT_EQ(c.GetUserDisplayName(Context::Background(), "ou_amy"), "Amy");
  EXPECT_EQ(c.GetUserDisplayName(Context::Background(), "ou_amy"), "Amy");
  EXPECT_EQ(c.GetUserDisplayName(Context::Background(), "ou_who"), "ou_who");  // refused: the id itself
  EXPECT_EQ(c.GetUserDisplayName(Context::Background(), ""), "");
  std::vector<testing::FakeFeishuRequest> lookups = fake.requests("/open-apis/contact/v3/users/");
  // Four calls, two requests: the second "ou_amy" comes from the cache and the empty id is never
  // looked up.
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].target, "/open-apis/contact/v3/users/ou_amy?user_id_type=open_id");
  // The slashes are percent-encoded, so an id remains a single path segment and cannot lead the
  // request to another endpoint.
  EXPECT_EQ(c.GetUserDisplayName(Context::Background(), "a/../../x"), "a/../../x");
  EXPECT_EQ(fake.requests("/open-apis/contact/v3/users/").back().path, "/open-apis/contact/v3/users/a%2F..%2F..%2Fx");

  // The fake knows none of these users, yet they displace "ou_amy". Refused lookups therefore take
  // up places in the cache too, and the bound covers them.
  for (size_t i = 0; i < Client::kMaxCachedNames + 5; ++i) c.GetUserDisplayName(Context::Background(), "ou_" + std::to_string(i));
  size_t before = fake.requests("/open-apis/contact").size();
  c.GetUserDisplayName(Context::Background(), "ou_amy");  // pushed out of the cache: asked again
  EXPECT_EQ(fake.requests("/open-apis/contact").size(), before + 1);
}

TEST(FeishuToolkit, CardsImagesAndReactions) {
  testing::FakeFeishu fake;
  Client c({.app_id = "cli", .app_secret = "s", .base_url = fake.url()});
  // 24990 + 1 + 100 = 25091 bytes, just over one card. The cut comes after the newline, which
  // gives chunks of 24991 and 100 bytes.
  std::string text = std::string(24990, 'x') + "\n" + std::string(100, 'y');
  ASSERT_TRUE(c.SendMarkdown(Context::Background(), "oc_1", "chat_id", text).ok());
  EXPECT_EQ(fake.cards(), (std::vector<std::string>{std::string(24990, 'x') + "\n", std::string(100, 'y')}));
  testing::FakeFeishuRequest first = fake.requests("/open-apis/im/v1/messages")[0];
  EXPECT_EQ(first.target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  Json body = first.Json();
  EXPECT_EQ(body["receive_id"], "oc_1");
  EXPECT_EQ(body["msg_type"], "interactive");
  // The card travels as a JSON string inside the JSON body, so it has to be parsed a second time.
  Json card = ParseJson(body["content"].get<std::string>()).value();
  EXPECT_EQ(card["schema"], "2.0");
  EXPECT_EQ(card["config"]["wide_screen_mode"], true);
  EXPECT_EQ(card["body"]["direction"], "vertical");

  // Feishu reports refusals in the body's code under HTTP 200. The client must treat this as a
  // failure and say which chunk it concerns.
  fake.Answer("POST", "/open-apis/im/v1/messages", 200, R"({"code":230002,"msg":"bot not in chat"})", 1);
  Status refused = c.SendMarkdown(Context::Background(), "oc_1", "chat_id", text);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToString(), "failed to send chunk 1/2: feishu API error: code=230002, msg=bot not in chat");

  fake.PutImage("om_1", "img_k", "GIF89a-bytes");
  Result<std::string> image = c.DownloadImage(Context::Background(), "om_1", "img_k");
  ASSERT_TRUE(image.ok()) << image.error().ToString();
  // The type in the data URL is taken from the first bytes of the image.
  EXPECT_EQ(*image, "data:image/gif;base64," + Base64Encode("GIF89a-bytes"));
  EXPECT_EQ(fake.requests("/open-apis/im/v1/messages/om_1/resources/").back().target,
            "/open-apis/im/v1/messages/om_1/resources/img_k?type=image");
  // Here too the key is escaped into one path segment. The fake has no such image, and its code
  // and message must come through in the error.
  Result<std::string> gone = c.DownloadImage(Context::Background(), "om_1", "img/../x");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().ToString(), "feishu image API error: code=234003, msg=File not in msg.");
  EXPECT_EQ(fake.requests("/open-apis/im/v1/messages/om_1/resources/").back().path,
            "/open-apis/im/v1/messages/om_1/resources/img%2F..%2Fx");

  ASSERT_TRUE(c.AddProcessingReaction(Context::Background(), "om_1").ok());
  testing::FakeFeishuRequest reaction = fake.requests("/open-apis/im/v1/messages/om_1/reactions").back();
  EXPECT_EQ(reaction.Json(), (Json{{"reaction_type", {{"emoji_type", "Typing"}}}}));
  // With every attempt on om_2 refused, the final error has to carry the API's code and message,
  // not just the fact of the failure.
  fake.Answer("POST", "/open-apis/im/v1/messages/om_2/reactions", 200, R"({"code":231001,"msg":"reaction type is invalid"})");
  Status no = c.AddProcessingReaction(Context::Background(), "om_2");
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().ToString(),
            "all reaction candidates failed: feishu reaction API error: code=231001, msg=reaction type is invalid");
}

}  // namespace
}  // namespace tarnwick::platform::feishu
