/*
 * Answers the bot API on the HTTP server's connection threads while the test thread scripts faults
 * and messages and reads back what arrived. Handle records each API request first, then picks the
 * answer by path; getupdates and sendmessage use up a queued fault before they reply normally. One
 * mutex guards the log and the records, and changed_ wakes both held polls and WaitFor. The
 * accessors lock that mutex themselves and return copies, so they must not be called with it held.
 */
#include "support/fake_weixin.h"

namespace tarnwick::testing {

using nlohmann::json;

FakeWeixin::FakeWeixin()
    : server_(std::make_unique<HttpServer>([this](const HttpRequest& req, ResponseWriter& out) { Handle(req, out); })) {}

// Held polls are released first, because destroying the server joins its connection threads and
// would otherwise wait out the hold. The server goes before the mutex and log that its handlers
// use.
FakeWeixin::~FakeWeixin() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.reset();
}

json FakeWeixin::Text(const std::string& from, const std::string& text, const std::string& context_token) {
  return {{"from_user_id", from},
          {"context_token", context_token},
          {"item_list", json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
}

void FakeWeixin::Push(json msg) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(msg));
  changed_.notify_all();
}

void FakeWeixin::set_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

// A poll already being held has passed the fault check, so the queued answer goes to the one after
// it.
void FakeWeixin::FailNextPoll(FakeWeixinAnswer answer) {
  std::lock_guard lock(mu_);
  poll_faults_.push_back(std::move(answer));
}

void FakeWeixin::FailNextSend(FakeWeixinAnswer answer) {
  std::lock_guard lock(mu_);
  send_faults_.push_back(std::move(answer));
}

void FakeWeixin::PutMedia(const std::string& param, std::string bytes) {
  std::lock_guard lock(mu_);
  media_[param] = std::move(bytes);
}

std::vector<json> FakeWeixin::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<std::string> FakeWeixin::sent_texts() const {
  std::vector<std::string> texts;
  for (const json& m : sent()) texts.push_back(m["item_list"][0]["text_item"]["text"]);
  return texts;
}

std::vector<FakeWeixinTyping> FakeWeixin::typing() const {
  std::lock_guard lock(mu_);
  return typing_;
}

std::vector<std::string> FakeWeixin::poll_cursors() const {
  std::lock_guard lock(mu_);
  return cursors_;
}

std::vector<std::string> FakeWeixin::outbound() const {
  std::lock_guard lock(mu_);
  return outbound_;
}

std::vector<std::map<std::string, std::string>> FakeWeixin::api_headers() const {
  std::lock_guard lock(mu_);
  return api_headers_;
}

std::vector<std::map<std::string, std::string>> FakeWeixin::cdn_headers() const {
  std::lock_guard lock(mu_);
  return cdn_headers_;
}

std::vector<json> FakeWeixin::bodies(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? std::vector<json>{} : it->second;
}

bool FakeWeixin::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Runs without the mutex, so that pred may call the accessors. After the deadline it is tried
    // once more, and that result is final.
    if (pred()) return true;
    std::unique_lock lock(mu_);
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return pred();
    }
  }
}

void FakeWeixin::Handle(const HttpRequest& req, ResponseWriter& out) {
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path == "/c2c/download") {
    std::string param = req.target.substr(req.target.find('=') + 1);
    std::unique_lock lock(mu_);
    cdn_headers_.push_back(req.headers);
    auto it = media_.find(param);
    std::string bytes = it == media_.end() ? "" : it->second;
    lock.unlock();
    if (it == media_.end()) {
      out.Whole(404, "text/plain", "no such media");
    } else {
      out.Whole(200, "application/octet-stream", bytes);
    }
    return;
  }
  // With exceptions turned off, malformed JSON gives a discarded value, which is still recorded
  // and which the is_object() checks below turn away.
  json body = json::parse(req.body, nullptr, false);
  {
    std::lock_guard lock(mu_);
    api_headers_.push_back(req.headers);
    bodies_[path].push_back(body);
    changed_.notify_all();
  }
  // Takes the oldest fault off the queue and sends it after unlocking, so a slow client can't
  // block the test thread. Returns false with nothing written when the queue is empty.
  auto fault = [&](std::deque<FakeWeixinAnswer>& faults) {
    std::unique_lock lock(mu_);
    if (faults.empty()) return false;
    FakeWeixinAnswer a = faults.front();
    faults.pop_front();
    lock.unlock();
    out.Whole(a.status, "application/json", a.body);
    return true;
  };
  if (path == "/ilink/bot/getupdates") {
    {
      std::lock_guard lock(mu_);
      cursors_.push_back(body.is_object() ? body.value("get_updates_buf", "") : "");
      changed_.notify_all();
    }
    if (!fault(poll_faults_)) Poll(body, out);
  } else if (path == "/ilink/bot/sendmessage") {
    {
      std::lock_guard lock(mu_);
      // A send about to be answered with a fault is left out of sent_ and outbound_, though its
      // body is already in bodies_.
      if (send_faults_.empty() && body.is_object()) {
        sent_.push_back(body["msg"]);
        outbound_.push_back("send");
      }
      changed_.notify_all();
    }
    if (!fault(send_faults_)) out.Whole(200, "application/json", R"({"ret":0})");
  } else if (path == "/ilink/bot/getconfig") {
    out.Whole(200, "application/json", R"({"ret":0,"typing_ticket":"ticket-1"})");
  } else if (path == "/ilink/bot/sendtyping") {
    {
      std::lock_guard lock(mu_);
      typing_.push_back({body.value("ilink_user_id", ""), body.value("typing_ticket", ""), body.value("status", 0)});
      outbound_.push_back("typing:" + std::to_string(typing_.back().status));
      changed_.notify_all();
    }
    out.Whole(200, "application/json", R"({"ret":0})");
  } else {
    out.Whole(404, "text/plain", "not found");
  }
}

void FakeWeixin::Poll(const json& body, ResponseWriter& out) {
  std::string cursor = body.is_object() ? body.value("get_updates_buf", "") : "";
  // The cursor is the index of the first undelivered message: with five messages logged, "c3"
  // returns entries 3 and 4 and the new cursor "c5". An empty cursor starts from 0.
  size_t from = cursor.size() > 1 && cursor[0] == 'c' ? std::stoul(cursor.substr(1)) : 0;
  std::unique_lock lock(mu_);
  // The mutex is given up during the wait, so Push can append. When the hold passes with nothing
  // new, the reply is still a success with an empty msgs array.
  changed_.wait_for(lock, hold_, [&] { return stopping_ || log_.size() > from; });
  json msgs = json::array();
  for (size_t i = from; i < log_.size(); ++i) msgs.push_back(log_[i]);
  json answer = {{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", "c" + std::to_string(log_.size())}};
  lock.unlock();
  out.Whole(200, "application/json", answer.dump());
}

}  // namespace tarnwick::testing
