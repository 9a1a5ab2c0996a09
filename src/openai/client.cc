/*
 * Posts chat requests to the endpoint and turns each answer into a parsed response, a run of chunk
 * callbacks or an error whose code tells the caller how it failed. Both calls encode the body,
 * clear the caller's CallStatus, send, note the HTTP status and Retry-After, and then look for
 * failures. Sending has to go through Send, because a body built by a RequestCache is that cache's
 * own text on loan and is handed back there. The text found by ServerMessage serves both the error
 * shown and the search for context-length phrases.
 */
#include "openai/client.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "http/client.h"
#include "http/sse.h"

namespace tarnwick::openai {

namespace {

// The message of an error body: {"error": {"message": ...}}, {"error": "..."},
// {"message": ...} or {"detail": ...}; else the body itself, shortened.
std::string ServerMessage(const std::string& body) {
  // Falls from the most specific form to the least: an "error" object without a string message
  // still lets a top-level "message" or "detail" answer, and a body that is not a JSON object is
  // used as plain text.
  Result<Json> parsed = ParseJson(body);
  if (parsed.ok() && parsed->is_object()) {
    const Json& j = *parsed;
    if (auto e = j.find("error"); e != j.end()) {
      if (e->is_string()) return e->get<std::string>();
      if (e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
      }
    }
    for (const char* key : {"message", "detail"}) {
      if (auto m = j.find(key); m != j.end() && m->is_string()) return m->get<std::string>();
    }
  }
  std::string text(TrimSpace(body));
  // The cut counts bytes and applies to the raw body only: 600 bytes become 500 plus "...", while
  // a message found in JSON is kept whole.
  if (text.size() > 500) text.replace(500, std::string::npos, "...");
  return text;
}

}  // namespace

// The machine-readable code settles it when present; otherwise the message is searched in lower
// case, so a new phrase in the list must be written in lower case too.
bool IsContextLengthError(const std::string& body) {
  Result<Json> parsed = ParseJson(body);
  if (parsed.ok() && parsed->is_object()) {
    auto e = parsed->find("error");
    if (e != parsed->end() && e->is_object()) {
      auto code = e->find("code");
      if (code != e->end() && code->is_string() && code->get<std::string>() == "context_length_exceeded") return true;
    }
  }
  std::string text = ToLower(ServerMessage(body));
  for (const char* phrase :
       {"context_length_exceeded", "maximum context length", "context length exceeded", "exceeds the context window",
        "context window exceeded", "prompt is too long", "input is too long for the model"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// The context-length test comes before the table of permanent statuses, so a 400 for an overlong
// prompt is kTooLarge and not kRejected. It applies to 4xx only; a 429 without such a message, or
// a 500, ends as kUnknown.
Error HttpError(int status, const std::string& body) {
  bool permanent = status == 400 || status == 401 || status == 403 || status == 404 || status == 422;
  std::string message = ServerMessage(body);
  std::string text = "HTTP " + std::to_string(status);
  if (!message.empty()) text += ": " + message;
  if (status >= 400 && status < 500 && IsContextLengthError(body)) return Error(text, ErrorCode::kTooLarge);
  return Error(text, permanent ? ErrorCode::kRejected : ErrorCode::kUnknown);
}

Client::Client(ClientConfig config) : config_(std::move(config)), http_(std::make_unique<http::Client>()) {}
Client::~Client() = default;

// Strips every trailing slash, so a base ending in "/v1//" gives "/v1/chat/completions".
std::string Client::ChatCompletionsURL() const {
  std::string base = config_.base_url.empty() ? kDefaultBaseURL : config_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

namespace {

// Does nothing without a status. Retry-After counts only as plain seconds: "120" gives 120, while
// the HTTP date form leaves 0.
void Note(CallStatus* status, const http::Response& resp) {
  if (status == nullptr) return;
  status->http_status = resp.status;
  std::string after(TrimSpace(resp.Header("Retry-After")));
  int64_t seconds = 0;
  // At most eight digits, so std::stoll can neither overflow nor throw.
  bool digits = !after.empty() && after.size() < 9;
  for (char c : after) digits = digits && c >= '0' && c <= '9';
  if (digits) seconds = std::stoll(after);
  status->retry_after = std::chrono::seconds(seconds);
}

}  // namespace

// The body goes back to the cache whether Do succeeded or failed; otherwise the cache would count
// it as still lent and encode the next request from the start. Afterwards req.body must not be
// used.
Result<http::Response> Client::Send(const Context& ctx, const ChatRequest& request, http::Request& req) {
  Result<http::Response> resp = http_->Do(ctx, req);
  if (request.cache != nullptr) request.cache->Keep(std::move(req.body));
  return resp;
}

Result<ChatResponse> Client::CreateChatCompletion(const Context& ctx, const ChatRequest& request, CallStatus* status) {
  http::Request req;
  req.method = "POST";
  req.url = ChatCompletionsURL();
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + config_.api_key}};
  // The stream flag is forced on a copy, so the caller's setting does not matter; the copy still
  // encodes through the same cache that Send returns the body to.
  ChatRequest plain = request;
  plain.stream = false;
  req.body = EncodeRequest(plain);
  req.connect_timeout = config_.connect_timeout;
  req.idle_timeout = config_.idle_timeout;
  // Cleared before sending, since TRY leaves early when no answer came and http_status must then
  // read 0.
  if (status != nullptr) *status = CallStatus{};
  http::Response resp = TRY(Send(ctx, request, req));
  Note(status, resp);
  if (resp.status < 200 || resp.status >= 300) return HttpError(resp.status, resp.body);
  Result<Json> parsed = ParseJson(resp.body);
  if (!parsed.ok()) return std::move(parsed).error().Wrap("invalid chat completion response");
  // An error object can arrive under a 2xx status; a null "error" counts as none.
  if (auto e = parsed->find("error"); e != parsed->end() && !e->is_null()) return HttpError(resp.status, resp.body);
  return ResponseFromJson(*parsed);
}

Status Client::CreateChatCompletionStream(const Context& ctx, const ChatRequest& request,
                                          const std::function<Status(const StreamChunk&)>& on_chunk,
                                          CallStatus* status) {
  http::Request req;
  req.method = "POST";
  req.url = ChatCompletionsURL();
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "text/event-stream"},
                 {"Authorization", "Bearer " + config_.api_key}};
  ChatRequest streamed = request;
  streamed.stream = true;
  req.body = EncodeRequest(streamed);
  req.connect_timeout = config_.connect_timeout;
  req.idle_timeout = config_.idle_timeout;

  // The decoder's callback can only say go on or stop, so the reason for stopping is kept here and
  // returned once the exchange is over.
  std::optional<Error> failure;
  bool done = false;
  http::SseDecoder decoder([&](const http::SseEvent& ev) {
    std::string_view data = TrimSpace(ev.data);
    if (data == "[DONE]") {
      done = true;
      return false;
    }
    if (data.empty()) return true;
    bool has_error = false;
    // Two separate failures: a chunk that does not parse, and a well-formed chunk that carries an
    // error, whose text is then read from the raw data.
    Result<StreamChunk> chunk = ParseStreamChunk(data, &has_error);
    if (!chunk.ok()) {
      failure = std::move(chunk).error();
      return false;
    }
    if (has_error) {
      failure = Error("stream error: " + ServerMessage(std::string(data)));
      return false;
    }
    Status handled = on_chunk(*chunk);
    if (!handled.ok()) {
      failure = std::move(handled).error();
      return false;
    }
    return true;
  });
  req.on_body = [&](std::string_view bytes) { return decoder.Feed(bytes); };

  if (status != nullptr) *status = CallStatus{};
  http::Response resp = TRY(Send(ctx, request, req));
  Note(status, resp);
  // Looked at before the HTTP status, so that an error from on_chunk or from a chunk is the one
  // the caller gets.
  if (failure) return *failure;
  if (resp.status < 200 || resp.status >= 300) return HttpError(resp.status, resp.body);
  // A stream that ended without "[DONE]" is not an error. Finish may still run the callback, hence
  // the second look at failure.
  if (!done) {
    decoder.Finish();
    if (failure) return *failure;
  }
  return Ok();
}

}  // namespace tarnwick::openai
