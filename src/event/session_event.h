// Session events: everything a session does is published as an Event to the
// session's own listeners and then to the process-wide ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tarnwick::event {

namespace EventType {
inline constexpr const char* kUserMessage = "user_message";
inline constexpr const char* kLLMStart = "llm_start";
inline constexpr const char* kLLMChunk = "llm_chunk";
inline constexpr const char* kLLMResponse = "llm_response";
inline constexpr const char* kToolCall = "tool_call";
inline constexpr const char* kToolResult = "tool_result";
inline constexpr const char* kRetry = "retry";
inline constexpr const char* kError = "error";
inline constexpr const char* kNewChat = "new_chat";
inline constexpr const char* kDone = "done";
}  // namespace EventType

inline constexpr const char* kAgentTypeAgent = "agent";
inline constexpr const char* kAgentTypeSubagent = "subagent";

struct Event {
  std::string type;
  OrderedJson data;  // the type's data record; null when absent
  std::string agent_name;
  std::string agent_type;
  std::string terminal_type;
  std::string session_key;
  int64_t timestamp = 0;  // Unix seconds

  // "type", "data", then the identity keys and "timestamp", each left out when empty.
  OrderedJson ToJson() const;
};

using EventFunc = std::function<void(const Event&)>;
// Unregisters a listener; calling it again does nothing.
using RemoveListener = std::function<void()>;

// Data records of the event types, as their JSON objects.
OrderedJson MessageData(const std::string& text, const std::vector<std::string>& image_urls);
OrderedJson LLMStartData(const std::string& model, int64_t tools, int64_t messages);
OrderedJson LLMChunkData(const std::string& text);
OrderedJson LLMResponseData(const std::string& text, int64_t prompt_tokens, int64_t completion_tokens,
                            int64_t total_tokens);
// The arguments text is embedded as JSON (as text only when it is not valid JSON).
OrderedJson ToolCallData(const std::string& id, const std::string& name, const std::string& arguments);
// "is_error": true is added for a call that failed (left out otherwise).
OrderedJson ToolResultData(const std::string& id, const std::string& name, const std::string& result,
                           bool is_error = false);
OrderedJson RetryData(int attempt, const std::string& error, const std::string& delay);
OrderedJson ErrorData(const std::string& error);
OrderedJson NewChatData(const std::string& old_chat_id, const std::string& new_chat_id);
// What one turn cost. A turn's "done" event carries these beside its chat
// id, so a stored row says what that turn used whatever the session did
// before (a restart, a restored or a new chat).
struct TurnCounts {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t model_calls = 0;  // answered and failed attempts
  int64_t tool_calls = 0;
  int64_t failures = 0;  // failed model calls and failed tool calls
};
// What started a turn: a person (the default), a timer or agent events.
inline constexpr const char* kTriggerPerson = "person";
inline constexpr const char* kTriggerTimer = "timer";
inline constexpr const char* kTriggerAgentEvent = "agent_event";

// A "done" that ends no turn (only "chat_id").
OrderedJson DoneData(const std::string& chat_id);
// A turn's "done": "chat_id", "model", "trigger", then the counts by their field names.
OrderedJson DoneData(const std::string& chat_id, const std::string& model, const std::string& trigger,
                     const TurnCounts& counts);

// The result text of a tool call that was stopped.
inline constexpr const char* kStoppedText = "\u23f9\ufe0f Stopped";

// Process-wide listeners: they receive the events of every session.
RemoveListener AddGlobalEventListener(EventFunc listener);
void PublishGlobal(const Event& event);

}  // namespace tarnwick::event
