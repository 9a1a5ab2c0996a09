/*
 * Gives toolkits access to the terminals and the inbox through three functions. The terminal
 * source is asked anew on each call, so a change in its list takes effect without building another
 * host.
 */
#include "terminal/host.h"

#include "logger/logger.h"
#include "session/session.h"

namespace tarnwick::terminal {

toolkit::ToolkitHost HostOver(Inbox::TerminalSource terminals, Inbox& inbox) {
  toolkit::ToolkitHost host;
  host.serves_bot = [terminals](const std::string& type, const std::string& bot_id) {
    // An empty id matches nothing, not even a terminal whose own BotID is empty.
    if (bot_id.empty()) return false;
    for (const std::shared_ptr<Terminal>& t : terminals()) {
      if (t->Type() == type && t->BotID() == bot_id) return true;
    }
    return false;
  };
  host.run_in_terminal = [terminals](const Context& ctx, const toolkit::TerminalTurn& turn) {
    for (const std::shared_ptr<Terminal>& t : terminals()) {
      // The first terminal of the type takes the turn. The returned bool tells whether one was
      // found; a failed turn is logged and still gives true.
      if (t->Type() != turn.terminal_type) continue;
      ProcessOptions options{.session_key = turn.session_key, .receipt_disabled = turn.receipt_disabled};
      Context turn_ctx = ctx;
      if (!turn.trigger.empty()) turn_ctx = Context::WithValue(ctx, session::kTurnTriggerKey, turn.trigger);
      Result<std::string> answer = t->ProcessMessage(turn_ctx, turn.message, options);
      if (!answer.ok()) logger::Error("Timer terminal send error: {}", answer.error().ToString());
      return true;
    }
    return false;
  };
  host.agent_events = [&inbox](const event::AgentEvent& e) { inbox.Push(e); };
  return host;
}

}  // namespace tarnwick::terminal
