/*
 * Exercises the Weixin client, first its plain functions and then whole requests. Splitting,
 * decryption and parsing are called directly with hand-built input. The fixture tests run a Client
 * against FakeWeixin, which plays both the API and the CDN, records the requests it gets and can
 * be told to fail the next send. Ciphertext comes from the openssl command, which therefore has to
 * be installed. Each test has its own fake, so indexes into the recorded requests start from zero.
 */
#include "platform/weixin/client.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "support/fake_weixin.h"
#include "support/scoped.h"

namespace tarnwick::platform::weixin {
namespace {

using testing::FakeWeixin;

// Encrypts with the openssl command-line tool, so our decryption is checked
// against an implementation we did not write.
std::string OpensslEncrypt(const std::string& plain, const std::string& key) {
  // openssl enc takes the key as hex and appends PKCS7 padding by default, so 16 bytes of
  // plaintext come out as 32. Tests that need a chosen last block cut the padding block off.
  Result<RunResult> r = RunProcess(Context::Background(),
                                   {.argv = {"openssl", "enc", "-aes-128-ecb", "-K", HexEncode(key), "-nosalt"}},
                                   {.input = plain});
  EXPECT_TRUE(r.ok() && r->status.ok()) << (r.ok() ? r->err : r.error().ToString());
  return r.ok() ? r->out : "";
}

const std::string kKey = "0123456789abcdef";  // 16 bytes
// 108 bytes, not a multiple of 16, so encryption adds 4 bytes of padding and gives 112.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x');

TEST(WeixinSplitTest, CutsAtBlankLinesLinesOrCharacterBoundaries) {
  // A 3-byte character straddles the 4096-byte limit.
  std::string wide = std::string(4095, 'a') + "\u4e2d" + std::string(900, 'b');
  // This text and the next exceed 4096 bytes, yet the cut goes back to the break near byte 3000.
  // The separator stays with the first chunk: 3000 + 2 = 3002 for the blank line, 3000 + 1 = 3001
  // for the single newline.
  std::string blank = std::string(3000, 'a') + "\n\n" + std::string(3000, 'b');
  std::string line = std::string(3000, 'a') + "\n" + std::string(3000, 'b');
  struct Case {
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {"short", {5}},
      {std::string(5000, 'x'), {4096, 904}},
      {wide, {4095, 3 + 900}},
      {blank, {3002, 3000}},
      {line, {3001, 3000}},
      {std::string(9000, 'y'), {4096, 4096, 808}},
  };
  // In the wide case a cut at 4096 would keep one byte of the 3-byte character, so the first chunk
  // ends at 4095 and the rest is 3 + 900 = 903.
  for (const Case& c : cases) {
    std::vector<std::string> chunks = SplitPlainText(c.text, kMaxMessageBytes);
    std::vector<size_t> sizes;
    for (const std::string& chunk : chunks) {
      sizes.push_back(chunk.size());
      EXPECT_TRUE(IsValidUtf8(chunk));
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(Join(chunks, ""), c.text);
  }
}

TEST(WeixinCryptoTest, DecryptsWhatOpensslEncryptsAndRefusesWrongKeysAndPadding) {
  std::string cipher = OpensslEncrypt(kPng, kKey);
  ASSERT_EQ(cipher.size() % 16, 0u);
  // The fallback "?" tells a failed decryption from an empty result, which is what empty
  // ciphertext must give.
  EXPECT_EQ(DecryptAES128ECB(cipher, kKey).value_or("?"), kPng);
  EXPECT_EQ(DecryptAES128ECB("", kKey).value_or("?"), "");

  Result<std::string> odd = DecryptAES128ECB(cipher.substr(1), kKey);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().ToString(), fmt::format("ciphertext length {} is not a multiple of block size 16", cipher.size() - 1));
  // A block whose last byte decrypts to 0.
  std::string zero_block = OpensslEncrypt(std::string(16, '\0'), kKey).substr(0, 16);
  // The first 16 bytes leave out the padding block openssl added, so the zeros themselves are read
  // as padding. PKCS7 allows 1 to 16 here.
  Result<std::string> zero = DecryptAES128ECB(zero_block, kKey);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().ToString(), "invalid PKCS7 padding byte: 0");
  // The last byte claims two bytes of padding, the byte before it disagrees:
  // what a wrong key typically leaves.
  std::string bad_block = OpensslEncrypt(std::string(15, 'a') + "\x02", kKey).substr(0, 16);
  Result<std::string> bad = DecryptAES128ECB(bad_block, kKey);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "invalid PKCS7 padding (wrong key?)");
}

TEST(WeixinParseTest, DecodesUpdatesTotally) {
  Result<UpdatesPage> page = ParseUpdates(R"({"ret":0,"get_updates_buf":"c9","msgs":[
      {"from_user_id":"u1","context_token":"t1","item_list":[
          {"type":1,"text_item":{"text":"first"}},{"type":1,"text_item":{"text":""}},
          {"type":1,"text_item":{"text":"second"}},{"type":2,"image_item":{"url":"http://x/i.png"}},
          {"type":2,"image_item":null},{"type":"1"},7]},
      {"from_user_id":5,"item_list":{"type":1}},
      "junk",
      {"from_user_id":"u2","item_list":[{"type":3}]}]})");
  ASSERT_TRUE(page.ok()) << page.error().ToString();
  EXPECT_EQ(page->cursor, "c9");
  // Four entries come in and three survive: the string is dropped, while an object whose fields
  // have the wrong types is kept with those fields empty.
  ASSERT_EQ(page->messages.size(), 3u);
  EXPECT_EQ(page->messages[0].text, "second");
  EXPECT_EQ(page->messages[0].context_token, "t1");
  // The null image_item, the item whose type is a string and the bare number add nothing and cause
  // no error.
  ASSERT_EQ(page->messages[0].images.size(), 1u);
  EXPECT_EQ(page->messages[0].images[0].url, "http://x/i.png");
  EXPECT_EQ(page->messages[1].from_user_id, "");
  EXPECT_TRUE(page->messages[2].text.empty() && page->messages[2].images.empty());

  struct Bad {
    std::string body, error;
    bool expired;
  } bad[] = {
      {"<html>502</html>", "getupdates: the answer is not JSON", false},
      {"[1]", "getupdates: the answer is not a JSON object", false},
      {R"({"ret":1,"errcode":0,"errmsg":"busy"})", "getupdates: ret=1, errcode=0, errmsg=busy", false},
      {R"({"ret":0,"errcode":-14,"errmsg":"session timeout"})", "getupdates: ret=0, errcode=-14", true},
  };
  for (const Bad& b : bad) {
    Result<UpdatesPage> r = ParseUpdates(b.body);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_TRUE(r.error().ToString().starts_with(b.error)) << r.error().ToString();
    // Expiry has an error code of its own, so a caller can treat it differently from a passing
    // failure. Here errcode -14 sets it even though ret is 0.
    EXPECT_EQ(r.error().Is(ErrorCode::kPermissionDenied), b.expired) << b.body;
  }
}

class WeixinClientTest : public ::testing::Test {
 protected:
  Client MakeClient() { return Client(Config{fake.base_url(), fake.cdn_url(), "bot-secret", "bot1", ""}); }
  FakeWeixin fake;
};

TEST_F(WeixinClientTest, SendsChunksWithTheUsersContextTokenAndTheTokenOnlyToTheApi) {
  Client client = MakeClient();
  client.SetUserToken("u1", "ctx-9");
  client.SetUserToken("u1", "");  // ignored
  ASSERT_TRUE(client.SendMessage(Context::Background(), "u1", std::string(5000, 'z')).ok());
  std::vector<nlohmann::json> sent = fake.sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& m : sent) {
    EXPECT_EQ(m["to_user_id"], "u1");
    EXPECT_EQ(m["context_token"], "ctx-9");
    EXPECT_EQ(m["from_user_id"], "");
    EXPECT_EQ(m["message_type"], 2);
    EXPECT_TRUE(m["client_id"].get<std::string>().starts_with("tarnwick-"));
  }
  EXPECT_NE(sent[0]["client_id"], sent[1]["client_id"]);
  EXPECT_EQ(fake.bodies("/ilink/bot/sendmessage")[0]["base_info"]["channel_version"], "1.0.3");
  for (const auto& h : fake.api_headers()) {
    EXPECT_EQ(h.at("authorization"), "Bearer bot-secret");
    EXPECT_EQ(h.at("authorizationtype"), "ilink_bot_token");
    Result<std::string> uin = Base64Decode(h.at("x-wechat-uin"));
    ASSERT_TRUE(uin.ok());
    EXPECT_EQ(uin->find_first_not_of("0123456789"), std::string::npos);
  }

  // An image download goes to the CDN and gives a request to compare with the API ones: the bot
  // token must be absent there, though the authorizationtype header is still sent.
  fake.PutMedia("p1", OpensslEncrypt(kPng, kKey));
  Result<std::string> image = client.DownloadImage(
      Context::Background(), ImageItem{.aeskey = HexEncode(kKey), .media = CDNMedia{"p1", ""}, .url = ""});
  ASSERT_TRUE(image.ok()) << image.error().ToString();
  ASSERT_EQ(fake.cdn_headers().size(), 1u);
  EXPECT_EQ(fake.cdn_headers()[0].count("authorization"), 0u);
  EXPECT_EQ(fake.cdn_headers()[0].at("authorizationtype"), "ilink_bot_token");
}

TEST_F(WeixinClientTest, ASendIsOnlyASuccessWhenThePlatformSaysSo) {
  Client client = MakeClient();
  struct Case {
    testing::FakeWeixinAnswer answer;
    std::string error;
  } cases[] = {
      {{502, "bad gateway"}, "Weixin sendMessage HTTP 502"},
      {{200, "not json"}, "Weixin sendMessage: the answer cannot be decoded"},
      {{200, R"({"ret":0,"errcode":-2,"errmsg":"too many"})"},
       "Weixin sendMessage API error: ret=0, errcode=-2, errmsg=too many"},
  };
  for (const Case& c : cases) {
    fake.FailNextSend(c.answer);
    Status s = client.SendMessage(Context::Background(), "u1", "hi");
    ASSERT_FALSE(s.ok());
    // The prefix gives the failing chunk and the total; "hi" fits in one chunk, hence 1/1. The
    // third case fails on errcode although HTTP says 200 and ret is 0.
    EXPECT_TRUE(s.error().ToString().starts_with("send chunk 1/1: " + c.error)) << s.error().ToString();
  }
  EXPECT_TRUE(client.SendMessage(Context::Background(), "u1", "hi").ok());
}

TEST_F(WeixinClientTest, DownloadsImagesWithEveryKeyForm) {
  Client client = MakeClient();
  fake.PutMedia("enc", OpensslEncrypt(kPng, kKey));
  fake.PutMedia("plain", kPng);
  const std::string png_url = "data:image/png;base64," + Base64Encode(kPng);
  // Each row pairs an image reference with the expected start of the result or of the error. The
  // key may be hex in aeskey, or Base64 in the media reference, made from either the 16 raw bytes
  // or their 32 hex digits. Without a media reference the url is handed back as it is.
  struct Case {
    ImageItem item;
    std::string url_or_error;
  } cases[] = {
      {{HexEncode(kKey), CDNMedia{"enc", ""}, ""}, png_url},
      {{"", CDNMedia{"enc", Base64Encode(kKey)}, ""}, png_url},
      {{"", CDNMedia{"enc", Base64Encode(HexEncode(kKey))}, ""}, png_url},
      {{"", CDNMedia{"plain", Base64Encode(std::string(24, 'k'))}, ""}, png_url},  // no usable key: as it came
      {{"", std::nullopt, "https://example.com/i.jpg"}, "https://example.com/i.jpg"},
      {{"", std::nullopt, ""}, "image has no CDN media reference"},
      {{"zz", CDNMedia{"enc", ""}, ""}, "decode hex aeskey"},
      {{"", CDNMedia{"enc", "!!!"}, ""}, "decode base64 aes_key"},
      {{HexEncode("fedcba9876543210"), CDNMedia{"enc", ""}, ""}, "AES decrypt"},
      {{HexEncode(kKey), CDNMedia{"missing", ""}, ""}, "CDN download status: 404"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = client.DownloadImage(Context::Background(), c.item);
    // Value and error text share one string, so a single prefix check covers both kinds of row.
    std::string got = r.ok() ? *r : r.error().ToString();
    EXPECT_TRUE(got.starts_with(c.url_or_error)) << got.substr(0, 120);
  }
}

TEST_F(WeixinClientTest, NoChildInheritsTheBotToken) {
  testing::ScopedEnv env;
  // The variable's name does not match anything given to the client, so the token has to be
  // recognised by its value.
  env.Set("WX_HOLDER", "bot-token-123456");
  // Building the client must be enough: no request is made before the child environment is
  // checked.
  Client client(Config{fake.base_url(), "", "bot-token-123456", "bot1", ""});
  for (const std::string& entry : EnvironWith({})) EXPECT_EQ(entry.find("bot-token-123456"), std::string::npos) << entry;
}

TEST_F(WeixinClientTest, TypingNeedsATicket) {
  Client client = MakeClient();
  std::string ticket = client.GetTypingTicket(Context::Background(), "u1");
  EXPECT_EQ(ticket, "ticket-1");
  // Without a ticket nothing may be sent, so of these two calls the fake sees just the second.
  client.SendTyping(Context::Background(), "u1", "", 1);
  client.SendTyping(Context::Background(), "u1", ticket, 1);
  ASSERT_EQ(fake.typing().size(), 1u);
  EXPECT_EQ(fake.typing()[0].status, 1);
  EXPECT_EQ(fake.bodies("/ilink/bot/getconfig")[0]["ilink_user_id"], "u1");
  // An unreachable platform: no ticket, no error.
  Client dead(Config{"http://127.0.0.1:1", "", "", "b", ""});
  EXPECT_EQ(dead.GetTypingTicket(Context::Background(), "u1"), "");
}

}  // namespace
}  // namespace tarnwick::platform::weixin
