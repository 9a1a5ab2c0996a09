// A client of an OpenAI-compatible chat-completions endpoint: plain and
// streamed calls with bearer authentication. Works with the common local
// servers too: missing usage, empty choices, keep-alive comments and streams
// that end without "[DONE]" are accepted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "openai/types.h"

namespace tarnwick::http {
class Client;
struct Request;
struct Response;
}

namespace tarnwick::openai {

inline constexpr const char* kDefaultBaseURL = "https://api.openai.com/v1";

// What became of a call's HTTP exchange, for the caller's choice between
// retrying, another endpoint and giving up.
struct CallStatus {
  int http_status = 0;                  // 0: no HTTP answer (refused, reset, timed out)
  std::chrono::seconds retry_after{0};  // the answer's Retry-After in seconds; 0 when absent
};

struct ClientConfig {
  std::string base_url;  // empty: kDefaultBaseURL
  std::string api_key;
  std::chrono::milliseconds connect_timeout{0};  // 0: none
  std::chrono::milliseconds idle_timeout{0};     // no byte for this long ends the call; 0: none
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();

  // Errors carry the HTTP status and the server's message ("HTTP 401: bad
  // key"); statuses that a retry cannot fix (400, 401, 403, 404, 422) have
  // the code kRejected, a request over the model's context window kTooLarge.
  // status, when given, receives what became of the exchange.
  Result<ChatResponse> CreateChatCompletion(const Context& ctx, const ChatRequest& request,
                                            CallStatus* status = nullptr);
  // Calls on_chunk for every chunk as it arrives; an error from on_chunk
  // stops the stream and is returned.
  Status CreateChatCompletionStream(const Context& ctx, const ChatRequest& request,
                                    const std::function<Status(const StreamChunk&)>& on_chunk,
                                    CallStatus* status = nullptr);

  // base_url without trailing "/" followed by "/chat/completions".
  std::string ChatCompletionsURL() const;

 private:
  // Sends req, whose body EncodeRequest made, and hands the body back to
  // the request's cache.
  Result<http::Response> Send(const Context& ctx, const ChatRequest& request, http::Request& req);

  ClientConfig config_;
  std::unique_ptr<http::Client> http_;
};

// The error for a non-2xx answer: "HTTP <status>: <server message>".
Error HttpError(int status, const std::string& body);
// Whether an error body says the request passed the model's context window
// (OpenAI's "context_length_exceeded" and the texts other servers use).
bool IsContextLengthError(const std::string& body);

}  // namespace tarnwick::openai
