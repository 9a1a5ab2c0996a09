// The Feishu (Lark) open platform's HTTP API as the bot and the toolkit use
// it: the tenant access token (fetched with the app id and secret, cached,
// fetched again a few minutes before it expires) and calls that carry it.
// The domain is a setting, so that Lark deployments and a local fake use the
// same program. The app secret goes to the token and long-connection
// endpoints of that domain and nowhere else: never into a log line or error.
//
// Every call may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "http/client.h"

namespace tarnwick::platform::feishu {

inline constexpr char kDefaultBaseURL[] = "https://open.feishu.cn";

// The given base URL, else FEISHU_BASE_URL, else the platform's; without a
// trailing "/".
std::string BaseURLOrDefault(std::string base_url);

struct ApiCall {
  std::string method = "GET";
  std::string path;  // "/open-apis/im/v1/messages/<id>"; ids escaped by the caller (PathEscape)
  std::vector<std::pair<std::string, std::string>> query;  // escaped here
  Json body;  // sent as JSON unless null
};

// A decoded answer: "code" 0 is success, any other a refusal with "msg".
struct ApiAnswer {
  int64_t code = 0;
  std::string msg;
  Json doc;  // the whole answer object
  bool ok() const { return code == 0; }
  // "code=%d, msg=%s"
  std::string Describe() const;
};

// What the long-connection endpoint gives: the socket URL (used as given)
// and the connection settings, in seconds.
struct Endpoint {
  std::string url;
  int64_t reconnect_count = -1;  // -1: without limit
  int64_t reconnect_interval = 120;
  int64_t reconnect_nonce = 30;
  int64_t ping_interval = 120;
};

// The settings a server's ClientConfig object carries, over the defaults.
void ApplyClientConfig(const Json& client_config, Endpoint& endpoint);

class OpenApi {
 public:
  OpenApi(std::string app_id, std::string app_secret, std::string base_url);

  const std::string& base_url() const { return base_url_; }
  const std::string& app_id() const { return app_id_; }

  Result<std::string> TenantToken(const Context& ctx);
  // The call with the token. An error only when no answer was had (transport,
  // token, an answer that is no JSON object); a refusal is an answer whose
  // code is not 0. An answer saying the token is no longer valid fetches a
  // new one and tries once more.
  Result<ApiAnswer> Call(const Context& ctx, const ApiCall& call);
  // A file body (a message resource): the bytes of a successful answer, at
  // most max_bytes. A refusal (a JSON answer with a code) is an error with
  // ErrorCode::kRejected and the text "code=%d, msg=%s".
  Result<std::string> Download(const Context& ctx, const ApiCall& call, size_t max_bytes);
  // The long connection's socket URL. A refusal is kRejected; codes 1 and
  // 1000040343 are transient (kUnknown), so the caller tries again.
  Result<Endpoint> ConnectionEndpoint(const Context& ctx);

 private:
  http::Request Build(const ApiCall& call, const std::string& token) const;

  const std::string app_id_;
  const std::string app_secret_;
  const std::string base_url_;
  http::Client http_;
  std::shared_mutex token_mu_;
  std::string token_;
  std::chrono::steady_clock::time_point token_expires_;
};

}  // namespace tarnwick::platform::feishu
