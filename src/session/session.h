// A Session is one conversation of the agent with the model: its history,
// identity, counters and settings. Everything it does is published as an
// event::Event. Turns and commands of one session run one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "chat/store.h"
#include "config/config.h"
#include "event/session_event.h"
#include "openai/types.h"
#include "session/history.h"
#include "session/model_endpoints.h"

namespace tarnwick::toolkit {
class Toolkit;
}

namespace tarnwick::session {

using TokenUsage = chat::TokenUsage;

// The key under which a tool call's Context carries the calling Session*.
inline constexpr const char* kSessionKey = "session";
// A caller that must know whether a turn ran tools (to decide whether it may
// run the turn again) puts a ToolRunCounter under this key into its Context.
inline constexpr const char* kToolRunsKey = "tool_runs";
using ToolRunCounter = std::shared_ptr<std::atomic<int64_t>>;
// A caller that runs a turn for a timer or for agent events puts the trigger
// (event::kTriggerTimer or event::kTriggerAgentEvent, as a std::string) under this key, so
// the turn's "done" event says what started it; absent means a person.
inline constexpr const char* kTurnTriggerKey = "turn_trigger";

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A session with a new chat ID and one "system" message per non-empty prompt.
  static std::shared_ptr<Session> New(std::shared_ptr<toolkit::Toolkit> client,
                                      std::shared_ptr<const config::LLMConfig> llm,
                                      const std::vector<std::string>& system_prompts);
  ~Session();

  // --- identity and state; history and the fields below belong to the turn
  // holding process_mu (set the identity before the first turn) ---
  std::shared_ptr<const config::LLMConfig> llm_config;
  std::shared_ptr<toolkit::Toolkit> toolkits;
  History history;
  std::string model;
  // Asks the human; none by default. "stop" when the human is gone (end of input).
  std::function<std::string(const std::string&)> user_prompt;
  std::string parent_id;
  std::string kind;  // "", "compact" or "subagent"
  std::string agent_name;
  std::string terminal_type;
  std::string session_key;
  int64_t auto_compact_threshold = 0;
  int64_t max_iterations = 0;
  int64_t max_auto_continues = 3;  // at the iteration limit, without user_prompt
  std::map<std::string, std::shared_ptr<Session>> sub_sessions;
  std::vector<std::string> pending_image_urls;
  bool silent = false;  // writes no assistant text to the console

  // Held for a whole turn or command.
  std::mutex process_mu;

  // "agent.terminal.key" of the non-empty parts; the key "default" counts as empty.
  std::string Label() const;
  // "terminal.key" of the conversation, recorded in its chat records; "" outside a terminal.
  std::string OwnerKey() const;
  // Whether the person behind this conversation sits at this machine (the
  // console, a task, the autopilot page) rather than in a browser or on a chat platform.
  bool HasLocalUser() const;
  std::string GetChatID() const;
  void SetChatID(std::string id);
  void SetUserPrompt(std::function<std::string(const std::string&)> prompt) { user_prompt = std::move(prompt); }
  bool IsStreaming() const { return llm_config && llm_config->stream; }
  void AddMessage(const std::string& role, const std::string& content);
  void Close() {}

  TokenUsage Usage() const;
  void SetUsage(const TokenUsage& usage);

  // How long the iteration-limit question waits before continuing on its own.
  std::chrono::milliseconds question_timeout{std::chrono::seconds(60)};

  // --- turns ---
  // One turn: "/stop" cancels the running turn, a command runs as such, any
  // other message is answered by the model/tool loop. Returns the answer text.
  // turn_listener, when given, receives the events of this turn only (not
  // those of another caller's turn that runs while this one waits).
  Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                     const std::vector<std::string>& image_urls = {},
                                     event::EventFunc turn_listener = nullptr);
  // Cancels the running turn, if any; safe from any thread.
  void Cancel();

  // --- events ---
  event::RemoveListener AddEventListener(event::EventFunc listener);
  // Publishes a complete event: the session's listeners, then the global ones.
  void EmitEvent(const event::Event& event);
  // Publishes an event of this session with its identity and the current time.
  void emit(const char* type, OrderedJson data);

  // --- model calls ---
  // One model call: the retry policy at each endpoint, then the next
  // endpoint while the failure is one another may not have (model_endpoints.h);
  // adds the usage to the counters and notes the model that answered.
  Result<openai::ChatMessage> callLLMWithRetry(const Context& ctx, const openai::ChatRequest& request);
  // The request of a turn: model, messages, tools and the configured
  // settings. It views messages and tools, which must outlive the call.
  openai::ChatRequest NewRequest(std::span<const openai::ChatMessage> messages,
                                 std::span<const openai::ToolDefinition> tools) const;
  float getTemperature() const;
  std::string reasoningEffort() const;
  std::optional<bool> thinkingKwargs() const;
  // The diagnostic curl command for a failed request (the key masked).
  std::string requestAsCurl(const openai::ChatRequest& request, const config::LLMConfig& endpoint) const;
  // Shows an answer: the "Assistant:" heading and the rendered Markdown.
  void DisplayAnswer(const std::string& text) const;

  // --- commands and chat records ---
  // The command's result text or error; none when the message is no command.
  std::optional<Result<std::string>> HandleCommand(const Context& ctx, const std::string& message);
  // Runs a command with process_mu already held by the caller.
  std::optional<Result<std::string>> tryHandleCommand(const Context& ctx, const std::string& message);
  void newChat();
  // Replaces the history before keep_from (all of it by default) with a
  // model-written summary, in a new chat whose parent is the current one.
  Status compactHistory(const Context& ctx, const std::string& next_message, size_t keep_from = SIZE_MAX);
  // Saves the chat record once no turn runs (takes process_mu): the record
  // is never read while a turn writes the history.
  Result<std::string> Save();
  void autoSave();  // process_mu held
  chat::ChatRecord buildChatRecord() const;

 private:
  Session() = default;
  struct StreamResult;
  Result<StreamResult> callLLMStream(const Context& ctx, openai::Client& client, const openai::ChatRequest& request,
                                     openai::CallStatus& status);
  // One endpoint with the retry policy; status tells how its last try ended.
  Result<openai::ChatMessage> callEndpoint(const Context& ctx, const ModelEndpoint& endpoint,
                                           const openai::ChatRequest& request, openai::CallStatus& status);
  void addUsage(const openai::Usage& usage);
  void countFailure();
  void countToolCall();

  // The turn itself (the model and tool loop); process_mu is held.
  Result<std::string> runTurn(const Context& ctx, const std::string& prompt,
                              const std::vector<std::string>& image_urls);
  // The turn's steps, in order.
  void compactIfOverThreshold(const Context& ctx, const std::string& prompt);
  // Adds the prompt and images to the history; true when the images wait in
  // pending_image_urls (a model without vision) until the turn ends.
  bool addUserMessage(const std::string& prompt, const std::vector<std::string>& image_urls);
  Result<openai::ChatMessage> callModel(const Context& ctx, const std::vector<openai::ToolDefinition>& tools);
  // The context window (context_fit.cc): the next request's size; making it
  // fit under mark tokens (false when it still does not).
  int64_t estimateRequest(int64_t tools_tokens) const;
  bool fitContext(const Context& ctx, size_t& turn_start, int64_t tools_tokens, int64_t mark);
  void cutToolResults(size_t turn_start, int64_t tools_tokens, int64_t mark);
  Result<std::string> summariseInParts(const Context& ctx, std::span<const openai::ChatMessage> messages,
                                       const std::string& request_text, int64_t mark);
  // At the iteration limit: the text that ends the turn, or none to go on
  // (the person's instructions, if any, added to the history).
  std::optional<std::string> atIterationLimit(const Context& ctx, int64_t& auto_continues);
  // Counts a call that failed (an error or a result marked as one) in failures.
  Status executeToolCall(const Context& ctx, const openai::ToolCall& call, int64_t& failures);
  // Asks the human at the iteration limit; "continue" when nobody answers in time.
  std::string askAtIterationLimit(const Context& ctx);
  void setCancelFunc(std::optional<Context> turn);

  std::mutex cancel_mu_;
  std::optional<Context> running_turn_;  // cancelled by Cancel

  std::vector<ModelEndpoint> endpoints_;  // the configured one first
  std::string answered_model_;            // of the last call that got an answer
  // The prompt tokens the model counted for the last request, and how many
  // messages of the history that request held.
  int64_t reported_prompt_tokens_ = 0;
  size_t reported_messages_ = 0;
  mutable openai::RequestCache request_cache_;  // used under process_mu

  mutable std::mutex state_mu_;  // chat_id_ and usage_
  std::string chat_id_;
  TokenUsage usage_;

  std::mutex event_mu_;
  std::map<int64_t, std::shared_ptr<event::EventFunc>> listeners_;
  int64_t next_listener_id_ = 0;
};

// True when the first word of the trimmed message, lower-cased, is a session command.
bool IsCommand(const std::string& message);

// A session command as the front-ends present it: the console's help and
// completion and the chat platforms' "/help" are built from this one list.
struct CommandInfo {
  std::string_view word;          // "/restore"
  std::string_view usage;         // the console's help: "/restore [file]"
  std::string_view console_help;  // "Restore chat (default: chat.json)"
  std::string_view chat_help;     // "Restore a previously exported chat"
  int console_place;              // the console lists them in its own order
};
// In the order the chat platforms list them.
const std::vector<CommandInfo>& Commands();

// Markdown rendered for standard output: its width and colour scheme.
std::string RenderMarkdown(const std::string& content);

}  // namespace tarnwick::session
