/*
 * Connects Weixin private chats to agent sessions, one conversation per sender. OnMessage lets the
 * chat commands try a message first, then runs a turn between two typing signals and sends the
 * answer. ProcessMessage does the same for messages raised inside the program, with the client's
 * own user as default conversation and as recipient. Both show a failed turn as error text in the
 * chat.
 */
#include "terminal/weixin.h"

#include "logger/logger.h"
#include "terminal/chat_commands.h"

namespace tarnwick::terminal {

namespace {

constexpr const char* kDescribeImages = "Directly describe and analyze the image(s) in Chinese.";

std::string UserKey(const std::string& user) { return "user-" + user; }

}  // namespace

std::shared_ptr<WeixinTerminal> WeixinTerminal::New(const TerminalOptions& options, platform::weixin::Config config) {
  std::shared_ptr<WeixinTerminal> t(new WeixinTerminal());  // the constructor is private
  t->client_ = std::make_shared<platform::weixin::Client>(platform::weixin::WithDefaultHosts(std::move(config)));
  platform::weixin::ReceiverOptions receiver;
  // The client has to exist by now, since the bot ID in the path is read from its configuration. A
  // failure here is not fatal: the receiver is built without a state file.
  Result<std::string> state = platform::weixin::StateFilePath(options.agent_name, "terminal", t->client_->config().bot_id);
  if (state.ok()) {
    receiver.state_file = *state;
  } else {
    logger::Warning("Weixin: the receiver state is kept in memory only: {}", state.error());
  }
  t->receiver_ = std::make_unique<platform::weixin::Receiver>(t->client_, std::move(receiver));
  t->sessions_ = SessionManager::New(options, "weixin");
  return t;
}

Status WeixinTerminal::Start(const Context& ctx) {
  logger::Info("Starting Weixin terminal (bot_id: {})", client_->config().bot_id);
  return receiver_->Start(ctx, [this](const Context& c, const platform::weixin::Message& m) { OnMessage(c, m); });
}

void WeixinTerminal::OnMessage(const Context& ctx, const platform::weixin::Message& message) {
  // The conversation is keyed by the sender even when the answer goes to a different reply target.
  // The reference points into message, so it is valid only as long as message is.
  const std::string& to = message.reply_target.empty() ? message.sender_id : message.reply_target;
  std::string key = UserKey(message.sender_id);
  if (std::optional<std::string> reply =
          AnswerChatCommand(ctx, *sessions_, key, message.text, ChatMessageOrigin{.sender_id = message.sender_id})) {
    if (!reply->empty()) {
      Status sent = client_->SendMessage(ctx, to, *reply);
      if (!sent.ok()) logger::Error("Weixin send reply: {}", sent.error());
    }
    return;
  }
  std::shared_ptr<session::Session> session = sessions_->Get(key);
  std::string ticket = client_->GetTypingTicket(ctx, to);
  client_->SendTyping(ctx, to, ticket, 1);
  // An image sent without words would give the agent an empty prompt, so a fixed instruction takes
  // its place. Any text that came with the image is used unchanged.
  std::string prompt = message.text.empty() && !message.images.empty() ? kDescribeImages : message.text;
  std::string answer = AnswerOrError(session->ProcessMessage(ctx, prompt, message.images));
  if (!answer.empty()) {
    Status sent = client_->SendMessage(ctx, to, answer);
    if (!sent.ok()) logger::Error("Weixin send reply: {}", sent.error());
  }
  // Reached after a failed turn or a failed send as well, since neither returns early; the second
  // signal uses the same ticket as the first.
  client_->SendTyping(ctx, to, ticket, 2);
}

Result<std::string> WeixinTerminal::ProcessMessage(const Context& ctx, const std::string& message,
                                                   const ProcessOptions& options) {
  std::string user = client_->UserID();
  std::string key = options.session_key;
  if (key.empty() || key == "default") {
    if (user.empty()) return std::string();
    key = UserKey(user);
  }
  Result<std::string> r = sessions_->Get(key)->ProcessMessage(ctx, message, options.image_urls);
  std::string answer = AnswerOrError(r);
  // Without a known user a named conversation still runs, and its answer is only returned. With
  // one, a failed send is returned in place of the turn's own result.
  if (!answer.empty() && !options.receipt_disabled && !user.empty()) {
    Status sent = client_->SendMessage(ctx, user, answer);
    if (!sent.ok()) return sent.error();
  }
  if (!r.ok()) return r.error();
  return answer;
}

}  // namespace tarnwick::terminal
