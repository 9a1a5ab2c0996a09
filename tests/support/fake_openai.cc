/*
 * Answers chat-completion posts from a script. Handle records the parsed body and headers, weighs
 * the prompt against the context window, then takes a reply from Next; that reply and the
 * request's stream flag decide between an error, a hang, one JSON body and a stream of events. mu_
 * guards the queue, the records and the counters, and is released before a reply is streamed, so a
 * test can enqueue or read while one is under way. Delays sleep on stop_cv_, which lets the
 * destructor cut them short.
 */
#include "support/fake_openai.h"

#include <thread>

namespace tarnwick::testing {

namespace {

using nlohmann::json;

json ToolCallsJson(const std::vector<ScriptedToolCall>& calls) {
  json out = json::array();
  for (const auto& c : calls) {
    out.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
  }
  return out;
}

json UsageJson(const ScriptedReply& r) {
  return {{"prompt_tokens", r.prompt_tokens},
          {"completion_tokens", r.completion_tokens},
          {"total_tokens", r.prompt_tokens + r.completion_tokens}};
}

// The space stays with the word before it, so joining the parts gives back the text: "a b" becomes
// "a " and "b". Empty text gives no parts, and the stream then carries no text chunk.
std::vector<std::string> SplitAfterSpaces(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    current += c;
    if (c == ' ') {
      parts.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

}  // namespace

FakeOpenAI::FakeOpenAI()
    : server_(std::make_unique<HttpServer>([this](const HttpRequest& req, ResponseWriter& out) { Handle(req, out); })) {}

// stopping_ is set under the lock so that a handler about to sleep can't miss the wake-up. Waiting
// handlers are woken before the server goes, because a hanging reply ends on nothing else.
FakeOpenAI::~FakeOpenAI() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.reset();
}

void FakeOpenAI::Enqueue(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

std::vector<nlohmann::json> FakeOpenAI::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::map<std::string, std::string>> FakeOpenAI::request_headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

void FakeOpenAI::set_context_window(int64_t tokens) {
  std::lock_guard lock(mu_);
  context_window_ = tokens;
}

size_t FakeOpenAI::refused_count() const {
  std::lock_guard lock(mu_);
  return refused_;
}

int64_t FakeOpenAI::largest_accepted_prompt() const {
  std::lock_guard lock(mu_);
  return largest_accepted_;
}

// Adding 3 before dividing rounds up: one message of "hello world" is 11 bytes, (11 + 3) / 4 = 3,
// plus 4 for the message, so 7. A body that is not a JSON object counts as 0.
int64_t FakeOpenAI::CountTokens(const nlohmann::json& request) {
  if (!request.is_object()) return 0;
  size_t bytes = 0, messages = 0;
  auto text = [](const json& v) -> size_t { return v.is_string() ? v.get_ref<const std::string&>().size() : 0; };
  for (const json& m : request.value("messages", json::array())) {
    ++messages;
    if (!m.is_object()) continue;
    const json& content = m.value("content", json());
    bytes += text(content);
    // Content may also be a list of parts; a part without a string "text" adds nothing.
    if (content.is_array()) {
      for (const json& part : content) bytes += part.is_object() ? text(part.value("text", json())) : 0;
    }
    for (const json& call : m.value("tool_calls", json::array())) {
      if (!call.is_object() || !call.contains("function")) continue;
      bytes += text(call["function"].value("name", json())) + text(call["function"].value("arguments", json()));
    }
  }
  // Tools are weighed as serialized JSON, so their keys and punctuation count, unlike those of
  // messages.
  if (request.contains("tools")) bytes += request["tools"].dump().size();
  return static_cast<int64_t>((bytes + 3) / 4 + 4 * messages);
}

size_t FakeOpenAI::request_count() const {
  std::lock_guard lock(mu_);
  return request_count_;
}

// The reply taken is kept in last_ and handed out as a copy, which is what lets it repeat until
// another is queued. Before anything has been queued the answer is a plain "ok".
ScriptedReply FakeOpenAI::Next() {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    last_ = std::move(queue_.front());
    queue_.pop_front();
  }
  return last_ ? *last_ : ScriptedReply{.text = "ok"};
}

void FakeOpenAI::Handle(const HttpRequest& req, ResponseWriter& out) {
  if (req.method != "POST" || req.target != "/v1/chat/completions") return;
  json body = json::parse(req.body, nullptr, false);
  {
    std::lock_guard lock(mu_);
    ++request_count_;
    if (recording_) {
      requests_.push_back(body);
      headers_.push_back(req.headers);
    }
  }
  int64_t counted = CountTokens(body);
  int64_t window = 0;
  {
    std::lock_guard lock(mu_);
    window = context_window_;
    // The window is inclusive: with 100, a count of 100 passes and 101 is refused. Returning here,
    // ahead of Next, leaves the queued reply for a later, shorter request. A window of 0 turns the
    // check off.
    if (window > 0 && counted > window) {
      ++refused_;
      std::string message = "This model's maximum context length is " + std::to_string(context_window_) +
                            " tokens. However, your messages resulted in " + std::to_string(counted) +
                            " tokens. Please reduce the length of the messages.";
      out.Whole(400, "application/json",
                json{{"error",
                      {{"message", message},
                       {"type", "invalid_request_error"},
                       {"param", "messages"},
                       {"code", "context_length_exceeded"}}}}
                    .dump());
      return;
    }
    if (window > 0) largest_accepted_ = std::max(largest_accepted_, counted);
  }
  ScriptedReply r = Next();
  // The count replaces the scripted prompt_tokens before usage is built, so the total follows it
  // too.
  if (window > 0) r.prompt_tokens = counted;
  // True once the time has passed, false as soon as the server is stopping; callers give up on
  // false.
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
  };
  if (r.hang) {
    std::unique_lock lock(mu_);
    stop_cv_.wait(lock, [&] { return stopping_; });
    out.Abort();
    return;
  }
  if (r.delay.count() > 0 && !wait(r.delay)) return out.Abort();
  if (r.status != 200) {
    std::string error = json{{"error", {{"message", r.error}, {"type", "test"}}}}.dump();
    // The extra header needs the Begin, Chunk, End sequence; without it the error goes out in one
    // call.
    if (r.retry_after.empty()) {
      out.Whole(r.status, "application/json", error);
    } else if (out.Begin(r.status, {{"Content-Type", "application/json"}, {"Retry-After", r.retry_after}})) {
      out.Chunk(error);
      out.End();
    }
    return;
  }
  bool stream = body.is_object() && body.value("stream", false);
  // A plain answer is built from text; chunks, chunk_delay and on_chunk matter to streams alone.
  if (!stream) {
    json message = {{"role", "assistant"}, {"content", r.text}};
    if (!r.tool_calls.empty()) message["tool_calls"] = ToolCallsJson(r.tool_calls);
    json resp = {{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"model", body.value("model", "")},
                 {"choices", json::array({{{"index", 0},
                                           {"message", message},
                                           {"finish_reason", r.tool_calls.empty() ? "stop" : "tool_calls"}}})}};
    if (r.usage) resp["usage"] = UsageJson(r);
    out.Whole(200, "application/json", resp.dump());
    return;
  }
  out.Begin(200, {{"Content-Type", "text/event-stream"}});
  // The raw body replaces the generated events entirely, so it must bring its own framing and end
  // marker.
  if (!r.raw_stream.empty()) {
    out.Chunk(r.raw_stream);
    out.End();
    return;
  }
  // Sends one event, ended by a blank line as event streams require. False means that the server
  // is stopping or the write failed, and the handler then returns without finishing the stream.
  auto send = [&](const json& chunk) {
    if (r.chunk_delay.count() > 0 && !wait(r.chunk_delay)) return false;
    return out.Chunk("data: " + chunk.dump() + "\n\n");
  };
  auto delta_chunk = [](json delta) {
    return json{{"object", "chat.completion.chunk"}, {"choices", json::array({{{"index", 0}, {"delta", delta}}})}};
  };
  std::vector<std::string> pieces = r.chunks.empty() ? SplitAfterSpaces(r.text) : r.chunks;
  bool first = true;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    // Runs ahead of the chunk delay as well as the write, so a test can act while this piece is
    // still unsent.
    if (r.on_chunk) r.on_chunk(i);
    json delta = {{"content", piece}};
    if (first) delta["role"] = "assistant";
    if (!send(delta_chunk(delta))) return;
    // The first piece has already gone out, so the client sees a stream that began properly and
    // broke off with no finish chunk or [DONE].
    if (first && r.drop_mid_stream) return out.Abort();
    first = false;
  }
  for (size_t i = 0; i < r.tool_calls.size(); ++i) {
    const ScriptedToolCall& c = r.tool_calls[i];
    // Each call travels whole in one chunk, with its arguments unsplit; the index tells the client
    // which call a delta belongs to.
    json call = {{"index", i}, {"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}};
    if (!send(delta_chunk({{"tool_calls", json::array({call})}}))) return;
  }
  json last = {{"object", "chat.completion.chunk"},
               {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}};
  if (!send(last)) return;
  // Usage follows the finish chunk with an empty choices list, so a client must read on past
  // finish_reason to see it.
  if (r.usage) {
    if (!send(json{{"object", "chat.completion.chunk"}, {"choices", json::array()}, {"usage", UsageJson(r)}})) return;
  }
  out.Chunk("data: [DONE]\n\n");
  out.End();
}

}  // namespace tarnwick::testing
