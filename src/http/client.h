// The one HTTP client of the program (libcurl). A Client keeps its
// connections open between calls; calls may run on several threads at once.
// Every call takes a Context: cancelling it aborts the transfer at once.
//
//   http::Client client;
//   Result<http::Response> r = client.Do(ctx, {.method = "POST", .url = url, .body = json});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tarnwick::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The first header of that name, without regard to case; "" when absent.
std::string FindHeader(const Headers& headers, std::string_view name);

enum class HttpVersion {
  kDefault,              // HTTP/1.1, or HTTP/2 where TLS offers it
  kHttp2,                // HTTP/2 over TLS (ALPN), HTTP/1.1 in clear
  kHttp2PriorKnowledge,  // HTTP/2 in clear without an upgrade (h2c)
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Zero means no limit. The idle time-out ends a call that receives nothing
  // for that long; a response that keeps arriving is never cut by it.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  size_t max_response_bytes = 0;
  // Off for requests that carry credentials meant for this host alone.
  bool follow_redirects = true;
  HttpVersion http_version = HttpVersion::kDefault;
  // When set, the body of a 2xx response is handed over piece by piece as it
  // arrives instead of being collected; return false to stop the transfer.
  // Bodies of other responses are always collected into Response::body.
  std::function<bool(std::string_view)> on_body;
};

struct Response {
  int status = 0;
  std::string status_text;  // "200 OK"
  Headers headers;          // of the final response, names as sent
  std::string body;
  // The first header of that name, compared without letter case; "" when absent.
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  // "http://host:port", "socks5://host:port", "socks5h://..."; empty: the
  // environment's proxy settings apply.
  std::string proxy;
  bool insecure_skip_verify = false;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails on transport errors, cancellation (the context's error), time-outs
  // (code kDeadlineExceeded) and a body over the limit; any HTTP status is a
  // successful call.
  Result<Response> Do(const Context& ctx, const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::http
