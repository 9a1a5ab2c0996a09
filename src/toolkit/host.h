// What a built-in toolkit may ask of the program that runs it. The program
// fills one host at start (app/) and every toolkit it builds gets a copy;
// a toolkit never looks the program's terminals or inbox up by itself.
// Each function may be empty (a test, a program without terminals): a
// toolkit then acts as though nothing answered.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "event/agent_event.h"

namespace tarnwick::toolkit {

// A message to run as a turn in a running terminal's conversation.
struct TerminalTurn {
  std::string terminal_type;  // "console", "web", "qq", ...
  std::string session_key;    // the conversation; "" for the terminal's default
  bool receipt_disabled = false;
  std::string message;
  std::string trigger;  // what started the turn (the event record's trigger names)
};

struct ToolkitHost {
  // Whether a running terminal of terminal_type already serves the bot
  // bot_id (a second connection of one bot would split its messages).
  std::function<bool(const std::string& terminal_type, const std::string& bot_id)> serves_bot;
  // Runs the turn in the first running terminal of its type; false when no
  // terminal of that type runs. Called from a toolkit's own threads.
  std::function<bool(const Context& ctx, const TerminalTurn& turn)> run_in_terminal;
  // The agent's inbox: events to act on without being asked.
  event::AgentEventHandler agent_events;
};

}  // namespace tarnwick::toolkit
