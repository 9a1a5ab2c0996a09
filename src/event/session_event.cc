/*
 * Builds the JSON records that session events carry and keeps the process-wide list of event
 * listeners. The data functions set their keys in the order in which they are to appear; a record
 * goes into an Event, whose ToJson wraps it with the type and identity. Listeners live in one
 * GlobalListeners object behind a shared mutex: adding and removing take it exclusively, while
 * publishing takes it shared and copies the list before calling anyone.
 */
#include "event/session_event.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tarnwick::event {

// The type and data keys are written even when empty, so a reader can count on both.
OrderedJson Event::ToJson() const {
  OrderedJson j;
  j["type"] = type;
  j["data"] = data;
  if (!agent_name.empty()) j["agent_name"] = agent_name;
  if (!agent_type.empty()) j["agent_type"] = agent_type;
  if (!terminal_type.empty()) j["terminal_type"] = terminal_type;
  if (!session_key.empty()) j["session_key"] = session_key;
  if (timestamp != 0) j["timestamp"] = timestamp;
  return j;
}

OrderedJson MessageData(const std::string& text, const std::vector<std::string>& image_urls) {
  OrderedJson j;
  j["text"] = text;
  if (!image_urls.empty()) j["image_urls"] = image_urls;
  return j;
}

OrderedJson LLMStartData(const std::string& model, int64_t tools, int64_t messages) {
  OrderedJson j;
  j["model"] = model;
  j["tools"] = tools;
  j["messages"] = messages;
  return j;
}

OrderedJson LLMChunkData(const std::string& text) {
  OrderedJson j;
  j["text"] = text;
  return j;
}

OrderedJson LLMResponseData(const std::string& text, int64_t prompt_tokens, int64_t completion_tokens,
                            int64_t total_tokens) {
  OrderedJson j;
  j["text"] = text;
  j["prompt_tokens"] = prompt_tokens;
  j["completion_tokens"] = completion_tokens;
  j["total_tokens"] = total_tokens;
  return j;
}

OrderedJson ToolCallData(const std::string& id, const std::string& name, const std::string& arguments) {
  OrderedJson j;
  j["id"] = id;
  j["name"] = name;
  // Arguments of {"a":1} become a nested object; a cut-off {"a": stays the string it was, so the
  // record keeps the text.
  Result<OrderedJson> parsed = ParseOrderedJson(arguments);
  j["arguments"] = parsed.ok() ? std::move(parsed).value() : OrderedJson(arguments);
  return j;
}

OrderedJson ToolResultData(const std::string& id, const std::string& name, const std::string& result, bool is_error) {
  OrderedJson j;
  j["id"] = id;
  j["name"] = name;
  j["result"] = result;
  if (is_error) j["is_error"] = true;
  return j;
}

OrderedJson RetryData(int attempt, const std::string& error, const std::string& delay) {
  OrderedJson j;
  j["attempt"] = attempt;
  j["error"] = error;
  j["delay"] = delay;
  return j;
}

OrderedJson ErrorData(const std::string& error) {
  OrderedJson j;
  j["error"] = error;
  return j;
}

OrderedJson NewChatData(const std::string& old_chat_id, const std::string& new_chat_id) {
  OrderedJson j;
  j["old_chat_id"] = old_chat_id;
  j["new_chat_id"] = new_chat_id;
  return j;
}

OrderedJson DoneData(const std::string& chat_id) {
  OrderedJson j;
  j["chat_id"] = chat_id;
  return j;
}

OrderedJson DoneData(const std::string& chat_id, const std::string& model, const std::string& trigger,
                     const TurnCounts& counts) {
  // Starts from the short record, so chat_id stays the first key.
  OrderedJson j = DoneData(chat_id);
  j["model"] = model;
  j["trigger"] = trigger;
  j["prompt_tokens"] = counts.prompt_tokens;
  j["completion_tokens"] = counts.completion_tokens;
  j["total_tokens"] = counts.total_tokens;
  j["model_calls"] = counts.model_calls;
  j["tool_calls"] = counts.tool_calls;
  j["failures"] = counts.failures;
  return j;
}

namespace {

struct GlobalListeners {
  std::shared_mutex mu;
  // Held by shared_ptr so that a publisher's copy keeps a function alive after its entry is
  // erased.
  std::map<int64_t, std::shared_ptr<EventFunc>> listeners;
  int64_t next_id = 0;
};

GlobalListeners& Globals() {
  static GlobalListeners globals;
  return globals;
}

}  // namespace

RemoveListener AddGlobalEventListener(EventFunc listener) {
  GlobalListeners& g = Globals();
  std::unique_lock lock(g.mu);
  // Ids are not reused, so calling a remover twice cannot take out a later listener.
  int64_t id = g.next_id++;
  g.listeners[id] = std::make_shared<EventFunc>(std::move(listener));
  return [id] {
    GlobalListeners& g = Globals();
    std::unique_lock lock(g.mu);
    g.listeners.erase(id);
  };
}

void PublishGlobal(const Event& event) {
  std::vector<std::shared_ptr<EventFunc>> copy;
  {
    GlobalListeners& g = Globals();
    std::shared_lock lock(g.mu);
    for (const auto& [id, fn] : g.listeners) copy.push_back(fn);
  }
  // Called with the mutex released: a listener may add or remove listeners, which would deadlock
  // under the lock. One removed after the copy was made can still get this event.
  for (const auto& fn : copy) (*fn)(event);
}

}  // namespace tarnwick::event
