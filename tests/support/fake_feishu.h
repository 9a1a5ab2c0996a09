// A local stand-in for the Feishu open platform's HTTP API: the tenant token,
// bot info, users, message resources, messages, reactions and the
// long-connection endpoint, and the workspace the toolkit works on. Every request is kept (path as sent, ids still
// percent-encoded); an answer can be replaced for a path prefix.
//
// The long connection ("/ws") speaks the binary frames: it answers pings
// with pongs (unless told not to), pushes events (split into parts when
// asked) and keeps the acknowledgements. Frames are read with our codec,
// which its own test checks against protoc's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/server.h"
#include "support/served_websocket.h"
#include "platform/feishu/frame.h"
#include "support/fake_feishu_workspace.h"

namespace tarnwick::testing {

struct FakeFeishuRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string authorization;
  std::string body;
  nlohmann::json Json() const;  // the body parsed; null when it is no JSON
};

class FakeFeishu {
 public:
  FakeFeishu();
  ~FakeFeishu();

  std::string url() const { return url_; }
  // The users, chats, documents, Bitable apps and calendars the API serves.
  FakeFeishuWorkspace& workspace() { return workspace_; }

  // Instead of the default answer, `times` times (-1: always), for requests
  // of that method whose path starts with the prefix, once `after` such
  // requests have had their usual answer.
  void Answer(const std::string& method, const std::string& path_prefix, int status, std::string body, int times = -1,
              int after = 0);
  void PutUser(const std::string& open_id, const std::string& name);
  void PutImage(const std::string& message_id, const std::string& image_key, std::string bytes);
  void set_bot_open_id(std::string id);
  void set_token_expire(int64_t seconds);
  // The platform stops accepting this token ("invalid access token").
  void Revoke(const std::string& token);

  // Long connection. An event waits (up to 10 s) for a connection.
  void PushEvent(const nlohmann::json& envelope, int parts = 1);
  void DropConnection();
  void set_answer_pings(bool answer);
  void set_pong_config(nlohmann::json config);  // the ClientConfig of the next pongs
  // The next `times` upgrades are refused with the status and headers.
  void RefuseUpgrade(int status, std::map<std::string, std::string> headers, int times);
  void set_client_config(nlohmann::json config);  // the endpoint's ClientConfig
  int connections() const;
  int pings() const;
  std::vector<platform::feishu::Frame> acks() const;

  std::vector<FakeFeishuRequest> requests(const std::string& path_prefix = "") const;
  // The Markdown of every card sent, in order.
  std::vector<std::string> cards() const;
  int tokens_issued() const;
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Override {
    std::string method, prefix;
    int status;
    std::string body;
    int times;
    int after;
  };
  void Serve(const http::ServerRequest& req, http::ResponseWriter& w);
  void LongConnection(const http::ServerRequest& req, http::ResponseWriter& w);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  http::Server server_;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::thread serving_;
  std::string url_;
  std::vector<FakeFeishuRequest> requests_;
  FakeFeishuWorkspace workspace_;
  std::vector<Override> overrides_;
  std::map<std::string, std::string> users_, images_;
  std::vector<std::string> revoked_;
  std::string bot_open_id_ = "ou_bot";
  int64_t token_expire_ = 7200;
  int tokens_issued_ = 0;
  int messages_sent_ = 0;

  ServedWebSocket* ws_ = nullptr;  // the current long connection
  int connections_ = 0, pings_ = 0;
  uint64_t next_seq_ = 1;
  bool answer_pings_ = true;
  nlohmann::json pong_config_, client_config_;
  int refuse_times_ = 0, refuse_status_ = 0;
  std::map<std::string, std::string> refuse_headers_;
  std::vector<platform::feishu::Frame> acks_;
};

}  // namespace tarnwick::testing
