/*
 * Ties the "default" console session to the interactive mode. Start hands the session over, while
 * ProcessMessage runs turns in that same session for other callers.
 */
#include "terminal/console.h"

#include "logger/logger.h"
#include "ui/interactive.h"

namespace tarnwick::terminal {

std::shared_ptr<ConsoleTerminal> ConsoleTerminal::New(const TerminalOptions& options) {
  std::shared_ptr<ConsoleTerminal> t(new ConsoleTerminal());  // the constructor is private
  t->sessions_ = SessionManager::New(options, "console");
  t->session_ = t->sessions_->Get("default");
  return t;
}

Result<std::string> ConsoleTerminal::ProcessMessage(const Context& ctx, const std::string& message,
                                                    const ProcessOptions& options) {
  Result<std::string> r = session_->ProcessMessage(ctx, message, options.image_urls);
  // The result stays an error, with a prefix added, so callers can still test ok().
  if (!r.ok()) return r.error().Wrap("\u26a0\ufe0f Error");
  return r;
}

Status ConsoleTerminal::Start(const Context& ctx) {
  logger::Info("Starting Console terminal");
  // A context cancelled during the delay ends the start normally, without entering the interactive
  // mode.
  if (ctx.WaitFor(start_delay)) return Ok();
  ui::InteractiveMode(ctx, session_);
  return Ok();
}

}  // namespace tarnwick::terminal
