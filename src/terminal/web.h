// The web terminal: the agent behind the browser chat. Each browser cookie is
// one conversation key of the terminal's SessionManager; everything the
// conversation's Session publishes goes to every open tab of that browser.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/webchat/manager.h"
#include "terminal/session_manager.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

struct WebOptions {
  std::string host;
  int port = 0;
  std::string base_url;
  bool auto_open = false;
  std::string locale_name;
  std::vector<std::string> allowed_hosts;
  std::string access_token;  // required of the browser (http/server.h); empty: none
};

// The conversation key of a browser: a digest of its cookie, so the cookie
// itself (a bearer credential) is never stored or shown.
std::string WebConversationKey(const std::string& cookie);

class WebTerminal : public Terminal {
 public:
  static std::shared_ptr<WebTerminal> New(const TerminalOptions& options, const WebOptions& web);

  // Only for a named conversation: an empty key or "default" processes nothing.
  Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                     const ProcessOptions& options) override;
  // Serves the chat until ctx is cancelled.
  Status Start(const Context& ctx) override;
  std::string Type() const override { return "web"; }
  // Every conversation here is a browser's own: agent events go elsewhere.
  bool TakesAgentEvents() const override { return false; }

  std::shared_ptr<SessionManager> sessions() const { return sessions_; }
  platform::webchat::Manager& server() { return *server_; }

 private:
  WebTerminal() = default;
  // The agent session of a user session, wired once to broadcast its events.
  std::shared_ptr<session::Session> sessionFor(const std::string& id, const std::shared_ptr<platform::webchat::UserSession>& user);
  platform::webchat::ConnectionHandler Handler();

  std::string host_;
  int port_ = 0;
  std::shared_ptr<SessionManager> sessions_;
  std::unique_ptr<platform::webchat::Manager> server_;
  std::mutex wired_mu_;
  std::set<std::string> wired_;
};

}  // namespace tarnwick::terminal
