/*
 * Connects Feishu chats to sessions. A received message goes to OnMessage, which forms a session
 * key from the chat, lets AnswerChatCommand look first, and runs the rest as a turn whose answer
 * Reply sends back. ProcessMessage serves turns that begin elsewhere in the program and works the
 * other way round, getting the recipient out of the key. Both depend on the prefixes "p2p-" and
 * "group-", so these must change together.
 */
#include "terminal/feishu.h"

#include <ctime>

#include "event/session_event.h"
#include "logger/logger.h"
#include "terminal/chat_commands.h"

namespace tarnwick::terminal {

std::shared_ptr<FeishuTerminal> FeishuTerminal::New(const TerminalOptions& options, platform::feishu::Config config,
                                                    platform::feishu::ReceiverOptions receiver) {
  std::shared_ptr<FeishuTerminal> t(new FeishuTerminal());  // the constructor is private
  t->client_ = std::make_shared<platform::feishu::Client>(std::move(config));
  // The long connection's losses and returns reach the event log, not only
  // the console.
  auto publish = [agent = options.agent_name, app = t->client_->config().app_id](const std::string& state,
                                                                                 OrderedJson details) {
    // Added to the details of the particular event, so a lost connection is published with error,
    // retry_in_ms, app_id and state.
    details["app_id"] = app;
    details["state"] = state;
    event::PublishGlobal({.type = "connection",
                          .data = std::move(details),
                          .agent_name = agent,
                          .terminal_type = "feishu",
                          .timestamp = static_cast<int64_t>(std::time(nullptr))});
  };
  // Both callbacks replace whatever the caller had put there, and they must be set before receiver
  // is moved into the Receiver below.
  receiver.connection.on_connected = [publish](const std::string&) { publish("connected", OrderedJson::object()); };
  receiver.connection.on_lost = [publish](const std::string& why, std::chrono::milliseconds retry_in) {
    publish("lost", OrderedJson{{"error", why}, {"retry_in_ms", retry_in.count()}});
  };
  t->receiver_ = std::make_unique<platform::feishu::Receiver>(t->client_, std::move(receiver));
  t->sessions_ = SessionManager::New(options, "feishu");
  return t;
}

Status FeishuTerminal::Start(const Context& ctx) {
  logger::Info("Starting Feishu terminal (app_id: {})", client_->config().app_id);
  // The callback borrows this, so the terminal must live for as long as the receiver delivers
  // messages.
  return receiver_->Start(ctx, [this](const Context& c, const platform::feishu::Message& m) { OnMessage(c, m); });
}

void FeishuTerminal::OnMessage(const Context& ctx, const platform::feishu::Message& message) {
  bool group = message.chat_type == "group";
  // In a group the key comes from the chat, so all members share it: chat "c1" gives "group-c1". A
  // private chat is keyed by its sender.
  std::string key = group ? "group-" + message.reply_target : "p2p-" + message.sender_id;
  ChatMessageOrigin origin{
      .group = group, .sender_id = message.sender_id, .owner_id = client_->config().user_open_id};
  // Tested on the bare text, before history and sender label are put in front, since a command
  // would no longer stand alone after that.
  if (std::optional<std::string> reply = AnswerChatCommand(ctx, *sessions_, key, message.text, origin)) {
    Reply(ctx, message, *reply);
    return;
  }
  std::shared_ptr<session::Session> session = sessions_->Get(key);
  std::string body = message.text;
  if (!message.group_history.empty()) {
    body = message.group_history + "\n\n[The above is the chat history in the Feishu group.]\n\n" + message.text;
  }
  // Without a name the id serves as the label, so the prompt then shows the same id twice.
  const std::string& label = message.sender_name.empty() ? message.sender_id : message.sender_name;
  std::string prompt =
      group ? fmt::format("[Feishu Message from: {}, open_id: {}, group chat_id: {}]\n\n{}", label, message.sender_id,
                          message.reply_target, body)
            : fmt::format("[Feishu Message from: {}, open_id: {}]\n\n{}", label, message.sender_id, body);
  // A failed turn is answered as well: AnswerOrError turns the error into text for the chat.
  Reply(ctx, message, AnswerOrError(session->ProcessMessage(ctx, prompt, message.images)));
}

void FeishuTerminal::Reply(const Context& ctx, const platform::feishu::Message& message, const std::string& text) {
  // An empty answer sends no card, not even a bare mention.
  if (text.empty()) return;
  // In a group the answer mentions whom it answers.
  std::string card = message.chat_type == "group" && !message.sender_id.empty()
                         ? "<at id=" + message.sender_id + "></at> " + text
                         : text;
  Status sent = client_->SendMarkdown(ctx, message.reply_target, message.reply_type, card);
  if (!sent.ok()) logger::Error("Feishu terminal: failed to send reply: {}", sent.error());
}

Result<std::string> FeishuTerminal::ProcessMessage(const Context& ctx, const std::string& message,
                                                   const ProcessOptions& options) {
  std::string key = options.session_key;
  if (key.empty() || key == "default") {
    // An empty success, not an error: the turn is skipped because there is nobody to address.
    if (client_->config().user_open_id.empty()) return std::string();
    key = "p2p-" + client_->config().user_open_id;
  }
  Result<std::string> r = sessions_->Get(key)->ProcessMessage(ctx, message, options.image_urls);
  std::string answer = AnswerOrError(r);
  // The receipt carries the error text when the turn failed, so the chat learns of that too.
  if (!answer.empty() && !options.receipt_disabled) {
    std::string target, type;
    // The prefix decides how the rest is addressed: "p2p-u1" sends to open_id "u1", "group-c1" to
    // chat_id "c1". With a different prefix the target stays empty, and the turn has run but
    // nothing is sent.
    if (key.starts_with("p2p-")) {
      target = key.substr(4);
      type = "open_id";
    } else if (key.starts_with("group-")) {
      target = key.substr(6);
      type = "chat_id";
    }
    if (!target.empty()) {
      Status sent = client_->SendMarkdown(ctx, target, type, answer);
      if (!sent.ok()) {
        logger::Error("Feishu terminal: failed to send receipt to {}: {}", key, sent.error());
        // A failed delivery is reported in place of the turn's own result, even if the turn failed
        // as well.
        return std::move(sent).error();
      }
    }
  }
  // By now answer may hold error text, so the error itself is returned and the caller cannot take
  // it for a reply.
  if (!r.ok()) return r.error();
  return answer;
}

}  // namespace tarnwick::terminal
