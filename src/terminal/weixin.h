// The Weixin terminal: one Weixin user talks to the agent through an ilink
// bot. The user has one conversation (key "user-<id>"); the bot shows the
// typing indicator while the model works and answers in plain-text chunks.
#pragma once

#include <memory>
#include <string>

#include "platform/weixin/client.h"
#include "platform/weixin/receiver.h"
#include "terminal/session_manager.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

class WeixinTerminal : public Terminal {
 public:
  // Empty hosts take the platform's endpoints. The receiver keeps its cursor
  // and the claimed user in the data directory.
  static std::shared_ptr<WeixinTerminal> New(const TerminalOptions& options, platform::weixin::Config config);

  // Runs in the served user's conversation ("default" and "" name it); the
  // answer goes to that user unless the receipt is disabled. Nothing runs
  // while no user is configured or has claimed the bot.
  Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                     const ProcessOptions& options) override;
  // Long-polls until ctx is cancelled.
  Status Start(const Context& ctx) override;
  std::string Type() const override { return "weixin"; }
  std::string BotID() const override { return bot_id(); }

  std::shared_ptr<SessionManager> sessions() const { return sessions_; }
  const std::string& bot_id() const { return client_->config().bot_id; }

 private:
  WeixinTerminal() = default;
  void OnMessage(const Context& ctx, const platform::weixin::Message& message);

  std::shared_ptr<platform::weixin::Client> client_;
  std::unique_ptr<platform::weixin::Receiver> receiver_;
  std::shared_ptr<SessionManager> sessions_;
};

}  // namespace tarnwick::terminal
