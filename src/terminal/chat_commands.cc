/*
 * Sorts a chat message by a fixed order of tests, where the first that applies decides. Help and
 * stop come before the group check, which leaves them open to members who may not run the other
 * commands.
 */
#include "terminal/chat_commands.h"

#include "base/strings.h"
#include "session/session.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

std::optional<std::string> AnswerChatCommand(const Context& ctx, SessionManager& sessions, const std::string& key,
                                             const std::string& text, const ChatMessageOrigin& origin) {
  // The whole text is compared: " /STOP " matches, "/stop now" does not.
  std::string word = ToLower(TrimSpace(text));
  if (word == "/help") return ChatHelpText();
  // Anyone in the conversation may stop its turn; the answer says so.
  if (word == "/stop") return AnswerOrError(sessions.Get(key)->ProcessMessage(ctx, "/stop"));
  if (!session::IsCommand(text)) return std::nullopt;
  if (origin.group && !origin.owner_id.empty() && origin.sender_id != origin.owner_id) {
    return std::string("\u26a0\ufe0f Only the bot's configured user can run session commands in this group.");
  }
  std::optional<Result<std::string>> answer = sessions.Get(key)->HandleCommand(ctx, text);
  // A command the session does not handle is passed on as a prompt.
  if (!answer) return std::nullopt;
  return AnswerOrError(*answer);
}

}  // namespace tarnwick::terminal
