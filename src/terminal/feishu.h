// The Feishu terminal: people talk to the agent through a Feishu bot, in
// private chats ("p2p-<open id>") and in groups where the bot is mentioned
// ("group-<chat id>", one conversation shared by the group, with the group's
// unanswered messages as context). Answers go out as Markdown cards.
#pragma once

#include <memory>
#include <string>

#include "platform/feishu/client.h"
#include "platform/feishu/receiver.h"
#include "terminal/session_manager.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

class FeishuTerminal : public Terminal {
 public:
  static std::shared_ptr<FeishuTerminal> New(const TerminalOptions& options, platform::feishu::Config config,
                                             platform::feishu::ReceiverOptions receiver = {});

  // Runs in the conversation options.session_key names ("" and "default":
  // the configured user's private chat; nothing runs without one). The
  // answer goes to that chat unless the receipt is disabled; a failed
  // receipt is logged and returned.
  Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                     const ProcessOptions& options) override;
  // Keeps the long connection until ctx is cancelled.
  Status Start(const Context& ctx) override;
  std::string Type() const override { return "feishu"; }
  std::string BotID() const override { return app_id(); }

  std::shared_ptr<SessionManager> sessions() const { return sessions_; }
  const std::string& app_id() const { return client_->config().app_id; }

 private:
  FeishuTerminal() = default;
  void OnMessage(const Context& ctx, const platform::feishu::Message& message);
  void Reply(const Context& ctx, const platform::feishu::Message& message, const std::string& text);

  std::shared_ptr<platform::feishu::Client> client_;
  std::unique_ptr<platform::feishu::Receiver> receiver_;
  std::shared_ptr<SessionManager> sessions_;
};

}  // namespace tarnwick::terminal
