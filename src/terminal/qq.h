// The QQ terminal: people talk to the agent through a QQ bot, in private
// chats ("c2c-<user openid>") and in groups where the bot is mentioned
// ("group-<group openid>", one conversation shared by the group). Answers go
// back as passive replies to the message that asked.
#pragma once

#include <memory>
#include <string>

#include "platform/qq/client.h"
#include "platform/qq/receiver.h"
#include "terminal/session_manager.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

class QQTerminal : public Terminal {
 public:
  // Empty hosts take QQ_BASE_URL / QQ_TOKEN_URL, else the platform's.
  static std::shared_ptr<QQTerminal> New(const TerminalOptions& options, platform::qq::Config config,
                                         platform::qq::ReceiverOptions receiver = {});

  // Runs in the conversation options.session_key names ("" and "default":
  // the configured user's private chat; nothing runs without one). The
  // answer goes out as an active message unless the receipt is disabled.
  Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                     const ProcessOptions& options) override;
  // Keeps the gateway connection until ctx is cancelled.
  Status Start(const Context& ctx) override;
  std::string Type() const override { return "qq"; }
  std::string BotID() const override { return app_id(); }

  std::shared_ptr<SessionManager> sessions() const { return sessions_; }
  const std::string& app_id() const { return client_->config().app_id; }

 private:
  QQTerminal() = default;
  void OnMessage(const Context& ctx, const platform::qq::Message& message);
  void Reply(const Context& ctx, const platform::qq::Message& message, const std::string& text);
  Status SendReceipt(const Context& ctx, const std::string& key, const std::string& text);

  std::shared_ptr<platform::qq::Client> client_;
  std::unique_ptr<platform::qq::Receiver> receiver_;
  std::shared_ptr<SessionManager> sessions_;
};

}  // namespace tarnwick::terminal
