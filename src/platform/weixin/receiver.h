// The long-poll receiver of a Weixin bot. Polling never waits for the
// handler: accepted messages queue for one worker that hands them to the
// handler one at a time, in order, while the next polls run; "/stop" goes to
// the handler at once, on the polling thread, so it can cut a running turn.
//
// The state file keeps the claimed user and the position across restarts:
// the cursor, advanced only past messages handed to the handler (a message
// still queued at shutdown, or whose images were still downloading, comes
// again), and how many entries of the next answer were handed over already.
// So a restart neither loses nor repeats a message.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/weixin/client.h"

namespace tarnwick::platform::weixin {

// One accepted message.
struct Message {
  std::string sender_id;
  std::string text;  // may be empty
  std::vector<std::string> images;  // data URLs (or plain URLs) of the images fetched
  std::string reply_target;  // the served user
};

using MessageHandler = std::function<void(const Context&, const Message&)>;

struct ReceiverOptions {
  std::string state_file;  // empty: cursor and claim live in memory only
  // Waits after a failed poll, doubling up to the maximum while failures
  // repeat; an expired session waits longer (polling cannot mend it).
  std::chrono::milliseconds retry_delay{std::chrono::seconds(3)};
  std::chrono::milliseconds max_retry_delay{std::chrono::seconds(60)};
  std::chrono::milliseconds expired_retry_delay{std::chrono::minutes(5)};
};

// "<data>/weixin/<agent>.<role>.<bot id>.json": one file per bot and per
// consumer (the terminal or the toolkit's receiver).
Result<std::string> StateFilePath(const std::string& agent_name, const std::string& role, const std::string& bot_id);

class Receiver {
 public:
  Receiver(std::shared_ptr<Client> client, ReceiverOptions options);

  // Loads the state file: the saved cursor and, when no user is configured,
  // the claimed one. Warns at start when the bot has no configured user.
  // Polls until ctx is cancelled, then returns the context's error once the
  // handler has returned.
  Status Start(const Context& ctx, MessageHandler handler);

 private:
  struct State;
  std::shared_ptr<Client> client_;
  ReceiverOptions options_;
};

}  // namespace tarnwick::platform::weixin
