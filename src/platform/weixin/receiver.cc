#include "platform/weixin/receiver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/paths.h"
#include "logger/logger.h"

namespace tarnwick::platform::weixin {

namespace {

bool IsStop(const std::string& text) { return ToLower(TrimSpace(text)) == "/stop"; }

}  // namespace

Result<std::string> StateFilePath(const std::string& agent_name, const std::string& role, const std::string& bot_id) {
  std::string base = TRY(config::BaseDataDir());
  return base + "/weixin/" + SafeFileName(agent_name) + "." + role + "." + SafeFileName(bot_id) +
         ".json";
}

// What the poller and the worker share.
struct Receiver::State {
  struct Batch {
    uint64_t id;
    std::string cursor;  // where the poll after this one starts
    size_t outstanding;  // its messages not yet handled
  };
  struct Queued {
    uint64_t batch;
    Update update;
  };

  std::mutex mu;
  std::condition_variable_any wake;
  std::deque<Queued> queue;
  std::deque<Batch> batches;
  std::string saved_cursor;
  std::string saved_user;

  // Writes the file when what it would hold changed; called with mu held.
  void Save(const std::string& path, const std::string& cursor, const std::string& user) {
    if (path.empty() || (cursor == saved_cursor && user == saved_user)) return;
    Json doc = {{"cursor", cursor}, {"user_id", user}};
    Status s = MakeDirs(path.substr(0, path.rfind('/')), kPrivateDirMode);
    if (s.ok()) s = WriteJsonFile(path, doc, kPrivateFileMode);
    if (!s.ok()) {
      logger::Error("Weixin: cannot save the receiver state: {}", s.error());
      return;
    }
    saved_cursor = cursor;
    saved_user = user;
  }

  // Marks one message of a batch handled and saves the cursor of the newest
  // batch before which everything is handled; called with mu held.
  void Commit(uint64_t batch, const std::string& path, const std::string& user) {
    for (Batch& b : batches) {
      if (b.id == batch && b.outstanding > 0) --b.outstanding;
    }
    std::string cursor = saved_cursor;
    bool advanced = false;
    while (!batches.empty() && batches.front().outstanding == 0) {
      cursor = std::move(batches.front().cursor);
      batches.pop_front();
      advanced = true;
    }
    if (advanced) Save(path, cursor, user);
  }
};

Receiver::Receiver(std::shared_ptr<Client> client, ReceiverOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

Status Receiver::Start(const Context& ctx, MessageHandler handler) {
  State state;
  const std::string& path = options_.state_file;
  bool user_configured = !client_->config().user_id.empty();
  std::string cursor;
  if (!path.empty() && FileExists(path)) {
    Result<Json> saved = ReadJsonFile(path);
    if (saved.ok()) {
      cursor = state.saved_cursor = StringField(*saved, "cursor");
      state.saved_user = StringField(*saved, "user_id");
      if (!user_configured && !state.saved_user.empty()) client_->Claim(state.saved_user);
    } else {
      logger::Warning("Weixin: ignoring the unreadable receiver state {}: {}", path, saved.error());
    }
  }
  if (!user_configured) {
    std::string user = client_->UserID();
    if (user.empty()) {
      logger::Warning("Weixin bot {} has no ilink_user_id configured: the first user who writes will claim it",
                      client_->config().bot_id);
    } else {
      logger::Warning("Weixin bot {} has no ilink_user_id configured: it serves {}, who claimed it (kept in {})",
                      client_->config().bot_id, user, path);
    }
  }
  // The claimed user is saved with the cursor; a configured one is not.
  auto saved_user = [&] { return user_configured ? std::string() : client_->UserID(); };

  std::thread worker([&] {
    for (;;) {
      State::Queued next;
      {
        std::unique_lock lock(state.mu);
        state.wake.wait(lock, ctx.token(), [&] { return !state.queue.empty(); });
        if (ctx.Done()) return;
        next = std::move(state.queue.front());
        state.queue.pop_front();
      }
      Message m{.sender_id = next.update.from_user_id, .text = next.update.text, .images = {},
                .reply_target = client_->ReplyTarget(next.update.from_user_id)};
      for (const ImageItem& item : next.update.images) {
        Result<std::string> image = client_->DownloadImage(ctx, item);
        if (image.ok()) {
          m.images.push_back(std::move(*image));
        } else if (!ctx.Done()) {
          logger::Error("Weixin image download failed: {}", image.error());
        }
      }
      if (logger::VerboseMode) {
        logger::Info("Weixin message from {}: {} (attachments: {})", m.sender_id, m.text, m.images.size());
      }
      handler(ctx, m);
      // A turn cut short by shutdown is not done: the message comes again.
      if (ctx.Done()) return;
      std::lock_guard lock(state.mu);
      state.Commit(next.batch, path, saved_user());
    }
  });

  uint64_t next_batch = 0;
  std::chrono::milliseconds delay = options_.retry_delay;
  while (!ctx.Done()) {
    Result<UpdatesPage> page = client_->GetUpdates(ctx, cursor);
    if (!page.ok()) {
      if (ctx.Done()) break;
      std::chrono::milliseconds wait = delay;
      if (page.error().Is(ErrorCode::kDeadlineExceeded)) {
        // A long poll that saw no traffic: nothing to report.
        wait = options_.retry_delay;
      } else if (page.error().Is(ErrorCode::kPermissionDenied)) {
        wait = std::max(delay, options_.expired_retry_delay);
        logger::Error("Weixin getupdates error: {}; retrying in {} s", page.error(),
                      std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      } else {
        logger::Error("Weixin getupdates error: {}; retrying in {} s", page.error(),
                      std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        delay = std::min(delay * 2, options_.max_retry_delay);
      }
      ctx.WaitFor(wait);
      continue;
    }
    delay = options_.retry_delay;
    cursor = page->cursor;

    std::vector<Update> accepted;
    for (Update& u : page->messages) {
      bool unclaimed = client_->UserID().empty();
      // Messages from anyone but the served user are dropped unseen.
      if (!client_->Claim(u.from_user_id)) continue;
      if (unclaimed) {
        logger::Info("Weixin user {} claimed bot {}; only this user is served from now on", u.from_user_id,
                     client_->config().bot_id);
        std::lock_guard lock(state.mu);
        state.Save(path, state.saved_cursor, u.from_user_id);
      }
      client_->SetUserToken(u.from_user_id, u.context_token);
      if (u.text.empty() && u.images.empty()) continue;
      if (IsStop(u.text)) {
        handler(ctx, Message{.sender_id = u.from_user_id, .text = u.text, .images = {},
                             .reply_target = client_->ReplyTarget(u.from_user_id)});
        continue;
      }
      accepted.push_back(std::move(u));
    }
    std::lock_guard lock(state.mu);
    uint64_t id = next_batch++;
    state.batches.push_back({id, cursor, accepted.size()});
    for (Update& u : accepted) state.queue.push_back({id, std::move(u)});
    if (accepted.empty()) {
      state.Commit(id, path, saved_user());
    } else {
      state.wake.notify_one();
    }
  }
  worker.join();
  return ctx.Err();
}

}  // namespace tarnwick::platform::weixin
