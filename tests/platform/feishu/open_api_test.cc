#include "platform/feishu/open_api.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/encoding.h"
#include "support/http_server.h"
#include "support/scoped.h"

namespace tarnwick::platform::feishu {
namespace {

constexpr const char* kSecret = "s3cr3t-app-secret";

// The open platform's token, API and endpoint answers, with what came in.
class FakeOpenPlatform {
 public:
  FakeOpenPlatform()
      : server_([this](const testing::HttpRequest& req, testing::ResponseWriter& w) { Handle(req, w); }) {}
  std::string url() const { return server_.url(); }

  void Handle(const testing::HttpRequest& req, testing::ResponseWriter& w) {
    std::lock_guard lock(mu);
    requests.push_back(req);
    std::string path = req.target.substr(0, req.target.find('?'));
    if (path == "/open-apis/auth/v3/tenant_access_token/internal") {
      ++tokens_issued;
      w.Whole(200, "application/json",
              EncodeJson(Json{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-" + std::to_string(tokens_issued)},
                              {"expire", expire}}));
    } else if (path == "/callback/ws/endpoint") {
      w.Whole(200, "application/json", endpoint_answer);
    } else if (path.starts_with("/open-apis/im/v1/messages/om_1/resources/")) {
      if (path.ends_with("img_ok")) {
        w.Whole(200, "image/png", std::string("\x89PNG\r\n", 6));
      } else {
        w.Whole(400, "application/json; charset=utf-8", R"({"code":234003,"msg":"File not in msg."})");
      }
    } else if (req.headers.count("authorization") && req.headers.at("authorization") == "Bearer " + stale_token) {
      w.Whole(200, "application/json", R"({"code":99991663,"msg":"Invalid access token for authorization."})");
    } else if (path == "/open-apis/text") {
      w.Whole(502, "text/html", "<html>bad gateway</html>");
    } else {
      w.Whole(200, "application/json", answer);
    }
  }

  std::mutex mu;
  std::vector<testing::HttpRequest> requests;
  int tokens_issued = 0;
  int64_t expire = 7200;
  std::string stale_token;
  std::string answer = R"({"code":0,"msg":"success","data":{"x":1}})";
  std::string endpoint_answer =
      R"({"code":0,"data":{"URL":"ws://127.0.0.1:1/ws?device_id=d&service_id=33","ClientConfig":{"PingInterval":20,"ReconnectCount":-1,"ReconnectInterval":"x"}}})";

 private:
  testing::HttpServer server_;
};

TEST(FeishuOpenApi, CallsCarryACachedTokenAndEscapedQueries) {
  FakeOpenPlatform fake;
  OpenApi api("cli_a", kSecret, fake.url() + "/");
  EXPECT_EQ(api.base_url(), fake.url());
  Result<ApiAnswer> a = api.Call(Context::Background(),
                                 {.method = "POST",
                                  .path = "/open-apis/im/v1/messages",
                                  .query = {{"receive_id_type", "chat_id"}, {"q", "a&b=c d"}},
                                  .body = Json{{"receive_id", "oc_1"}}});
  ASSERT_TRUE(a.ok()) << a.error().ToString();
  EXPECT_TRUE(a->ok());
  EXPECT_EQ(a->doc["data"]["x"], 1);
  Result<ApiAnswer> b = api.Call(Context::Background(), {.path = "/open-apis/bot/v3/info"});
  ASSERT_TRUE(b.ok());

  std::lock_guard lock(fake.mu);
  ASSERT_EQ(fake.requests.size(), 3u);  // one token for both calls
  EXPECT_EQ(ParseJson(fake.requests[0].body).value(), (Json{{"app_id", "cli_a"}, {"app_secret", kSecret}}));
  EXPECT_EQ(fake.requests[1].target, "/open-apis/im/v1/messages?receive_id_type=chat_id&q=a%26b%3Dc+d");
  EXPECT_EQ(fake.requests[1].headers.at("authorization"), "Bearer t-1");
  EXPECT_EQ(ParseJson(fake.requests[1].body).value(), (Json{{"receive_id", "oc_1"}}));
  EXPECT_EQ(fake.requests[2].method, "GET");
  EXPECT_EQ(fake.requests[2].body, "");
}

TEST(FeishuOpenApi, TokensAreRenewedBeforeTheyExpireAndWhenRefused) {
  FakeOpenPlatform fake;
  fake.expire = 1;  // used for half its length: fetched again on every call
  OpenApi api("cli_a", kSecret, fake.url());
  ASSERT_TRUE(api.Call(Context::Background(), {.path = "/open-apis/x"}).ok());
  ASSERT_TRUE(api.Call(Context::Background(), {.path = "/open-apis/x"}).ok());
  {
    std::lock_guard lock(fake.mu);
    EXPECT_EQ(fake.tokens_issued, 2);
    fake.expire = 7200;
    fake.stale_token = "t-3";
  }
  // The platform refuses the token it issued: a fresh one, and the call once more.
  Result<ApiAnswer> a = api.Call(Context::Background(), {.path = "/open-apis/x"});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->ok()) << a->Describe();
  std::lock_guard lock(fake.mu);
  EXPECT_EQ(fake.tokens_issued, 4);
  EXPECT_EQ(fake.requests.back().headers.at("authorization"), "Bearer t-4");
}

TEST(FeishuOpenApi, RefusalsAndBrokenAnswersNeverShowTheSecret) {
  FakeOpenPlatform fake;
  OpenApi api("cli_a", kSecret, fake.url());
  fake.answer = R"({"code":230002,"msg":"Bot/User can NOT be out of the chat."})";
  Result<ApiAnswer> refused = api.Call(Context::Background(), {.path = "/open-apis/y"});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->Describe(), "code=230002, msg=Bot/User can NOT be out of the chat.");

  for (const char* bad : {"not json", "[1,2]", R"({"msg":"no code"})", R"({"code":"zero"})"}) {
    fake.answer = bad;
    Result<ApiAnswer> r = api.Call(Context::Background(), {.path = "/open-apis/y"});
    EXPECT_FALSE(r.ok()) << bad;
  }
  Result<ApiAnswer> html = api.Call(Context::Background(), {.path = "/open-apis/text"});
  ASSERT_FALSE(html.ok());
  EXPECT_NE(html.error().ToString().find("HTTP 502"), std::string::npos);

  OpenApi unreachable("cli_a", kSecret, "http://127.0.0.1:1");
  Result<ApiAnswer> down = unreachable.Call(Context::Background(), {.path = "/open-apis/y"});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().ToString().find(kSecret), std::string::npos) << down.error().ToString();
  EXPECT_NE(down.error().ToString().find("feishu tenant token"), std::string::npos);
}

TEST(FeishuOpenApi, FilesAndTheConnectionEndpoint) {
  FakeOpenPlatform fake;
  OpenApi api("cli_a", kSecret, fake.url());
  std::string path = "/open-apis/im/v1/messages/om_1/resources/";
  Result<std::string> image = api.Download(Context::Background(), {.path = path + "img_ok", .query = {{"type", "image"}}}, 1 << 20);
  ASSERT_TRUE(image.ok()) << image.error().ToString();
  EXPECT_EQ(*image, std::string("\x89PNG\r\n", 6));
  Result<std::string> missing = api.Download(Context::Background(), {.path = path + "img_gone"}, 1 << 20);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kRejected);
  EXPECT_EQ(missing.error().message(), "code=234003, msg=File not in msg.");

  Result<Endpoint> e = api.ConnectionEndpoint(Context::Background());
  ASSERT_TRUE(e.ok()) << e.error().ToString();
  EXPECT_EQ(e->url, "ws://127.0.0.1:1/ws?device_id=d&service_id=33");
  EXPECT_EQ(e->ping_interval, 20);
  EXPECT_EQ(e->reconnect_count, -1);
  EXPECT_EQ(e->reconnect_interval, 120);  // not a number: the default stays
  {
    std::lock_guard lock(fake.mu);
    const testing::HttpRequest& req = fake.requests.back();
    EXPECT_EQ(ParseJson(req.body).value(), (Json{{"AppID", "cli_a"}, {"AppSecret", kSecret}}));
    EXPECT_EQ(req.headers.at("locale"), "zh");
  }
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
    fake.endpoint_answer = c.answer;
    Result<Endpoint> r = api.ConnectionEndpoint(Context::Background());
    ASSERT_FALSE(r.ok()) << c.answer;
    EXPECT_EQ(r.error().code(), c.code) << c.answer;
    EXPECT_EQ(r.error().ToString().find(kSecret), std::string::npos);
  }
}

TEST(FeishuOpenApi, TheDomainIsASetting) {
  testing::ScopedEnv env;
  env.Set("FEISHU_BASE_URL", std::nullopt);
  EXPECT_EQ(BaseURLOrDefault(""), "https://open.feishu.cn");
  env.Set("FEISHU_BASE_URL", "https://open.larksuite.com/");
  EXPECT_EQ(BaseURLOrDefault(""), "https://open.larksuite.com");
  EXPECT_EQ(BaseURLOrDefault(" http://127.0.0.1:9 "), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace tarnwick::platform::feishu
