// The inbound half of a Feishu bot: messages from the long connection become
// Messages for a handler. Private messages are handed over (from the
// configured user only, when one is set); in a group only messages that
// mention the bot are, and the group's other text messages wait in a
// history buffer that goes along with the next mention.
//
// Messages the platform delivers twice (by message id) are dropped. Messages
// run on a small pool, one at a time and in order per conversation; "/stop"
// (after the bot's mention in a group) is handed over at once, ahead of the
// queue and of the pool, so it can cut a running turn.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/keyed_queue.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/feishu/client.h"
#include "platform/feishu/connection.h"

namespace tarnwick::platform::feishu {

struct Message {
  std::string chat_type;    // "p2p" or "group"
  std::string sender_id;    // open id
  std::string sender_name;  // the display name, else the open id
  std::string text;         // mentions rewritten; may be empty
  std::vector<std::string> images;  // data URLs: none or one
  std::string reply_target;  // the sender's open id (p2p) or the chat id (group)
  std::string reply_type;    // "open_id" or "chat_id"
  std::string raw_message_id;
  std::string group_history;  // earlier unanswered group messages, one per line
};

using MessageHandler = std::function<void(const Context&, const Message&)>;

struct ReceiverOptions {
  size_t workers = 4;
  size_t max_pending_per_chat = 32;
  size_t max_history_chats = 512;  // groups with a history buffer; the least recently used goes
  // In groups too, only the configured user's messages count (others are
  // neither answered nor kept as history).
  bool filter_group_senders = false;
  // When the bot's id cannot be had at start, it is asked again after this
  // wait, doubling up to five minutes, until the platform answers.
  std::chrono::milliseconds bot_info_retry{1000};
  ConnectionOptions connection;
};

inline constexpr size_t kMaxHistoryEntries = 100;
inline constexpr size_t kMaxHistoryChars = 5000;
inline constexpr char kImageOnlyPrompt[] = "Directly describe and analyze the image(s) in Chinese.";

class Receiver {
 public:
  Receiver(std::shared_ptr<Client> client, ReceiverOptions options = {});

  // Resolves the bot's open id (in the background when the platform does
  // not answer at once), connects and reconnects until ctx is
  // cancelled (the context's error, once running handlers have returned) or
  // the platform refuses the app for good.
  Status Start(const Context& ctx, MessageHandler handler);

  // One event envelope, as the connection hands it over; public for tests.
  void OnEnvelope(const Context& ctx, const Json& envelope, const MessageHandler& handler, KeyedQueue& queue);

  void AppendGroupHistory(const std::string& chat_id, const std::string& sender_open_id,
                          const std::string& sender_name, const std::string& text);
  std::string PopGroupHistory(const std::string& chat_id);

 private:
  struct Entry {
    std::string sender_open_id, sender_name, text;
  };
  void HandleMessage(const Context& ctx, const Json& event, const MessageHandler& handler);

  std::shared_ptr<Client> client_;
  ReceiverOptions options_;
  RecentIds messages_seen_{std::chrono::minutes(60), 20000};
  std::mutex history_mu_;
  std::list<std::string> history_order_;  // chat ids, most recently appended first
  std::map<std::string, std::pair<std::deque<Entry>, std::list<std::string>::iterator>> history_;
};

}  // namespace tarnwick::platform::feishu
