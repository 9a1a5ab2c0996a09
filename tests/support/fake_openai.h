// A scripted OpenAI-compatible chat-completions server for tests and
// benchmarks: replies are queued in order (the last one repeats when the queue
// runs dry), served plain or streamed as the request asks, and every request
// is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace tarnwick::testing {

struct ScriptedToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct ScriptedReply {
  int status = 200;              // a non-200 status answers {"error": {"message": error}}
  std::string error = "scripted failure";
  std::string retry_after;  // sent as the Retry-After header of a non-200 answer
  std::string text;
  std::vector<ScriptedToolCall> tool_calls;
  bool usage = true;             // report usage (in the last chunk when streaming)
  int64_t prompt_tokens = 10, completion_tokens = 5;
  std::chrono::milliseconds delay{0};        // before the reply starts
  std::chrono::milliseconds chunk_delay{0};  // between streamed chunks
  std::vector<std::string> chunks;  // the streamed text fragments; default: text split after spaces
  std::string raw_stream;           // a raw event stream body sent instead of the generated one
  bool hang = false;                // never answer (until the server stops)
  bool drop_mid_stream = false;     // close the connection after the first chunk
  std::function<void(size_t)> on_chunk;  // called before streamed text fragment i is sent
};

class FakeOpenAI {
 public:
  FakeOpenAI();
  ~FakeOpenAI();

  std::string base_url() const { return server_->url() + "/v1"; }
  void Enqueue(ScriptedReply reply);
  // Keep every request (on by default; benchmarks turn it off).
  void set_recording(bool on) { recording_ = on; }
  std::vector<nlohmann::json> requests() const;
  std::vector<std::map<std::string, std::string>> request_headers() const;
  size_t request_count() const;
  int connections() const { return server_->connections(); }
  int64_t server_cpu_ns() const { return server_->cpu_ns(); }

  // A model with a context window: a request counted over it is refused as
  // the OpenAI API refuses it (400, "context_length_exceeded") and uses no
  // scripted reply; an accepted one reports its count as prompt_tokens.
  // The count: the bytes of the messages' texts, calls and tools over four,
  // and four per message.
  void set_context_window(int64_t tokens);
  size_t refused_count() const;
  int64_t largest_accepted_prompt() const;
  static int64_t CountTokens(const nlohmann::json& request);

 private:
  void Handle(const HttpRequest& req, ResponseWriter& out);
  ScriptedReply Next();

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool recording_ = true;
  std::deque<ScriptedReply> queue_;
  std::optional<ScriptedReply> last_;
  std::vector<nlohmann::json> requests_;
  size_t request_count_ = 0;
  int64_t context_window_ = 0;
  size_t refused_ = 0;
  int64_t largest_accepted_ = 0;
  std::vector<std::map<std::string, std::string>> headers_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tarnwick::testing
