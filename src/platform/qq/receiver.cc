/*
 * Keeps a gateway connection open and turns its events into Message values for a handler. Start
 * calls Connect in a loop; Connect gets a token and a URL, dials, answers Hello with Identify or
 * Resume, starts a heartbeat thread and reads frames until the connection ends. Dispatch filters
 * events and drops repeats, then posts them to a queue keyed by conversation, where Process
 * fetches images and calls the handler. Run holds the session id and last sequence number across
 * connections, so a new connection can resume the old session. Messages still waiting when the
 * context is cancelled are not handed over.
 */
#include "platform/qq/receiver.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/json.h"
#include "base/keyed_queue.h"
#include "base/strings.h"
#include "http/ws_client.h"
#include "logger/logger.h"
#include "platform/qq/content.h"

namespace tarnwick::platform::qq {

namespace {

using namespace std::chrono_literals;

// The code sends kHeartbeat, kIdentify and kResume and acts on the other values when they arrive.
// A frame with any other op is read and ignored, apart from its sequence number.
enum Op : int64_t {
  kDispatch = 0,
  kHeartbeat = 1,
  kIdentify = 2,
  kResume = 6,
  kReconnect = 7,
  kInvalidSession = 9,
  kHello = 10,
  kHeartbeatAck = 11,
};

// Private messages and group messages that mention the bot (bits 25 and
// 30), with the guild bits the platform expects beside them.
constexpr int64_t kIntents = 1174405121;
// Used when Hello carries no readable heartbeat_interval.
constexpr auto kDefaultHeartbeat = 41250ms;
constexpr size_t kRememberedIds = 2048;

constexpr const char* kDescribeImages = "Directly describe and analyze the image(s) in Chinese.";

struct Attachment {
  std::string content_type, url, asr_refer_text;
};

// A message as the gateway delivered it, before its images are fetched.
struct Inbound {
  std::string chat_type, sender, group, content, id;
  std::vector<Attachment> attachments;
};

// Entries that are not objects or have no url are left out; a missing list gives an empty result.
std::vector<Attachment> AttachmentsOf(const Json& d) {
  std::vector<Attachment> out;
  const Json* list = FindField(d, "attachments");
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& a : *list) {
    if (!a.is_object()) continue;
    Attachment att{StringField(a, "content_type"), StringField(a, "url"),
                   std::string(TrimSpace(StringField(a, "asr_refer_text")))};
    if (!att.url.empty()) out.push_back(std::move(att));
  }
  return out;
}

std::string Frame(int64_t op, Json d) { return EncodeJson(Json{{"op", op}, {"d", std::move(d)}}); }

// Ids the platform delivered lately; it sends some messages twice.
class RecentIds {
 public:
  // False when id was seen already.
  bool Add(const std::string& id) {
    // Without an id there is nothing to compare, so the message counts as new.
    if (id.empty()) return true;
    if (!seen_.insert(id).second) return false;
    // order_ holds the same ids as seen_, oldest first. Adding the 2049th id drops the first,
    // which bounds the memory; both containers must change together.
    order_.push_back(id);
    if (order_.size() > kRememberedIds) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
};

}  // namespace

// What outlives one connection: the gateway session to resume, the ids seen
// and the queue of conversations.
struct Receiver::Run {
  std::shared_ptr<Client> client;
  const Config& config;
  MessageHandler handler;
  KeyedQueue queue;
  RecentIds recent;
  // Empty means the next connection identifies. Only the thread running Connect touches it, so it
  // needs no lock.
  std::string session_id;
  // Atomic because the heartbeat thread reads it while the read loop writes it.
  std::atomic<int64_t> last_seq{0};

  // How a connection ended.
  struct End {
    Status status = Ok();
    bool at_once = false;     // reconnect without waiting
    bool established = false;  // READY or RESUMED was seen
  };

  End Connect(const Context& ctx);
  void Dispatch(const Context& ctx, const std::string& type, const Json& d, End& end);
  void Process(const Context& ctx, const Inbound& in);
};

Receiver::Receiver(std::shared_ptr<Client> client, ReceiverOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

Status Receiver::Start(const Context& ctx, MessageHandler handler) {
  if (!handler) return Error("qq receiver: message handler is required");
  // Queued tasks keep a pointer to this object, so it must outlive them.
  Run run{.client = client_,
          .config = client_->config(),
          .handler = std::move(handler),
          .queue = KeyedQueue(options_.workers, options_.max_pending_per_chat)};
  std::chrono::milliseconds delay = options_.retry_delay;
  // A connection that ends "at once" again before it was established (the
  // platform refuses every identify, say) waits like any failure.
  bool quick_retry_used = false;
  while (!ctx.Done()) {
    Run::End end = run.Connect(ctx);
    if (ctx.Done()) break;
    // Only an established connection resets the backoff; merely reaching the gateway does not.
    if (end.established) {
      delay = options_.retry_delay;
      quick_retry_used = false;
    }
    if (end.at_once && !quick_retry_used) {
      // A connection that was established may be followed at once by the next. One that was not
      // uses up the single quick retry: two invalid sessions in a row give one immediate reconnect
      // and then a wait.
      quick_retry_used = !end.established;
      logger::Info("QQ reconnecting: {}", end.status.error());
      continue;
    }
    // A plain "EOF" is not logged as an error but still waits. Reading error() here relies on
    // Connect setting an error on every way out.
    if (end.status.error().message() != "EOF") {
      logger::Error("QQ connection error: {}; reconnecting in {} s", end.status.error(),
                    std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    }
    ctx.WaitFor(delay);
    // Doubles after each wait: a retry_delay of 1 s gives 1, 2, 4 s and so on up to
    // max_retry_delay.
    delay = std::min(delay * 2, options_.max_retry_delay);
  }
  // Stop must come before run is destroyed, because the tasks use it.
  run.queue.Stop();
  return ctx.Err();
}

// Runs one connection from token to close and reports how it ended. Token and URL are asked for on
// each attempt, so a reconnect does not depend on an expired token.
Receiver::Run::End Receiver::Run::Connect(const Context& ctx) {
  End end;
  Result<std::string> token = client->GetAccessToken(ctx);
  if (!token.ok()) {
    end.status = token.error().Wrap("get access token");
    return end;
  }
  Result<std::string> url = client->GetGatewayURL(ctx, *token);
  if (!url.ok()) {
    end.status = url.error().Wrap("get gateway URL");
    return end;
  }
  logger::Debug("QQ gateway URL: {}", *url);
  http::WebSocketDialOptions dial{.headers = {{"Origin", config.base_url},
                                              {"User-Agent", client->UserAgent()},
                                              {"Authorization", Client::Authorization(*token)}}};
  Result<std::unique_ptr<http::WebSocketConnection>> dialed = http::DialWebSocket(ctx, *url, dial);
  if (!dialed.ok()) {
    end.status = dialed.error().Wrap("dial websocket");
    return end;
  }
  http::WebSocketConnection& ws = **dialed;
  // Cancelled by a heartbeat that goes unanswered: wakes the read below.
  Context conn = Context::WithCancel(ctx);
  // acked starts true so that the first heartbeat is not mistaken for an unanswered one. missed
  // tells the read loop that the heartbeat thread, not the caller, cancelled the read.
  std::atomic<bool> acked{true}, missed{false};
  Context beat_stop = Context::WithCancel(conn);
  std::thread beat;
  // Cancels and joins, since the thread refers to locals of this function. It has to run before
  // beat is assigned again and before the function returns.
  auto stop_beat = [&] {
    beat_stop.Cancel();
    if (beat.joinable()) beat.join();
  };

  for (;;) {
    Result<http::WebSocketMessage> raw = ws.Read(conn);
    if (!raw.ok()) {
      if (missed) {
        end.status = Error("the gateway stopped acknowledging heartbeats");
        end.at_once = true;
      } else {
        end.status = raw.error();
      }
      break;
    }
    Result<GatewayFrame> frame = ParseGatewayFrame(raw->data);
    // One unreadable frame is logged and skipped; the connection stays up.
    if (!frame.ok()) {
      logger::Error("QQ parse message error: {}", frame.error());
      continue;
    }
    // Frames without a sequence number leave the last one in place, so Resume and heartbeats
    // report the last number received.
    if (frame->s) last_seq = *frame->s;
    const int64_t op = frame->op;
    const Json& d = frame->d;
    if (op == kHello) {
      logger::Debug("QQ received Hello, starting heartbeat");
      std::chrono::milliseconds interval = kDefaultHeartbeat;
      if (const Json* ms = d.is_object() ? FindField(d, "heartbeat_interval") : nullptr; ms != nullptr) {
        // Keeps the interval between 100 ms and one hour: a value of 0 becomes 100 ms instead of a
        // busy loop.
        if (std::optional<int64_t> n = JsonInt(*ms); n) interval = std::chrono::milliseconds(std::clamp<int64_t>(*n, 100, 3600000));
      }
      // With a remembered session the gateway is asked to continue after last_seq; otherwise the
      // bot identifies as new.
      if (!session_id.empty()) {
        (void)ws.Write(Frame(kResume, {{"token", Client::Authorization(*token)},
                                       {"session_id", session_id},
                                       {"seq", last_seq.load()}}),
                       true);
        logger::Debug("QQ sent Resume (session {}, seq {})", session_id, last_seq.load());
      } else {
        (void)ws.Write(Frame(kIdentify, {{"token", Client::Authorization(*token)},
                                         {"intents", kIntents},
                                         {"shard", Json::array({0, 1})},
                                         {"properties", Json::object()}}),
                       true);
        logger::Debug("QQ sent Identify with intents");
      }
      // A second Hello replaces the heartbeat rather than adding one.
      stop_beat();
      // A cancelled context cannot be used again, so each heartbeat thread gets a new one. As a
      // child of conn it also ends when the connection is cancelled.
      beat_stop = Context::WithCancel(conn);
      acked = true;
      beat = std::thread([&ws, &acked, &missed, conn, stop = beat_stop, interval, this] {
        while (!stop.WaitFor(interval)) {
          // exchange reads the flag and clears it for the next round. At 41250 ms the first
          // heartbeat goes out after 41.25 s; if no ACK has come by 82.5 s, the connection is
          // given up.
          if (!acked.exchange(false)) {
            logger::Warning("QQ heartbeat not acknowledged within {} ms; the connection is taken for dead",
                            interval.count());
            // Set before the cancel, so that the read loop already sees it when its read is woken.
            missed = true;
            conn.Cancel();
            return;
          }
          (void)ws.Write(Frame(kHeartbeat, last_seq.load()), true);
        }
      });
    } else if (op == kHeartbeatAck) {
      acked = true;
      logger::Debug("QQ received Heartbeat ACK");
    } else if (op == kReconnect) {
      // session_id is kept, so the next connection resumes.
      end.status = Error("the gateway asked for a reconnect");
      end.at_once = true;
      break;
    } else if (op == kInvalidSession) {
      logger::Error("QQ invalid session");
      // The next connection identifies afresh.
      session_id.clear();
      last_seq = 0;
      end.status = Error("invalid session");
      // A refused Resume or Identify may be retried at once; losing a session that was already
      // established goes through the normal wait.
      end.at_once = !end.established;
      break;
    } else if (op == kDispatch) {
      // Passes ctx rather than conn, because queued messages go on being processed after this
      // connection ends.
      Dispatch(ctx, frame->t, d, end);
    }
  }
  stop_beat();
  ws.Close();
  return end;
}

// Runs on the reading thread. Session events update the state, unwanted events return early, and
// an accepted message is checked for repeats before it is queued.
void Receiver::Run::Dispatch(const Context& ctx, const std::string& type, const Json& d, End& end) {
  logger::Debug("QQ dispatch event: {}", type);
  if (type == "READY") {
    // Saved for a later Resume. If the event has no id, the field is empty and the next connection
    // identifies.
    session_id = d.is_object() ? StringField(d, "session_id") : "";
    end.established = true;
    logger::Info("QQ gateway connected (session {})", session_id);
    return;
  }
  if (type == "RESUMED") {
    end.established = true;
    logger::Info("QQ session resumed");
    return;
  }
  if (type == "GROUP_ADD_ROBOT") return logger::Debug("QQ bot added to group");
  if (type == "GROUP_DEL_ROBOT") return logger::Debug("QQ bot removed from group");
  if (!d.is_object()) return;
  // Group messages that do not mention the bot are at most logged; they never reach the handler.
  if (type == "GROUP_MESSAGE_CREATE") {
    if (logger::VerboseMode) {
      logger::Info("QQ group message (non-@) from {} in {}: {}", StringField(ObjectField(d, "author"), "member_openid"),
                   StringField(d, "group_openid"), StringField(d, "content"));
    }
    return;
  }
  Inbound in;
  if (type == "C2C_MESSAGE_CREATE") {
    in.chat_type = "c2c";
    in.sender = StringField(ObjectField(d, "author"), "user_openid");
    // An empty user_open_id accepts private messages from everyone; group_id works the same way
    // for groups below.
    if (!config.user_open_id.empty() && in.sender != config.user_open_id) return;
  } else if (type == "GROUP_AT_MESSAGE_CREATE") {
    in.chat_type = "group";
    in.sender = StringField(ObjectField(d, "author"), "member_openid");
    in.group = StringField(d, "group_openid");
    if (!config.group_id.empty() && in.group != config.group_id) return;
  } else {
    return;
  }
  in.id = StringField(d, "id");
  // Comes after the filters, so messages from other users or groups take no place among the
  // remembered ids.
  if (!recent.Add(in.id)) {
    logger::Debug("QQ message {} delivered again; dropped", in.id);
    return;
  }
  in.content = NormalizeInboundContent(StringField(d, "content"));
  in.attachments = AttachmentsOf(d);
  if (logger::VerboseMode) {
    if (in.chat_type == "group") {
      logger::Info("QQ group @message from {} in {}: {} (attachments: {})", in.sender, in.group, in.content,
                   in.attachments.size());
    } else {
      logger::Info("QQ C2C message from {}: {} (attachments: {})", in.sender, in.content, in.attachments.size());
    }
  }
  // "/stop" must not wait behind the turn it is meant to stop.
  if (ToLower(TrimSpace(in.content)) == "/stop") return Process(ctx, in);
  // A "/stop" has already been handled above on this thread, so the next frame is read only after
  // its handler returns. The prefixes keep a group and a user with equal ids in separate queues.
  std::string key = (in.chat_type == "group" ? "group-" + in.group : "c2c-" + in.sender);
  // The task copies in, which is a local here and is gone when the task runs.
  if (!queue.Post(key, [this, ctx, in] { Process(ctx, in); })) {
    logger::Warning("QQ: too many messages waiting in {}; message {} dropped", key, in.id);
  }
}

// Builds the final message. Downloads happen here rather than in Dispatch, so for queued messages
// a slow image does not hold up reading and heartbeat ACKs.
void Receiver::Run::Process(const Context& ctx, const Inbound& in) {
  if (ctx.Done()) return;
  std::string text = in.content;
  std::vector<std::string> images;
  for (const Attachment& a : in.attachments) {
    if (a.content_type.starts_with("image/")) {
      Result<std::string> image = client->DownloadImage(ctx, a.url);
      if (image.ok()) {
        images.push_back(std::move(*image));
      } else if (!ctx.Done()) {
        logger::Error("QQ download image {} failed: {}", a.url, image.error());
      }
    } else if (!a.asr_refer_text.empty()) {
      if (logger::VerboseMode) logger::Info("QQ voice attachment ASR text: {}", a.asr_refer_text);
      // The recognized speech goes on its own line: "hi" with the speech "call me" becomes
      // "hi\ncall me".
      text += "\n" + a.asr_refer_text;
    }
  }
  // Images without text get a default prompt. With neither text nor images, for instance after the
  // only download failed, the handler is not called.
  if (text.empty()) {
    if (images.empty()) return;
    text = kDescribeImages;
  }
  // Replies go to the whole group for a group message and to the sender for a private one.
  bool group = in.chat_type == "group";
  handler(ctx, Message{.chat_type = in.chat_type,
                       .sender_id = in.sender,
                       .group_name = in.group,
                       .text = std::move(text),
                       .images = std::move(images),
                       .reply_target = group ? in.group : in.sender,
                       .reply_type = in.chat_type,
                       .raw_message_id = in.id});
}

Result<GatewayFrame> ParseGatewayFrame(std::string_view text) {
  Json doc = TRY(ParseJson(text));
  if (!doc.is_object()) return Error("not an object");
  const Json* op = FindField(doc, "op");
  std::optional<int64_t> code = op != nullptr ? JsonInt(*op) : std::nullopt;
  if (!code) return Error("no op");
  GatewayFrame frame{.op = *code};
  if (const Json* d = FindField(doc, "d"); d != nullptr) frame.d = *d;
  if (const Json* s = FindField(doc, "s"); s != nullptr) frame.s = JsonInt(*s);
  frame.t = StringField(doc, "t");
  return frame;
}

// The payload carries what a reply needs: target, type and message id. group_openid is empty for
// private messages.
event::AgentEvent EventFromMessage(const Message& message) {
  event::AgentEvent e;
  e.reply_hint = fmt::format("QQ user sent a {} message, you MUST use QQ tool to reply",
                             message.chat_type == "group" ? "group" : "c2c");
  e.content = message.text;
  e.payload = Json{{"chat_type", message.chat_type},     {"sender_id", message.sender_id},
                   {"group_openid", message.group_name}, {"reply_target", message.reply_target},
                   {"reply_type", message.reply_type},   {"message_id", message.raw_message_id}};
  e.images = message.images;
  return e;
}

}  // namespace tarnwick::platform::qq
