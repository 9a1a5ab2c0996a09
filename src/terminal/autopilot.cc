/*
 * Runs one session and, when the settings name a host, a page server beside it. Events flow both
 * ways: what the page reports goes to the global inbox, and what the session emits is published to
 * the page.
 */
#include "terminal/autopilot.h"

#include "base/strings.h"
#include "terminal/inbox.h"

namespace tarnwick::terminal {

Result<std::shared_ptr<AutopilotTerminal>> AutopilotTerminal::New(const TerminalOptions& options,
                                                                  const std::optional<AutopilotConfig>& settings) {
  std::shared_ptr<AutopilotTerminal> t(new AutopilotTerminal());  // the constructor is private
  t->sessions_ = SessionManager::New(options, "autopilot");
  t->session_ = t->sessions_->Get("default");
  if (settings && !TrimSpace(settings->host).empty()) {
    // Weak, so the server's stop callback does not keep the session alive; once the session is
    // gone, a stop does nothing.
    std::weak_ptr<session::Session> session = t->session_;
    t->server_ = std::make_unique<platform::autopilot::Server>(platform::autopilot::ServerOptions{
        .host = settings->host,
        .port = settings->port,
        .auto_open = settings->auto_open,
        .agent_name = options.agent_name,
        .on_agent_event = [](const event::AgentEvent& e) { GlobalInbox().Push(e); },
        .on_stop = [session] {
          if (auto s = session.lock()) s->Cancel();
        },
        .allowed_hosts = settings->allowed_hosts,
        .access_token = settings->access_token});
    // The listener borrows the server, so the session must not emit events after the server is
    // destroyed.
    t->session_->AddEventListener([server = t->server_.get()](const event::Event& e) { server->Publish(e); });
  }
  return t;
}

Result<std::string> AutopilotTerminal::ProcessMessage(const Context& ctx, const std::string& message,
                                                      const ProcessOptions& options) {
  // Of the options only the images count: a session key is ignored.
  return session_->ProcessMessage(ctx, message, options.image_urls);
}

Status AutopilotTerminal::Start(const Context& ctx) {
  if (server_) return server_->Start(ctx);
  ctx.Wait();
  return Ok();
}

}  // namespace tarnwick::terminal
