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

size_t FakeOpenAI::request_count() const {
  std::lock_guard lock(mu_);
  return request_count_;
}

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
  ScriptedReply r = Next();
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
    out.Whole(r.status, "application/json", json{{"error", {{"message", r.error}, {"type", "test"}}}}.dump());
    return;
  }
  bool stream = body.is_object() && body.value("stream", false);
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
  if (!r.raw_stream.empty()) {
    out.Chunk(r.raw_stream);
    out.End();
    return;
  }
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
    if (r.on_chunk) r.on_chunk(i);
    json delta = {{"content", piece}};
    if (first) delta["role"] = "assistant";
    if (!send(delta_chunk(delta))) return;
    if (first && r.drop_mid_stream) return out.Abort();
    first = false;
  }
  for (size_t i = 0; i < r.tool_calls.size(); ++i) {
    const ScriptedToolCall& c = r.tool_calls[i];
    json call = {{"index", i}, {"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}};
    if (!send(delta_chunk({{"tool_calls", json::array({call})}}))) return;
  }
  json last = {{"object", "chat.completion.chunk"},
               {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}};
  if (!send(last)) return;
  if (r.usage) {
    if (!send(json{{"object", "chat.completion.chunk"}, {"choices", json::array()}, {"usage", UsageJson(r)}})) return;
  }
  out.Chunk("data: [DONE]\n\n");
  out.End();
}

}  // namespace tarnwick::testing
