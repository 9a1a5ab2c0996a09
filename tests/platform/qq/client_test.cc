/*
 * Tests Client and the clean-up of incoming text: getting a token, sending replies with it,
 * fetching images and turning emoticon tags into words. A caller asks for the token first and
 * passes it to each send, while the client keeps it for as long as its lifetime allows. Sends are
 * judged by the bodies the fake recorded and failures by their error text. DownloadImage takes no
 * token and may go through a proxy of its own.
 */
#include "platform/qq/client.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "platform/qq/content.h"
#include "support/capture.h"
#include "support/fake_qq.h"
#include "support/python_peer.h"
#include "support/scoped.h"

namespace tarnwick::platform::qq {
namespace {

using testing::FakeQQ;

// Both addresses point at the fake. The media proxy is left alone, so a test that wants one sets
// it on the returned copy.
Config ConfigFor(const FakeQQ& fake) {
  Config c;
  c.app_id = "app1";
  c.app_secret = "s3cret";
  c.base_url = fake.base_url();
  c.token_url = fake.token_url();
  return c;
}

TEST(QQClientTest, TokensAreCachedByTheirLifetimeAndBadAnswersAreErrors) {
  // The lifetime may come as a number or as a string holding one; other types are errors that name
  // what was found. Three calls in a row cost one fetch at 7200 but three at 30, where no token is
  // kept. For the error cases the fetch count is not looked at.
  struct Case {
    Json expires_in;
    int fetches_for_three_calls;
    std::string error;  // of the first call; "" when it works
  } cases[] = {
      {"7200", 1, ""},
      {7200, 1, ""},
      {7200.9, 1, ""},
      {30, 3, ""},  // shorter than the refresh margin: fetched every time
      {Json(), 0, "unexpected type for expires_in: null"},
      {"soon", 0, "parse expires_in string 'soon'"},
      {Json::array(), 0, "unexpected type for expires_in: array"},
  };
  for (const Case& c : cases) {
    // A new fake and client for each case, so that neither a cached token nor a fetch count
    // carries over.
    FakeQQ fake;
    fake.set_expires_in(c.expires_in);
    Client client(ConfigFor(fake));
    for (int i = 0; i < 3; ++i) {
      Result<std::string> token = client.GetAccessToken(Context::Background());
      if (!c.error.empty()) {
        ASSERT_FALSE(token.ok());
        EXPECT_NE(token.error().ToString().find(c.error), std::string::npos) << token.error().ToString();
        break;
      }
      ASSERT_TRUE(token.ok()) << c.expires_in.dump() << ": " << token.error().ToString();
    }
    if (c.error.empty()) {
      EXPECT_EQ(fake.token_bodies().size(), static_cast<size_t>(c.fetches_for_three_calls)) << c.expires_in.dump();
      EXPECT_EQ(fake.token_bodies()[0], Json({{"appId", "app1"}, {"clientSecret", "s3cret"}}));
    }
  }
}

TEST(QQClientTest, MessageBodiesSplittingAndRefusals) {
  FakeQQ fake;
  Client client(ConfigFor(fake));
  std::string token = client.GetAccessToken(Context::Background()).value();
  EXPECT_EQ(token, "tok-1");
  ASSERT_TRUE(client.SendC2CMessage(Context::Background(), token, "u1", "**hi**", "m1").ok());
  ASSERT_TRUE(client.SendC2CMessage(Context::Background(), token, "u1", "<faceType=1,faceId=\"13\">", "").ok());
  ASSERT_TRUE(client.SendGroupMessage(Context::Background(), token, "g/../../x", "hello", "m2").ok());
  std::vector<testing::FakeQQSend> sent = fake.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/v2/users/u1/messages");
  EXPECT_EQ(sent[0].authorization, "QQBot tok-1");
  // In a private chat this text goes out as markdown with msg_type 2, while the next one, which
  // holds an emoticon tag, goes as plain content with msg_type 0.
  EXPECT_EQ(sent[0].body["markdown"], Json({{"content", "**hi**"}}));
  EXPECT_EQ(sent[0].body["msg_type"], 2);
  EXPECT_EQ(sent[0].body["msg_id"], "m1");
  EXPECT_EQ(sent[1].body["content"], "<faceType=1,faceId=\"13\">");
  EXPECT_EQ(sent[1].body["msg_type"], 0);
  // With an empty message id the key is left out altogether, not sent as an empty string.
  EXPECT_FALSE(sent[1].body.contains("msg_id"));
  // An id never leaves its path segment.
  EXPECT_EQ(sent[2].path, "/v2/groups/g%2F..%2F..%2Fx/messages");
  EXPECT_EQ(sent[2].body["msg_type"], 0);
  EXPECT_EQ(sent[2].body["content"], "hello");

  // A long answer: several replies to one message, each with its own msg_seq.
  std::string paragraph = std::string(1500, 'a') + "\n\n";
  // Each paragraph is 1502 bytes with its line breaks, so the text has 4509 bytes and leaves as
  // three requests on top of the three before. Joined again they must equal the input, so nothing
  // may be trimmed where it is cut.
  ASSERT_TRUE(client.SendGroupMessage(Context::Background(), token, "g1", paragraph + paragraph + paragraph + "end", "m3").ok());
  sent = fake.sent();
  ASSERT_EQ(sent.size(), 6u);
  // A set, so a msg_seq used twice would leave fewer than three entries.
  std::set<int> seqs;
  std::string joined;
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(sent[i].body["msg_id"], "m3");
    EXPECT_LE(sent[i].body["content"].get<std::string>().size(), kMaxMessageBytes);
    joined += sent[i].body["content"].get<std::string>();
    seqs.insert(sent[i].body["msg_seq"].get<int>());
  }
  EXPECT_EQ(joined, paragraph + paragraph + paragraph + "end");
  EXPECT_EQ(seqs.size(), 3u);

  // The reply window has passed: an error with the platform's words.
  fake.FailNextSend(200, "");
  fake.FailNextSend(400, R"({"code":40034025,"message":"reply window expired"})");
  Status late = client.SendC2CMessage(Context::Background(), token, "u1", paragraph + paragraph + "more", "m1");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().ToString(),
            "send chunk 2/2: send C2C message HTTP 400: {\"code\":40034025,\"message\":\"reply window expired\"}");
}

TEST(QQClientTest, ImagesComeThroughASocksProxyWhoseCredentialsAreNeverShown) {
  FakeQQ fake;
  // The eight bytes are the PNG signature, but no picture data follows, so this also shows that
  // the image is passed on without being decoded.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  fake.PutMedia("cat.png", png);
  testing::TempDir dir;
  std::string tunnels = dir.Path("tunnels.log");
  testing::PythonPeer proxy({TW_SOCKS_PEER, "--user", "bob", "--password", "pw", "--log", tunnels});
  ASSERT_NE(proxy.port(), 0);
  Config c = ConfigFor(fake);
  c.media_proxy_url = "socks5h://bob:pw@127.0.0.1:" + std::to_string(proxy.port());
  Client client(c);
  Result<std::string> image = client.DownloadImage(Context::Background(), fake.media_url("cat.png"));
  ASSERT_TRUE(image.ok()) << image.error().ToString();
  EXPECT_EQ(*image, "data:image/png;base64," + Base64Encode(png));
  std::string through = ReadFile(tunnels).value_or("");
  EXPECT_NE(through.find("CONNECT 127.0.0.1:" + fake.base_url().substr(17) + " user=bob"), std::string::npos) << through;

  Result<std::string> missing = client.DownloadImage(Context::Background(), fake.media_url("dog.png"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ToString(), "download image HTTP 404");

  // An unusable proxy is reported without its password; downloads go direct.
  testing::CaptureStdout out;
  c.media_proxy_url = "ftp://bob:pw@proxy.example:21";
  Client direct(c);
  std::string log = out.Finish();
  EXPECT_NE(log.find("QQ media proxy disabled, invalid proxy \"ftp://***@proxy.example:21\""), std::string::npos) << log;
  EXPECT_EQ(log.find("pw"), std::string::npos);
  EXPECT_TRUE(direct.DownloadImage(Context::Background(), fake.media_url("cat.png")).ok());
  EXPECT_EQ(RedactedProxyURL("http://proxy:8080"), "http://proxy:8080");
}

TEST(QQContentTest, EmoticonTagsBecomeText) {
  // Text from ext is preferred, then the faceId, then the bare word. An ext that can't be decoded
  // falls back to the faceId, and a tag that is empty or never closed stays as typed. Once a tag
  // has been replaced, blanks at the ends are trimmed, as "<faceType=2> " shows; text without a
  // tag keeps them.
  std::string ext = Base64Encode(R"({"text":"[微笑]"})");
  std::string ext_url = Base64UrlEncode(R"({"text":" ok? "})");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  plain text  ", "  plain text  "},  // no tag: untouched
      {"<faceType=1,faceId=\"13\",ext=\"eyJ0ZXh0IjoiIn0=\">", "[表情:13]"},  // ext text empty
      {"hi <faceType=1,faceId=\"13\",ext=\"" + ext + "\"> there", "hi [微笑] there"},
      {"<faceType=1,ext=" + ext_url + ">", "ok?"},
      {"<faceType=2> ", "[表情]"},
      {"<faceType=1,faceId=\"1\",faceId=\"2\">", "[表情:2]"},  // the later one wins
      {"<faceType=1,ext=\"not base64!\",faceId=7>", "[表情:7]"},
      {"a <faceType=> b", "a <faceType=> b"},
      {"<faceType=1", "<faceType=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeInboundContent(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwick::platform::qq
