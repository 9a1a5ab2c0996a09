// What the chat-platform terminals (QQ, Weixin, Feishu) do with a message
// before it becomes a prompt, in one place so that the three agree.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "terminal/session_manager.h"

namespace tarnwick::terminal {

struct ChatMessageOrigin {
  bool group = false;     // a group shares one conversation among its members
  std::string sender_id;  // the platform's id of whoever wrote the message
  std::string owner_id;   // the bot's configured user; empty when none is set
};

// Answers "/help", "/stop" (it cuts the conversation's running turn at once,
// without waiting for it) and the session commands, and returns the reply to
// send; nullopt when the text is a prompt for the model. The text is the
// message with the bot's own mention already taken out. In a group with a
// configured user, only that user may run session commands.
std::optional<std::string> AnswerChatCommand(const Context& ctx, SessionManager& sessions, const std::string& key,
                                             const std::string& text, const ChatMessageOrigin& origin);

}  // namespace tarnwick::terminal
