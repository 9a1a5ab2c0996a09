/*
 * Runs OpenApi against a fake platform along three paths: JSON calls through Call, raw bytes
 * through Download and connection settings through ConnectionEndpoint. Call reports in two layers:
 * the Result fails when no usable answer came back, while a refusal in the platform's own words
 * travels inside an ok Result as an ApiAnswer. The token is fetched on demand, so it shows up
 * among the requests the fake records, and the tests count on that. Scripted answers have to be
 * queued before the call that is to consume them.
 */
#include "platform/feishu/open_api.h"

#include <gtest/gtest.h>

#include "support/fake_feishu.h"
#include "support/scoped.h"

namespace tarnwick::platform::feishu {
namespace {

constexpr const char* kSecret = "s3cr3t-app-secret";

TEST(FeishuOpenApi, CallsCarryACachedTokenAndEscapedQueries) {
  testing::FakeFeishu fake;
  // The slash at the end has to be dropped, because request paths start with one of their own.
  OpenApi api("cli_a", kSecret, fake.url() + "/");
  EXPECT_EQ(api.base_url(), fake.url());
  Result<ApiAnswer> a = api.Call(Context::Background(),
                                 {.method = "POST",
                                  .path = "/open-apis/im/v1/messages",
                                  .query = {{"receive_id_type", "chat_id"}, {"q", "a&b=c d"}},
                                  .body = Json{{"receive_id", "oc_1"}}});
  ASSERT_TRUE(a.ok()) << a.error().ToString();
  EXPECT_TRUE(a->ok());
  EXPECT_EQ(a->doc["data"]["message_id"], "om_sent_1");
  Result<ApiAnswer> b = api.Call(Context::Background(), {.path = "/open-apis/bot/v3/info"});
  ASSERT_TRUE(b.ok());

  std::vector<testing::FakeFeishuRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);  // one token for both calls
  // The first recorded request is the token fetch that Call made by itself. The app secret travels
  // in that body; the calls after it carry the bearer token instead.
  EXPECT_EQ(seen[0].Json(), (Json{{"app_id", "cli_a"}, {"app_secret", kSecret}}));
  // Inside a value, & becomes %26 and = becomes %3D, so "a&b=c d" stays one parameter instead of
  // splitting into two. The space becomes + and the parameters keep the order they were given in.
  EXPECT_EQ(seen[1].target, "/open-apis/im/v1/messages?receive_id_type=chat_id&q=a%26b%3Dc+d");
  EXPECT_EQ(seen[1].authorization, "Bearer t-1");
  EXPECT_EQ(seen[1].Json(), (Json{{"receive_id", "oc_1"}}));
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");
}

TEST(FeishuOpenApi, TokensAreRenewedBeforeTheyExpireAndWhenRefused) {
  testing::FakeFeishu fake;
  fake.set_token_expire(1);  // used for half its length: fetched again on every call
  OpenApi api("cli_a", kSecret, fake.url());
  ASSERT_TRUE(api.Call(Context::Background(), {.path = "/open-apis/x"}).ok());
  ASSERT_TRUE(api.Call(Context::Background(), {.path = "/open-apis/x"}).ok());
  EXPECT_EQ(fake.tokens_issued(), 2);
  // The new lifetime applies from the next token on. The following call fetches t-3, which is
  // still fresh when it is revoked, so it is the refusal and not the clock that brings t-4.
  fake.set_token_expire(7200);
  ASSERT_TRUE(api.Call(Context::Background(), {.path = "/open-apis/x"}).ok());
  // The platform stops accepting the token it issued: a fresh one, and the call once more.
  fake.Revoke("t-3");
  Result<ApiAnswer> a = api.Call(Context::Background(), {.path = "/open-apis/x"});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->ok()) << a->Describe();
  EXPECT_EQ(fake.tokens_issued(), 4);
  EXPECT_EQ(fake.requests().back().authorization, "Bearer t-4");
}

TEST(FeishuOpenApi, RefusalsAndBrokenAnswersNeverShowTheSecret) {
  testing::FakeFeishu fake;
  OpenApi api("cli_a", kSecret, fake.url());
  // A well-formed answer with a non-zero code is still an ok Result; the refusal is read from the
  // ApiAnswer, through Describe.
  fake.Answer("GET", "/open-apis/y", 200, R"({"code":230002,"msg":"Bot/User can NOT be out of the chat."})", 1);
  Result<ApiAnswer> refused = api.Call(Context::Background(), {.path = "/open-apis/y"});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->Describe(), "code=230002, msg=Bot/User can NOT be out of the chat.");

  // No JSON, an array instead of an object, no code, and a code that is not a number: each has to
  // fail the Result, since without a numeric code success and refusal can't be told apart.
  for (const char* bad : {"not json", "[1,2]", R"({"msg":"no code"})", R"({"code":"zero"})"}) {
    fake.Answer("GET", "/open-apis/y", 200, bad, 1);
    Result<ApiAnswer> r = api.Call(Context::Background(), {.path = "/open-apis/y"});
    EXPECT_FALSE(r.ok()) << bad;
  }
  fake.Answer("GET", "/open-apis/text", 502, "<html>bad gateway</html>");
  Result<ApiAnswer> html = api.Call(Context::Background(), {.path = "/open-apis/text"});
  ASSERT_FALSE(html.ok());
  EXPECT_NE(html.error().ToString().find("HTTP 502"), std::string::npos);

  // Nothing is expected to listen on port 1, so the token request already fails. That request
  // holds the secret in its body, hence the search for it in the error text, which must also name
  // the step that failed.
  OpenApi unreachable("cli_a", kSecret, "http://127.0.0.1:1");
  Result<ApiAnswer> down = unreachable.Call(Context::Background(), {.path = "/open-apis/y"});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().ToString().find(kSecret), std::string::npos) << down.error().ToString();
  EXPECT_NE(down.error().ToString().find("feishu tenant token"), std::string::npos);
}

TEST(FeishuOpenApi, FilesAndTheConnectionEndpoint) {
  testing::FakeFeishu fake;
  fake.PutImage("om_1", "img_ok", std::string("\x89PNG\r\n", 6));
  OpenApi api("cli_a", kSecret, fake.url());
  std::string path = "/open-apis/im/v1/messages/om_1/resources/";
  Result<std::string> image = api.Download(Context::Background(), {.path = path + "img_ok", .query = {{"type", "image"}}}, 1 << 20);
  ASSERT_TRUE(image.ok()) << image.error().ToString();
  EXPECT_EQ(*image, std::string("\x89PNG\r\n", 6));
  Result<std::string> missing = api.Download(Context::Background(), {.path = path + "img_gone"}, 1 << 20);
  ASSERT_FALSE(missing.ok());
  // Download has no ApiAnswer to hand back, so a refusal becomes the error itself, with the
  // message in the form Describe uses.
  EXPECT_EQ(missing.error().code(), ErrorCode::kRejected);
  EXPECT_EQ(missing.error().message(), "code=234003, msg=File not in msg.");

  // One answer covers a plain number (20), a negative one that must come through unchanged (-1)
  // and a value of the wrong type.
  fake.Answer("POST", "/callback/ws/endpoint", 200,
              R"({"code":0,"data":{"URL":"ws://127.0.0.1:1/ws?device_id=d&service_id=33","ClientConfig":{"PingInterval":20,"ReconnectCount":-1,"ReconnectInterval":"x"}}})",
              1);
  Result<Endpoint> e = api.ConnectionEndpoint(Context::Background());
  ASSERT_TRUE(e.ok()) << e.error().ToString();
  EXPECT_EQ(e->url, "ws://127.0.0.1:1/ws?device_id=d&service_id=33");
  EXPECT_EQ(e->ping_interval, 20);
  EXPECT_EQ(e->reconnect_count, -1);
  EXPECT_EQ(e->reconnect_interval, 120);  // not a number: the default stays
  testing::FakeFeishuRequest req = fake.requests("/callback/ws/endpoint").back();
  // This request spells its keys AppID and AppSecret, where the token request uses app_id and
  // app_secret.
  EXPECT_EQ(req.Json(), (Json{{"AppID", "cli_a"}, {"AppSecret", kSecret}}));
  // The codes 1000040343 and 1000040344 are neighbours but map to different errors. Code 0 without
  // a URL is an error too, so an ok Result doesn't come with nowhere to connect to.
  struct Case {
    const char* answer;
    ErrorCode code;
  } cases[] = {
      {R"({"code":1,"msg":"system busy"})", ErrorCode::kUnknown},
      {R"({"code":1000040343,"msg":"try later"})", ErrorCode::kUnknown},
      {R"({"code":1000040344,"msg":"app not found"})", ErrorCode::kRejected},
      {R"({"code":0,"data":{}})", ErrorCode::kUnknown},
  };
  for (const Case& c : cases) {
    fake.Answer("POST", "/callback/ws/endpoint", 200, c.answer, 1);
    Result<Endpoint> r = api.ConnectionEndpoint(Context::Background());
    ASSERT_FALSE(r.ok()) << c.answer;
    EXPECT_EQ(r.error().code(), c.code) << c.answer;
    EXPECT_EQ(r.error().ToString().find(kSecret), std::string::npos);
  }
}

TEST(FeishuOpenApi, TheDomainIsASetting) {
  testing::ScopedEnv env;
  // Cleared first, because a value from the surrounding shell would hide the built-in address.
  env.Set("FEISHU_BASE_URL", std::nullopt);
  EXPECT_EQ(BaseURLOrDefault(""), "https://open.feishu.cn");
  env.Set("FEISHU_BASE_URL", "https://open.larksuite.com/");
  EXPECT_EQ(BaseURLOrDefault(""), "https://open.larksuite.com");
  // The variable is still set here, so this shows that an argument wins over it, with its blanks
  // trimmed.
  EXPECT_EQ(BaseURLOrDefault(" http://127.0.0.1:9 "), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace tarnwick::platform::feishu
