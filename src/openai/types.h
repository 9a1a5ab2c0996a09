// The records of the OpenAI chat-completions API that tarnwick sends and
// reads, with their JSON forms. Chat records store messages in this form.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace tarnwick::openai {

struct ContentPart {
  std::string type;  // "text" or "image_url"
  std::string text;
  std::string image_url;
  std::string detail;  // "auto", "low", "high" or empty
  bool operator==(const ContentPart&) const = default;
};

struct ToolCall {
  std::optional<int> index;  // only in stream deltas
  std::string id;
  std::string type;  // "function"
  std::string name;
  std::string arguments;  // JSON text as the model wrote it
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant", "tool"
  std::string content;
  std::vector<ContentPart> parts;  // when non-empty, the content is these parts
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
  std::string name;
  bool operator==(const ChatMessage&) const = default;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  Json parameters;  // JSON Schema of the arguments
  bool operator==(const ToolDefinition&) const = default;
};

struct ChatRequest;

// What the owner of a request's messages knows of their changes
// (session::History counts them): which version they are, and how many
// leading ones are as they were at an earlier version, the one a cache holds.
struct MessageVersions {
  uint64_t version = 0;  // 0: not known, and nothing kept is reused
  uint64_t since = 0;
  std::optional<size_t> unchanged;  // at `since`; none when not known
};

// Keeps the start of the last request body, the model and the encoded
// messages, between the requests of one conversation. A growing history then
// costs only the encoding of its new messages: nothing already written is
// encoded or copied again. The request says how many of its messages are
// those written for the body kept (ChatRequest::versions); the body is
// written again from there, or from the start when it does not say. What
// follows the messages (the tools' schemas, the options) is kept too, and
// written again only when it changes.
class RequestCache {
 public:
  // The body for request, built on what is kept.
  std::string Body(const ChatRequest& request);
  // The body once sent: the next request starts from it.
  void Keep(std::string body);
  // The version of the messages the body kept was written from (0: none).
  uint64_t version() const { return version_; }

 private:
  // The body's start for the request's messages, ending after the last of them.
  std::string Begin(const ChatRequest& request);
  // The text after the messages, from "]" to the body's end.
  const std::string& Rest(const ChatRequest& request);

  std::vector<ToolDefinition> tools_;  // what rest_ was written from
  std::optional<float> temperature_;
  std::string reasoning_effort_;
  std::optional<bool> enable_thinking_;
  bool stream_ = false;
  std::string rest_;

  std::string model_;
  uint64_t version_ = 0;      // of the messages written
  std::vector<size_t> ends_;  // where each message's text ends
  size_t head_ = 0;           // where the first message starts
  std::string text_;
  size_t lent_ = 0;  // the size of the body's start lent out by Begin
};

// The messages and tools are viewed, not copied: they must outlive the call.
struct ChatRequest {
  std::string model;
  std::span<const ChatMessage> messages;
  // What follows the messages in the body. A field added here is compared
  // in RequestCache::Rest too, or a cached body keeps its old value.
  std::span<const ToolDefinition> tools;
  std::optional<float> temperature;
  std::string reasoning_effort;
  std::optional<bool> enable_thinking;  // sent as chat_template_kwargs
  bool stream = false;
  // Optional, for compact encodings. The sender hands the body back with
  // RequestCache::Keep once it is sent.
  RequestCache* cache = nullptr;
  // For a cache: what the messages' owner knows of their changes.
  MessageVersions versions;
};

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};

struct ChatResponse {
  std::vector<ChatMessage> choices;  // the message of each choice
  std::string finish_reason;         // of the first choice
  Usage usage;
};

struct StreamChunk {
  std::optional<Usage> usage;
  bool has_choice = false;
  std::string content;              // the first choice's delta text
  std::vector<ToolCall> tool_calls;  // its tool-call deltas
  std::string finish_reason;
};

void WriteMessage(JsonWriter& w, const ChatMessage& message);
void WriteMessages(JsonWriter& w, std::span<const ChatMessage> messages);
std::string EncodeMessages(std::span<const ChatMessage> messages);  // compact
// The request body; indent as JsonWriter.
std::string EncodeRequest(const ChatRequest& request, int indent = -1);

Result<ChatMessage> MessageFromJson(const Json& value);
Result<std::vector<ChatMessage>> MessagesFromJson(const Json& value);
Result<ChatResponse> ResponseFromJson(const Json& value);
// Decodes a stream chunk straight from its text, without building a
// document (the hot path of a stream); has_error is set when the chunk
// carries an "error".
Result<StreamChunk> ParseStreamChunk(std::string_view text, bool* has_error);

}  // namespace tarnwick::openai
