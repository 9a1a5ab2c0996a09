// A local stand-in for the QQ bot platform: the token endpoint, the bot API
// (gateway lookup, private and group messages, media) and the gateway
// WebSocket. The gateway says Hello, answers Identify with READY and Resume
// with the events the client missed and RESUMED, acknowledges heartbeats
// unless told not to, and keeps every dispatched event in a log with its
// sequence number, so an event dispatched while no client is connected
// arrives with the next resume.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/server.h"
#include "support/served_websocket.h"

namespace tarnwick::testing {

struct FakeQQSend {
  std::string path;  // as requested, ids percent-encoded
  nlohmann::json body;
  std::string authorization;
};

class FakeQQ {
 public:
  FakeQQ();
  ~FakeQQ();

  std::string base_url() const { return url_; }
  std::string token_url() const { return url_ + "/app/getAppAccessToken"; }
  std::string media_url(const std::string& name) const { return url_ + "/media/" + name; }

  // Events ("C2C_MESSAGE_CREATE", ...) go to the session's log and, when a
  // client is ready, out at once.
  void Dispatch(const std::string& type, nlohmann::json d);
  static nlohmann::json C2C(const std::string& id, const std::string& user, const std::string& content,
                            nlohmann::json attachments = nlohmann::json::array());
  static nlohmann::json GroupAt(const std::string& id, const std::string& group, const std::string& member,
                                const std::string& content);
  // A raw frame to the connected client (op 7, a second Hello, garbage).
  void SendRaw(const std::string& frame);
  // Ends the current connection without a close frame.
  void DropConnection();

  void set_heartbeat_interval(std::chrono::milliseconds interval);
  void set_ack_heartbeats(bool ack);
  void set_refuse_resume(bool refuse);  // answer Resume with op 9
  void set_refuse_identify(bool refuse);  // answer Identify with op 9
  void set_expires_in(nlohmann::json value);
  void FailNextSend(int status, std::string body);
  void PutMedia(const std::string& name, std::string bytes);

  std::vector<nlohmann::json> frames() const;  // what clients sent, in order
  std::vector<std::string> ops() const;        // "identify", "resume", "heartbeat:<d>" in order
  std::vector<FakeQQSend> sent() const;
  std::vector<std::string> sent_texts() const;  // markdown.content or content
  std::vector<nlohmann::json> token_bodies() const;
  std::map<std::string, std::string> upgrade_headers() const;  // of the last connection, names lower-cased
  int connections() const;
  bool ready() const;  // a client is identified or resumed
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Gateway(const http::ServerRequest& req, http::ResponseWriter& w);
  void HandleFrame(ServedWebSocket& ws, const nlohmann::json& frame);
  void SendLocked(const nlohmann::json& frame);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  http::Server server_;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::thread serving_;
  std::string url_;

  std::chrono::milliseconds heartbeat_{30000};
  bool ack_ = true, refuse_resume_ = false, refuse_identify_ = false;
  nlohmann::json expires_in_ = 7200;
  std::deque<std::pair<int, std::string>> send_faults_;
  std::map<std::string, std::string> media_;
  int tokens_issued_ = 0;

  // The gateway session.
  ServedWebSocket* ws_ = nullptr;  // the connected client; guarded by mu_
  bool ready_ = false;
  int connections_ = 0;
  std::string session_id_;
  int64_t seq_ = 0;
  std::vector<std::pair<int64_t, nlohmann::json>> log_;  // dispatched frames by sequence number

  std::vector<nlohmann::json> frames_;
  std::vector<std::string> ops_;
  std::vector<FakeQQSend> sent_;
  std::vector<nlohmann::json> token_bodies_;
  std::map<std::string, std::string> upgrade_headers_;
};

}  // namespace tarnwick::testing
