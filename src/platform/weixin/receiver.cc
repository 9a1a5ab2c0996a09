/*
 * Start polls on the caller's thread and passes accepted messages to a worker thread through a
 * State that lives on its own stack. Each answer becomes a Batch with one flag per entry; a queued
 * entry's flag stays clear until the worker commits it after the handler returns. Commit moves the
 * saved cursor over leading complete batches only, so the saved position can trail the cursor used
 * for polling. Save and Commit rely on the caller holding State's mutex.
 */
#include "platform/weixin/receiver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/paths.h"
#include "logger/logger.h"

namespace tarnwick::platform::weixin {

namespace {

// The whole text must be the command: " /STOP " matches, while "/stop now" is queued like any
// other message.
bool IsStop(const std::string& text) { return ToLower(TrimSpace(text)) == "/stop"; }

}  // namespace

Result<std::string> StateFilePath(const std::string& agent_name, const std::string& role, const std::string& bot_id) {
  std::string base = TRY(config::BaseDataDir());
  return base + "/weixin/" + SafeFileName(agent_name) + "." + role + "." + SafeFileName(bot_id) +
         ".json";
}

// What the poller and the worker share. The saved position is the cursor of
// the newest poll before which every message was handed over, plus how many
// leading entries of the poll made from it were handed over too.
struct Receiver::State {
  struct Batch {
    uint64_t id;
    std::string next_cursor;  // the answer's cursor
    std::vector<bool> done;   // per entry of the answer
  };
  struct Queued {
    uint64_t batch;
    size_t index;
    Update update;
  };

  std::mutex mu;
  std::condition_variable_any wake;
  std::deque<Queued> queue;
  std::deque<Batch> batches;
  std::string cursor;  // as saved
  size_t handled = 0;  // as saved
  std::string user;    // as saved

  // Writes the file when what it would hold changed; called with mu held.
  void Save(const std::string& path, const std::string& new_cursor, size_t new_handled, const std::string& new_user) {
    if (new_cursor == cursor && new_handled == handled && new_user == user) return;
    cursor = new_cursor;
    handled = new_handled;
    user = new_user;
    if (path.empty()) return;
    Json doc = {{"cursor", cursor}, {"handled", handled}, {"user_id", user}};
    Status s = MakeDirs(path.substr(0, path.rfind('/')), kPrivateDirMode);
    if (s.ok()) s = WriteJsonFile(path, doc, kPrivateFileMode);
    if (!s.ok()) logger::Error("Weixin: cannot save the receiver state: {}", s.error());
  }

  // Marks one entry of a batch handed over and saves the new position;
  // called with mu held.
  void Commit(uint64_t batch, size_t index, const std::string& path, const std::string& new_user) {
    // The bounds check lets the poller commit index 0 of an answer that had no entries.
    for (Batch& b : batches) {
      if (b.id == batch && index < b.done.size()) b.done[index] = true;
    }
    std::string new_cursor = cursor;
    size_t new_handled = handled;
    while (!batches.empty()) {
      const std::vector<bool>& done = batches.front().done;
      // Flags {true, false, true} give prefix 1: one entry counts as handled, and a restart
      // resumes at the second.
      size_t prefix = std::find(done.begin(), done.end(), false) - done.begin();
      if (prefix < done.size()) {
        new_handled = prefix;
        break;
      }
      // A complete batch moves the cursor past itself; the loop goes on because later batches may
      // have been finished while this one held them back.
      new_cursor = std::move(batches.front().next_cursor);
      new_handled = 0;
      batches.pop_front();
    }
    Save(path, new_cursor, new_handled, new_user);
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
      cursor = state.cursor = StringField(*saved, "cursor");
      // A negative count becomes 0; cast as it is, it would turn into a huge skip.
      state.handled = static_cast<size_t>(std::max<int64_t>(0, IntField(*saved, "handled")));
      state.user = StringField(*saved, "user_id");
      if (!user_configured && !state.user.empty()) client_->Claim(state.user);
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

  // Entries of the first answer handed over before the restart.
  size_t skip = state.handled;

  // The lambda captures Start's locals by reference, so the thread must be joined before Start
  // returns.
  std::thread worker([&] {
    for (;;) {
      State::Queued next;
      {
        std::unique_lock lock(state.mu);
        state.wake.wait(lock, ctx.token(), [&] { return !state.queue.empty(); });
        // Cancellation also ends the wait, perhaps with an empty queue, so this check must come
        // before front().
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
      // Not yet handed over: it comes again after a restart.
      if (ctx.Done()) return;
      if (logger::VerboseMode) {
        logger::Info("Weixin message from {}: {} (attachments: {})", m.sender_id, m.text, m.images.size());
      }
      handler(ctx, m);
      std::lock_guard lock(state.mu);
      state.Commit(next.batch, next.index, path, saved_user());
    }
  });

  uint64_t next_batch = 0;
  // Timeouts and expired sessions leave this delay as it is; a good answer resets it.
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
        // With the default options the waits run 3, 6, 12, 24, 48 and then 60 s.
        delay = std::min(delay * 2, options_.max_retry_delay);
      }
      ctx.WaitFor(wait);
      continue;
    }
    delay = options_.retry_delay;
    cursor = page->cursor;

    // Entries start as done and only queued ones are cleared below, so skipped, foreign, empty and
    // /stop entries do not hold the position back.
    State::Batch batch{.id = next_batch++, .next_cursor = cursor, .done = std::vector<bool>(page->messages.size(), true)};
    std::vector<State::Queued> accepted;
    // The saved skip applies to the first successful answer only; exchange makes later ones start
    // at entry 0.
    for (size_t i = std::exchange(skip, 0); i < page->messages.size(); ++i) {
      Update& u = page->messages[i];
      // Read before Claim, which would otherwise hide that this message made the claim.
      bool unclaimed = client_->UserID().empty();
      // Messages from anyone but the served user are dropped unseen.
      if (!client_->Claim(u.from_user_id)) continue;
      if (unclaimed) {
        logger::Info("Weixin user {} claimed bot {}; only this user is served from now on", u.from_user_id,
                     client_->config().bot_id);
        std::lock_guard lock(state.mu);
        // Saves the claim at once, with the position unchanged, so it survives a restart before
        // the message is handled.
        state.Save(path, state.cursor, state.handled, u.from_user_id);
      }
      // Comes before the checks below so that an entry without content still refreshes the token
      // and a reply to /stop can carry it.
      client_->SetUserToken(u.from_user_id, u.context_token);
      if (u.text.empty() && u.images.empty()) continue;
      if (IsStop(u.text)) {
        handler(ctx, Message{.sender_id = u.from_user_id, .text = u.text, .images = {},
                             .reply_target = client_->ReplyTarget(u.from_user_id)});
        continue;
      }
      batch.done[i] = false;
      accepted.push_back({batch.id, i, std::move(u)});
    }
    // One lock covers batch and queue: were an entry queued before its batch is listed, Commit
    // could miss its flag and the position would stall.
    std::lock_guard lock(state.mu);
    state.batches.push_back(std::move(batch));
    if (accepted.empty()) {
      // Nothing goes to the worker, so the poller commits; index 0 is already done or absent, and
      // earlier unfinished batches still hold the cursor.
      state.Commit(state.batches.back().id, 0, path, saved_user());
      continue;
    }
    for (State::Queued& q : accepted) state.queue.push_back(std::move(q));
    state.wake.notify_one();
  }
  worker.join();
  return ctx.Err();
}

}  // namespace tarnwick::platform::weixin
