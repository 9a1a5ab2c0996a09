/*
 * Talks to the platform over HTTP: requests are built as JSON, sent through http_ and turned into
 * an ApiAnswer by Decode. Call and Download get a token from TenantToken and let Build put it into
 * the Authorization header; ConnectionEndpoint sends the app id and secret itself and needs no
 * token. The cached token and its expiry are the state that threads share. token_mu_ guards both
 * and is not held while a request is under way.
 */
#include "platform/feishu/open_api.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/encoding.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace tarnwick::platform::feishu {

namespace {

using namespace std::chrono_literals;

constexpr auto kCallTimeout = 30s;
constexpr size_t kMaxAnswerBytes = 8 << 20;
// A token is fetched again this long before it expires.
constexpr int64_t kTokenMarginSeconds = 300;
// Answers that say the token in the call is no longer valid.
constexpr int64_t kTokenInvalid = 99991663;
constexpr int64_t kTokenExpired = 99991677;

// The HTTP status does not decide the outcome: an error status whose body has a code still
// decodes, so callers see the platform's own code and message. The status only appears in error
// texts.
Result<ApiAnswer> Decode(const http::Response& r) {
  Result<Json> doc = ParseJson(r.body);
  if (!doc.ok() || !doc->is_object()) {
    return Error::Format("HTTP {}: the answer is no JSON object: {}", r.status, Excerpt(r.body));
  }
  ApiAnswer answer;
  const Json* code = FindField(*doc, "code");
  std::optional<int64_t> number = code ? JsonInt(*code) : std::nullopt;
  // A missing code and one that is no integer both end here; otherwise the default code of 0 would
  // read as success.
  if (!number) return Error::Format("HTTP {}: the answer has no code: {}", r.status, Excerpt(r.body));
  answer.code = *number;
  answer.msg = StringField(*doc, "msg");
  answer.doc = std::move(doc).value();
  return answer;
}

}  // namespace

std::string BaseURLOrDefault(std::string base_url) {
  if (TrimSpace(base_url).empty()) {
    const char* env = std::getenv("FEISHU_BASE_URL");
    // A variable that is set but empty counts as unset.
    base_url = env && *env ? env : kDefaultBaseURL;
  }
  // Trimmed here so that a value from the environment is covered too. Call paths begin with "/",
  // so the slashes at the end must go.
  base_url = std::string(TrimSpace(base_url));
  while (base_url.ends_with('/')) base_url.pop_back();
  return base_url;
}

std::string ApiAnswer::Describe() const { return "code=" + std::to_string(code) + ", msg=" + msg; }

void ApplyClientConfig(const Json& config, Endpoint& endpoint) {
  // An absent key or a value that is no integer leaves the field alone, so a partial config keeps
  // the other defaults.
  auto take = [&config](const char* key, int64_t& out) {
    if (const Json* v = FindField(config, key)) {
      if (std::optional<int64_t> n = JsonInt(*v)) out = *n;
    }
  };
  take("ReconnectCount", endpoint.reconnect_count);
  take("ReconnectInterval", endpoint.reconnect_interval);
  take("ReconnectNonce", endpoint.reconnect_nonce);
  take("PingInterval", endpoint.ping_interval);
}

OpenApi::OpenApi(std::string app_id, std::string app_secret, std::string base_url)
    : app_id_(std::move(app_id)), app_secret_(std::move(app_secret)), base_url_(BaseURLOrDefault(std::move(base_url))) {}

Result<std::string> OpenApi::TenantToken(const Context& ctx) {
  {
    // The lock ends with this block, before the request. Threads that find the token expired
    // together may each fetch one; the last to store its token sets the cache, and each returns
    // its own.
    std::shared_lock lock(token_mu_);
    if (!token_.empty() && std::chrono::steady_clock::now() < token_expires_) return token_;
  }
  // The body holds the app secret; with redirects off it is not sent on to another address.
  http::Request req{.method = "POST",
                    .url = base_url_ + "/open-apis/auth/v3/tenant_access_token/internal",
                    .headers = {{"Content-Type", "application/json; charset=utf-8"}},
                    .body = EncodeJson(Json{{"app_id", app_id_}, {"app_secret", app_secret_}}),
                    .total_timeout = kCallTimeout,
                    .max_response_bytes = kMaxAnswerBytes,
                    .follow_redirects = false};
  http::Response r = TRY(http_.Do(ctx, req).Wrapf("feishu tenant token"));
  ApiAnswer answer = TRY(Decode(r).Wrapf("feishu tenant token"));
  if (!answer.ok()) return Error("feishu tenant token: " + answer.Describe(), ErrorCode::kRejected);
  std::string token = StringField(answer.doc, "tenant_access_token");
  if (token.empty()) return Error("feishu tenant token: the answer has no token", ErrorCode::kRejected);
  int64_t expire = 7200;
  if (const Json* e = FindField(answer.doc, "expire")) expire = JsonInt(*e).value_or(expire);
  // Short lifetimes are used for half their length; no answer overflows the clock.
  int64_t lifetime = expire > 2 * kTokenMarginSeconds ? expire - kTokenMarginSeconds : expire / 2;
  // 7200 s gives 6900, 400 gives 200, and -10 gives -5, raised to 0. With 0 the token serves the
  // current caller, and the next one fetches again.
  lifetime = std::clamp<int64_t>(lifetime, 0, int64_t{1} << 32);
  std::unique_lock lock(token_mu_);
  token_ = token;
  token_expires_ = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  return token;
}

http::Request OpenApi::Build(const ApiCall& call, const std::string& token) const {
  std::string url = base_url_ + call.path;
  for (size_t i = 0; i < call.query.size(); ++i) {
    url += (i == 0 ? "?" : "&") + QueryEscape(call.query[i].first) + "=" + QueryEscape(call.query[i].second);
  }
  http::Request req{.method = call.method,
                    .url = std::move(url),
                    .headers = {{"Authorization", "Bearer " + token}},
                    .total_timeout = kCallTimeout,
                    .max_response_bytes = kMaxAnswerBytes,
                    .follow_redirects = false};
  // A null body sends neither a body nor a Content-Type; an empty object is still sent.
  if (!call.body.is_null()) {
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    req.body = EncodeJson(call.body);
  }
  return req;
}

Result<ApiAnswer> OpenApi::Call(const Context& ctx, const ApiCall& call) {
  for (int attempt = 0;; ++attempt) {
    std::string token = TRY(TenantToken(ctx));
    http::Response r = TRY(http_.Do(ctx, Build(call, token)));
    ApiAnswer answer = TRY(Decode(r));
    // Only the first attempt may start over. If the new token is refused as well, that answer goes
    // back to the caller, so there are at most two rounds.
    if ((answer.code == kTokenInvalid || answer.code == kTokenExpired) && attempt == 0) {
      std::unique_lock lock(token_mu_);
      // Another thread may have stored a newer token meanwhile. Clearing only the refused one
      // keeps that token in use.
      if (token_ == token) token_.clear();
      continue;
    }
    return answer;
  }
}

Result<std::string> OpenApi::Download(const Context& ctx, const ApiCall& call, size_t max_bytes) {
  std::string token = TRY(TenantToken(ctx));
  http::Request req = Build(call, token);
  // Replaces the general answer limit that Build set.
  req.max_response_bytes = max_bytes;
  http::Response r = TRY(http_.Do(ctx, req));
  // A refusal can come with a 2xx status and a JSON body, so the status alone does not prove that
  // this is a file.
  if (r.status / 100 == 2 && !r.Header("Content-Type").starts_with("application/json")) return std::move(r.body);
  Result<ApiAnswer> answer = Decode(r);
  if (!answer.ok()) return std::move(answer).error();
  // answer.ok() above asks whether decoding worked; answer->ok() asks whether the code is 0, which
  // here means success without a file.
  if (answer->ok()) return Error::Format("HTTP {}: no file in the answer", r.status);
  return Error(answer->Describe(), ErrorCode::kRejected);
}

Result<Endpoint> OpenApi::ConnectionEndpoint(const Context& ctx) {
  http::Request req{.method = "POST",
                    .url = base_url_ + "/callback/ws/endpoint",
                    .headers = {{"Content-Type", "application/json; charset=utf-8"}, {"locale", "zh"}},
                    .body = EncodeJson(Json{{"AppID", app_id_}, {"AppSecret", app_secret_}}),
                    .total_timeout = kCallTimeout,
                    .max_response_bytes = kMaxAnswerBytes,
                    .follow_redirects = false};
  http::Response r = TRY(http_.Do(ctx, req).Wrapf("feishu connection endpoint"));
  ApiAnswer answer = TRY(Decode(r).Wrapf("feishu connection endpoint"));
  // Must come before the general check, which would mark these codes kRejected and so final for
  // the caller.
  if (answer.code == 1 || answer.code == 1000040343) return Error("feishu connection endpoint: " + answer.Describe());
  if (!answer.ok()) return Error("feishu connection endpoint: " + answer.Describe(), ErrorCode::kRejected);
  Json data = ObjectField(answer.doc, "data");
  Endpoint endpoint;
  endpoint.url = StringField(data, "URL");
  if (endpoint.url.empty()) return Error("feishu connection endpoint: the answer has no URL");
  ApplyClientConfig(ObjectField(data, "ClientConfig"), endpoint);
  return endpoint;
}

}  // namespace tarnwick::platform::feishu
