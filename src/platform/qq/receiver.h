// The gateway receiver of a QQ bot: a WebSocket to the platform's gateway
// that identifies, keeps a heartbeat and hands private messages and group
// messages that mention the bot to a handler.
//
// The connection heals itself: Reconnect (op 7), Invalid Session (op 9), a
// heartbeat the platform stops acknowledging and any broken socket lead to a
// new connection, which resumes the session (op 6) with the last sequence
// number when one is known, so messages sent meanwhile still arrive; when the
// platform refuses the resume, it identifies afresh. Messages the platform
// delivers twice are dropped. Messages run on a small pool, one at a time and
// in order per conversation; "/stop" goes to the handler at once, on the
// gateway's thread, so it can cut a running turn.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "event/agent_event.h"
#include "platform/qq/client.h"

namespace tarnwick::platform::qq {

struct Message {
  std::string chat_type;  // "c2c" or "group"
  std::string sender_id;  // user openid (c2c) or member openid (group)
  std::string group_name;  // the group openid; "" for private messages
  std::string text;       // normalised, voice transcripts appended; never empty
  std::vector<std::string> images;  // data URLs, in attachment order
  std::string reply_target;  // the sender (c2c) or the group openid
  std::string reply_type;    // equal to chat_type
  std::string raw_message_id;  // for passive replies
};

using MessageHandler = std::function<void(const Context&, const Message&)>;

struct ReceiverOptions {
  // Waits after a failed connection, doubling up to the maximum while
  // failures repeat; a connection asked to move (op 7) or one found dead
  // reconnects at once.
  std::chrono::milliseconds retry_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds max_retry_delay{std::chrono::seconds(60)};
  size_t workers = 4;                // conversations handled side by side
  size_t max_pending_per_chat = 32;  // more waiting messages of one chat are dropped
};

class Receiver {
 public:
  Receiver(std::shared_ptr<Client> client, ReceiverOptions options = {});

  // Connects and reconnects until ctx is cancelled, then returns the
  // context's error once the running handlers have returned.
  Status Start(const Context& ctx, MessageHandler handler);

 private:
  struct Run;
  std::shared_ptr<Client> client_;
  ReceiverOptions options_;
};

// One frame of the gateway: {"op", "d", "s", "t"}.
struct GatewayFrame {
  int64_t op = 0;
  Json d;                    // null when absent
  std::optional<int64_t> s;  // the sequence number, when the frame carries one
  std::string t;             // the event type of a dispatch
};

// Fails on anything but a JSON object with an integer "op"; fields of a
// wrong type count as absent.
Result<GatewayFrame> ParseGatewayFrame(std::string_view text);

// The agent event of a message, for the QQ toolkit's receiver.
event::AgentEvent EventFromMessage(const Message& message);

}  // namespace tarnwick::platform::qq
