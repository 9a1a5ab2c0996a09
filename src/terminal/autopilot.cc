#include "terminal/autopilot.h"

#include "base/strings.h"

namespace tarnwick::terminal {

Result<std::shared_ptr<AutopilotTerminal>> AutopilotTerminal::New(const TerminalOptions& options,
                                                                  const std::optional<AutopilotConfig>& settings) {
  if (settings && !TrimSpace(settings->host).empty()) {
    return Error("the autopilot page is not available in this build");
  }
  std::shared_ptr<AutopilotTerminal> t(new AutopilotTerminal());  // the constructor is private
  t->sessions_ = SessionManager::New(options, "autopilot");
  t->session_ = t->sessions_->Get("default");
  RegisterTerminal(t);
  return t;
}

Result<std::string> AutopilotTerminal::ProcessMessage(const Context& ctx, const std::string& message,
                                                      const ProcessOptions& options) {
  return session_->ProcessMessage(ctx, message, options.image_urls);
}

Status AutopilotTerminal::Start(const Context& ctx) {
  ctx.Wait();
  return Ok();
}

}  // namespace tarnwick::terminal
