/*
 * Turns the platform's event envelopes into Message values for the agent's handler. Start runs the
 * connection and blocks until it ends; OnEnvelope, called on the connection's reader, drops
 * repeats and posts the rest to a queue keyed by conversation. HandleMessage then filters by type,
 * sender and mention, and either caches a group text or calls the handler with the text, image and
 * cached group lines. That cache is shared between threads under history_mu_.
 */
#include "platform/feishu/receiver.h"

#include <algorithm>
#include <thread>

#include "base/strings.h"
#include "logger/logger.h"

namespace tarnwick::platform::feishu {

namespace {

// A message's content: a JSON text holding an object.
std::optional<Json> ContentOf(const Json& message) {
  // The content field is a string that itself holds JSON, hence a second parse. A parse failure
  // and a value that is no object both give nullopt.
  Result<Json> content = ParseJson(StringField(message, "content"));
  if (!content.ok() || !content->is_object()) return std::nullopt;
  return std::move(content).value();
}

// The first max code points of a UTF-8 text, and "…" when it was longer.
std::string CutToChars(const std::string& text, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls before
    // a whole character. With max 2, "aéb" becomes "aé…", while "aé" stays as it is.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max) return text.substr(0, i) + "…";
  }
  return text;
}

}  // namespace

Receiver::Receiver(std::shared_ptr<Client> client, ReceiverOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

Status Receiver::Start(const Context& ctx, MessageHandler handler) {
  if (!handler) return Error("feishu receiver: message handler is required");
  Context settle = Context::WithCancel(ctx);
  std::thread settle_bot;
  // When the first try fails, messages are served anyway while a thread keeps trying.
  if (!client_->InitBotOpenID(ctx)) {
    settle_bot = std::thread([this, settle] {
      auto wait = options_.bot_info_retry;
      while (!settle.WaitFor(wait) && !client_->InitBotOpenID(settle)) {
        // The wait doubles up to five minutes: starting from 60 s it goes 120, 240, 300, 300.
        wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::minutes(5));
      }
    });
  }
  // Destroying a joinable std::thread ends the process, so it is joined however Start is left.
  // Cancelling first lets the thread leave its wait instead of sitting it out.
  struct JoinSettle {
    Context& settle;
    std::thread& thread;
    ~JoinSettle() {
      settle.Cancel();
      if (thread.joinable()) thread.join();
    }
  } join_settle{settle, settle_bot};
  if (client_->config().user_open_id.empty()) {
    logger::Warning("Feishu: no user_open_id is set: anyone who can message the bot in private drives the agent");
  }
  // Declared before the connection, whose callback refers to it, so that it is destroyed later.
  KeyedQueue queue(options_.workers, options_.max_pending_per_chat);
  EventConnection connection(
      client_->api(), [&](const Json& envelope) { OnEnvelope(ctx, envelope, handler, queue); }, options_.connection);
  Status ended = connection.Run(ctx);
  // Queued jobs refer to handler, a parameter of Start, so the queue must be stopped before Start
  // returns.
  queue.Stop();
  // Run reports no error when ctx ends, so the context's own error is returned instead.
  if (ctx.Done()) return ctx.Err();
  return ended;
}

void Receiver::OnEnvelope(const Context& ctx, const Json& envelope, const MessageHandler& handler, KeyedQueue& queue) {
  // Reactions, read receipts and chat entries are accepted and ignored.
  if (StringField(ObjectField(envelope, "header"), "event_type") != "im.message.receive_v1") return;
  Json event = ObjectField(envelope, "event");
  Json message = ObjectField(event, "message");
  std::string message_id = StringField(message, "message_id");
  // Keyed by message id, apart from the connection's check on event ids. Messages without an id
  // skip it, as they would all look like repeats of the first.
  if (!message_id.empty() && messages_seen_.SeenBefore(message_id)) {
    logger::Debug("Feishu: dropped message {} delivered again", message_id);
    return;
  }
  std::string chat_type = StringField(message, "chat_type");
  // A group shares one key, a private chat is keyed by its sender. Other chat types also get the
  // "p2p-" prefix, and HandleMessage drops them later.
  std::string key = chat_type == "group" ? "group-" + StringField(message, "chat_id")
                                         : "p2p-" + StringField(ObjectField(ObjectField(event, "sender"), "sender_id"), "open_id");
  // "/stop" must not wait behind the turn it is meant to cut, nor for a free
  // worker: it is handled here. In a group it comes after the bot's mention.
  std::optional<Json> content = ContentOf(message);
  if (content) {
    std::vector<Mention> mentions = MentionsOf(FindField(message, "mentions") ? message["mentions"] : Json());
    std::string text = client_->ReplaceMentionKeys(StringField(*content, "text"), mentions);
    // The whole text must match in either case: "/STOP" does, "/stop now" is queued like other
    // text. HandleMessage still applies its sender and mention checks.
    if (ToLower(text) == "/stop") return HandleMessage(ctx, event, handler);
  }
  // ctx and event are copied because the job can outlive this call; handler is held by reference
  // because it belongs to Start.
  if (!queue.Post(key, [this, ctx, event, &handler] { HandleMessage(ctx, event, handler); })) {
    logger::Warning("Feishu: too many messages waiting in {}; dropped {}", key, message_id);
  }
}

void Receiver::HandleMessage(const Context& ctx, const Json& event, const MessageHandler& handler) {
  Json message = ObjectField(event, "message");
  std::string message_type = StringField(message, "message_type");
  std::string chat_type = StringField(message, "chat_type");
  if ((message_type != "text" && message_type != "image") || (chat_type != "group" && chat_type != "p2p")) return;
  std::string sender = StringField(ObjectField(ObjectField(event, "sender"), "sender_id"), "open_id");
  std::string chat_id = StringField(message, "chat_id");
  std::string message_id = StringField(message, "message_id");
  std::vector<Mention> mentions = MentionsOf(FindField(message, "mentions") ? message["mentions"] : Json());
  bool group = chat_type == "group";
  const std::string& only = client_->config().user_open_id;
  // With user_open_id set, private messages from others are always ignored, group messages only
  // when filter_group_senders is on. Without it nobody is filtered.
  if (!only.empty() && sender != only && (!group || options_.filter_group_senders)) {
    logger::Info("Feishu: ignoring message from user {} (expected {})", sender, only);
    return;
  }

  // Group messages that do not mention the bot never reach the handler: text is cached as context
  // for a later mention, images are dropped.
  if (group && !client_->IsBotMentioned(mentions)) {
    if (message_type != "text") return;
    std::optional<Json> content = ContentOf(message);
    if (!content) return;
    std::string text = client_->ReplaceMentionKeys(StringField(*content, "text"), mentions);
    if (text.empty() || chat_id.empty()) return;
    std::string name = client_->GetUserDisplayName(ctx, sender);
    AppendGroupHistory(chat_id, sender, name, text);
    logger::Info("Feishu: cached group message from {}/{} (chat={}): {}", name, sender, chat_id, text);
    return;
  }
  if (StringField(message, "content").empty()) return;

  // Answers go to the whole chat in a group and to the sender in private, and reply_type says
  // which kind of id reply_target holds.
  Message m{.chat_type = chat_type,
            .sender_id = sender,
            .reply_target = group ? chat_id : sender,
            .reply_type = group ? "chat_id" : "open_id",
            .raw_message_id = message_id};
  std::optional<Json> content = ContentOf(message);
  if (message_type == "text") {
    if (!content) {
      logger::Error("Feishu: failed to parse message content: not a JSON object");
      return;
    }
    m.text = client_->ReplaceMentionKeys(StringField(*content, "text"), mentions);
  } else {
    if (!content) {
      logger::Error("Feishu: failed to parse image content: not a JSON object");
      return;
    }
    std::string image_key = StringField(*content, "image_key");
    if (!image_key.empty() && !message_id.empty()) {
      Result<std::string> image = client_->DownloadImage(ctx, message_id, image_key);
      if (image.ok()) {
        m.images.push_back(std::move(image).value());
      } else {
        logger::Error("Feishu: image download failed: {}", image.error());
      }
    }
  }
  if (m.text.empty() && !m.images.empty()) m.text = kImageOnlyPrompt;
  m.sender_name = client_->GetUserDisplayName(ctx, sender);
  logger::Info("Feishu message from {}(openid:{}) (chat_type:{}): {} (images: {})", m.sender_name, sender, chat_type,
               m.text, m.images.size());
  if (!message_id.empty()) {
    // A failed reaction is only logged; the message is handled all the same.
    Status reacted = client_->AddProcessingReaction(ctx, message_id);
    if (!reacted.ok()) logger::Warning("Feishu: failed to add reaction: {}", reacted.error());
  }
  if (group) {
    // Takes the cached lines out, so they go with one mention and are not repeated at the next.
    m.group_history = PopGroupHistory(chat_id);
    if (!m.group_history.empty()) {
      // Lines are joined by '\n' with none at the end: two breaks mean three lines.
      size_t lines = 1 + std::count(m.group_history.begin(), m.group_history.end(), '\n');
      logger::Info("Feishu: attached {} cached messages for group {}", lines, chat_id);
    }
  }
  handler(ctx, m);
}

// history_ maps a chat to its entries and to its place in history_order_, where the chat written
// to last is in front. Both change together under the lock, so they name the same chats.
void Receiver::AppendGroupHistory(const std::string& chat_id, const std::string& sender_open_id,
                                  const std::string& sender_name, const std::string& text) {
  std::lock_guard lock(history_mu_);
  auto it = history_.find(chat_id);
  if (it == history_.end()) {
    history_order_.push_front(chat_id);
    it = history_.emplace(chat_id, std::make_pair(std::deque<Entry>{}, history_order_.begin())).first;
    if (history_.size() > options_.max_history_chats) {
      // The map entry goes first, because its key is read from the list node that pop_back
      // destroys.
      history_.erase(history_order_.back());
      history_order_.pop_back();
    }
  } else {
    // Moves the node to the front without copying it; the iterator stored in the map stays valid.
    history_order_.splice(history_order_.begin(), history_order_, it->second.second);
  }
  std::deque<Entry>& entries = it->second.first;
  entries.push_back({sender_open_id, sender_name, CutToChars(text, kMaxHistoryChars)});
  while (entries.size() > kMaxHistoryEntries) entries.pop_front();
}

std::string Receiver::PopGroupHistory(const std::string& chat_id) {
  std::deque<Entry> entries;
  {
    std::lock_guard lock(history_mu_);
    auto it = history_.find(chat_id);
    if (it == history_.end()) return "";
    // Moved out so that the text is put together after the lock is released.
    entries = std::move(it->second.first);
    // The iterator to the list node lives in the map entry, so the node has to go before the
    // entry.
    history_order_.erase(it->second.second);
    history_.erase(it);
  }
  std::string out;
  for (const Entry& e : entries) {
    // The label is the name, else the open id, else nothing: "hi" from a nameless "ou_1" becomes
    // "ou_1: hi".
    const std::string& label = e.sender_name.empty() ? e.sender_open_id : e.sender_name;
    out += label.empty() ? e.text : label + ": " + e.text;
    out += '\n';
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace tarnwick::platform::feishu
