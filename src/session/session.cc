/*
 * Builds sessions from their configuration and guards the state that other threads may touch while
 * a turn runs. The chat ID and usage counters sit behind state_mu_ and the listener table behind
 * event_mu_, each lock held just long enough for a copy or a small change. History, model and
 * identity have no lock here, so their users rely on process_mu. An event passes from emit, which
 * stamps identity and time, to EmitEvent, which calls the session's listeners first and the global
 * ones after them.
 */
#include "session/session.h"

#include <ctime>

#include "openai/client.h"
#include "toolkit/toolkit.h"

namespace tarnwick::session {

std::shared_ptr<Session> Session::New(std::shared_ptr<toolkit::Toolkit> client,
                                      std::shared_ptr<const config::LLMConfig> llm,
                                      const std::vector<std::string>& system_prompts) {
  std::shared_ptr<Session> s(new Session());  // the constructor is private
  s->toolkits = std::move(client);
  // A null configuration becomes a default one, so the settings below can be read without a check.
  // They are read through s->llm_config because llm has been moved from.
  s->llm_config = llm ? std::move(llm) : std::make_shared<const config::LLMConfig>();
  const config::LLMConfig& cfg = *s->llm_config;
  s->endpoints_ = MakeModelEndpoints(cfg);
  s->model = cfg.model;
  s->chat_id_ = chat::GenerateID();
  s->auto_compact_threshold = cfg.AutoCompactThreshold();
  s->max_iterations = cfg.MaxIterations();
  s->max_auto_continues = cfg.MaxAutoContinues();
  for (const std::string& prompt : system_prompts) {
    if (!prompt.empty()) s->AddMessage("system", prompt);
  }
  return s;
}

Session::~Session() = default;

std::string Session::OwnerKey() const { return terminal_type.empty() ? "" : terminal_type + "." + session_key; }

bool Session::HasLocalUser() const {
  return terminal_type.empty() || terminal_type == "console" || terminal_type == "task" ||
         terminal_type == "autopilot" || terminal_type == "agent-server";
}

std::string Session::Label() const {
  std::string label;
  // Fields are compared by address, so "default" is dropped just as a session key: agent "main",
  // terminal "console" and key "default" give "main.console", while an agent named "default" keeps
  // its name.
  for (const std::string* part : {&agent_name, &terminal_type, &session_key}) {
    if (part->empty() || (part == &session_key && *part == "default")) continue;
    if (!label.empty()) label += '.';
    label += *part;
  }
  return label;
}

std::string Session::GetChatID() const {
  std::lock_guard lock(state_mu_);
  return chat_id_;
}

void Session::SetChatID(std::string id) {
  std::lock_guard lock(state_mu_);
  chat_id_ = std::move(id);
}

void Session::AddMessage(const std::string& role, const std::string& content) {
  history.push_back(openai::ChatMessage{.role = role, .content = content});
}

TokenUsage Session::Usage() const {
  std::lock_guard lock(state_mu_);
  return usage_;
}

void Session::SetUsage(const TokenUsage& usage) {
  std::lock_guard lock(state_mu_);
  usage_ = usage;
}

void Session::addUsage(const openai::Usage& u) {
  std::lock_guard lock(state_mu_);
  usage_.prompt_tokens += u.prompt_tokens;
  usage_.completion_tokens += u.completion_tokens;
  usage_.total_tokens += u.total_tokens;
  usage_.llm_success_count++;
}

void Session::countToolCall() {
  std::lock_guard lock(state_mu_);
  usage_.tool_calls++;
}

void Session::countFailure() {
  std::lock_guard lock(state_mu_);
  usage_.llm_failure_count++;
}

event::RemoveListener Session::AddEventListener(event::EventFunc listener) {
  std::lock_guard lock(event_mu_);
  int64_t id = next_listener_id_++;
  listeners_[id] = std::make_shared<event::EventFunc>(std::move(listener));
  // A remover called after the session is gone does nothing.
  return [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->event_mu_);
      self->listeners_.erase(id);
    }
  };
}

void Session::EmitEvent(const event::Event& event) {
  // Listeners run without event_mu_, so one may add or remove listeners without deadlock. The
  // shared pointers keep a function alive if it is removed meanwhile; it can then still receive
  // this one event.
  std::vector<std::shared_ptr<event::EventFunc>> copy;
  {
    std::lock_guard lock(event_mu_);
    for (const auto& [id, fn] : listeners_) copy.push_back(fn);
  }
  for (const auto& fn : copy) (*fn)(event);
  // A sub-agent's events reach the process once, through its parent (which
  // forwards them marked as the sub-agent's), never also on their own.
  if (kind != "subagent") event::PublishGlobal(event);
}

void Session::emit(const char* type, OrderedJson data) {
  event::Event e;
  e.type = type;
  e.data = std::move(data);
  e.agent_name = agent_name;
  e.agent_type = event::kAgentTypeAgent;
  e.terminal_type = terminal_type;
  e.session_key = session_key;
  e.timestamp = static_cast<int64_t>(std::time(nullptr));
  EmitEvent(e);
}

}  // namespace tarnwick::session
