// The agent event inbox: events raised by toolkits, timers and pages are
// collected while the agent is busy and handed, batch by batch, as one prompt
// to the first autopilot terminal (else the first terminal).
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "event/agent_event.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

class Inbox {
 public:
  using TerminalSource = std::function<std::vector<std::shared_ptr<Terminal>>()>;
  // Hands batches to a terminal of the source (the process registry by default).
  explicit Inbox(TerminalSource terminals = GetAllTerminals) : terminals_(std::move(terminals)) {}

  // Queues an event; callable from any thread, never waits for the agent.
  void Push(event::AgentEvent event);
  // The dispatch loop; returns when ctx is cancelled.
  void Run(const Context& ctx);

  // How often a batch whose dispatch failed is tried again, and the waits.
  static constexpr int kMaxRetries = 3;
  std::chrono::milliseconds no_terminal_retry{std::chrono::seconds(3)};
  std::chrono::milliseconds first_backoff{std::chrono::seconds(5)};

 private:
  // Dispatches the taken events in order; returns the events of a failed batch.
  std::vector<event::AgentEvent> Dispatch(const Context& ctx, Terminal& target, std::vector<event::AgentEvent> events);

  TerminalSource terminals_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<event::AgentEvent> events_;
  bool wake_ = false;
  // A batch whose dispatch failed, waiting for its next attempt.
  std::vector<event::AgentEvent> held_;
  int held_attempts_ = 0;
  std::chrono::steady_clock::time_point held_until_;
};

// The process-wide inbox.
Inbox& GlobalInbox();

// The first "autopilot" terminal of the list, else the first terminal.
std::shared_ptr<Terminal> pickTerminal(const std::vector<std::shared_ptr<Terminal>>& terminals);

// The prompt of one batch of events.
std::string renderEventBatchPrompt(const std::vector<event::AgentEvent>& batch, std::time_t now);

}  // namespace tarnwick::terminal
