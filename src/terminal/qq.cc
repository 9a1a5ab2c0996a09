/*
 * Connects QQ conversations to agent sessions in both directions. An incoming message goes from
 * the receiver to OnMessage, which maps it to a conversation key, lets the chat commands try it
 * first, and otherwise runs a turn in that key's session and answers through Reply. Messages
 * raised inside the program enter through ProcessMessage and leave through SendReceipt, which has
 * no message to answer and so reads the recipient out of the key. Both paths share one client, one
 * SessionManager and one key form.
 */
#include "terminal/qq.h"

#include "logger/logger.h"
#include "terminal/chat_commands.h"

namespace tarnwick::terminal {

namespace {

// SendReceipt cuts these prefixes off again to find the recipient: sender "abc" gives "c2c-abc".
// They also keep a user and a group with equal IDs apart, and they are the keys of the saved
// state, so a changed form would no longer find existing conversations.
std::string KeyOf(const platform::qq::Message& m) {
  if (m.chat_type == "group" && !m.group_name.empty()) return "group-" + m.group_name;
  return "c2c-" + m.sender_id;
}

}  // namespace

std::shared_ptr<QQTerminal> QQTerminal::New(const TerminalOptions& options, platform::qq::Config config,
                                            platform::qq::ReceiverOptions receiver) {
  std::shared_ptr<QQTerminal> t(new QQTerminal());  // the constructor is private
  t->client_ = std::make_shared<platform::qq::Client>(platform::qq::WithDefaultHosts(std::move(config)));
  t->receiver_ = std::make_unique<platform::qq::Receiver>(t->client_, std::move(receiver));
  t->sessions_ = SessionManager::New(options, "qq");
  return t;
}

Status QQTerminal::Start(const Context& ctx) {
  const platform::qq::Config& c = client_->config();
  logger::Info("Starting QQ terminal (app_id: {})", c.app_id);
  if (c.user_open_id.empty() && c.group_id.empty()) {
    logger::Warning("QQ bot {} has neither user_open_id nor group_id configured: anyone who can message the bot "
                    "drives the agent and its tools",
                    c.app_id);
  }
  // The callback holds a plain this, so the terminal must outlive the receiver's use of it.
  return receiver_->Start(ctx, [this](const Context& c, const platform::qq::Message& m) { OnMessage(c, m); });
}

void QQTerminal::OnMessage(const Context& ctx, const platform::qq::Message& message) {
  std::string key = KeyOf(message);
  ChatMessageOrigin origin{.group = message.chat_type == "group",
                           .sender_id = message.sender_id,
                           .owner_id = client_->config().user_open_id};
  // No value sends the text on to the agent; an empty one ends the handling here with nothing
  // sent.
  if (std::optional<std::string> reply = AnswerChatCommand(ctx, *sessions_, key, message.text, origin)) {
    if (!reply->empty()) Reply(ctx, message, *reply);
    return;
  }
  std::shared_ptr<session::Session> session = sessions_->Get(key);
  // A group shares one session, so the prompt carries the sender's ID; without it the agent could
  // not tell the members apart.
  std::string prompt =
      message.chat_type == "group"
          ? fmt::format("[QQ Message from: member_openid: {}, group_openid: {}]\n\n{}", message.sender_id,
                        message.group_name, message.text)
          : fmt::format("[QQ Message from: {}]\n\n{}", message.sender_id, message.text);
  std::string answer = AnswerOrError(session->ProcessMessage(ctx, prompt, message.images));
  if (!answer.empty()) Reply(ctx, message, answer);
}

void QQTerminal::Reply(const Context& ctx, const platform::qq::Message& message, const std::string& text) {
  Result<std::string> token = client_->GetAccessToken(ctx);
  if (!token.ok()) {
    logger::Error("QQ get token for reply: {}", token.error());
    return;
  }
  // The platform refuses passive replies once the message's reply window
  // has passed; its answer is in the error.
  if (message.reply_type == "c2c") {
    Status sent = client_->SendC2CMessage(ctx, *token, message.reply_target, text, message.raw_message_id);
    if (!sent.ok()) logger::Error("QQ send C2C message: {}", sent.error());
  } else if (message.reply_type == "group") {
    Status sent = client_->SendGroupMessage(ctx, *token, message.reply_target, text, message.raw_message_id);
    if (!sent.ok()) logger::Error("QQ send group message: {}", sent.error());
  }
}

// The empty last argument stands where Reply passes the ID of the message it answers. The offsets
// 4 and 6 are the lengths of the two prefixes, so "group-g1" goes to "g1". A key with neither
// prefix sends nothing and still returns Ok.
Status QQTerminal::SendReceipt(const Context& ctx, const std::string& key, const std::string& text) {
  Result<std::string> token = client_->GetAccessToken(ctx);
  if (!token.ok()) {
    logger::Error("QQ get token for reply: {}", token.error());
    return token.error();
  }
  if (key.starts_with("c2c-")) return client_->SendC2CMessage(ctx, *token, key.substr(4), text, "");
  if (key.starts_with("group-")) return client_->SendGroupMessage(ctx, *token, key.substr(6), text, "");
  return Ok();
}

Result<std::string> QQTerminal::ProcessMessage(const Context& ctx, const std::string& message,
                                               const ProcessOptions& options) {
  std::string key = options.session_key;
  if (key.empty() || key == "default") {
    if (client_->config().user_open_id.empty()) return std::string();
    key = "c2c-" + client_->config().user_open_id;
  }
  Result<std::string> r = sessions_->Get(key)->ProcessMessage(ctx, message, options.image_urls);
  std::string answer = AnswerOrError(r);
  // A failed turn is posted to the chat as error text and then returned as an error too. If the
  // post itself fails, its error is returned in place of the turn's result, although the turn has
  // run.
  if (!answer.empty() && !options.receipt_disabled) {
    Status sent = SendReceipt(ctx, key, answer);
    if (!sent.ok()) return sent.error();
  }
  if (!r.ok()) return r.error();
  return answer;
}

}  // namespace tarnwick::terminal
