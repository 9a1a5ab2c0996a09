// A local stand-in for the Feishu open platform's HTTP API: the tenant token,
// bot info, users, message resources, messages, reactions and the
// long-connection endpoint. Every request is kept (path as sent, ids still
// percent-encoded); an answer can be replaced for a path prefix.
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

  // Instead of the default answer, `times` times (-1: always), for requests
  // of that method whose path starts with the prefix.
  void Answer(const std::string& method, const std::string& path_prefix, int status, std::string body, int times = -1);
  void PutUser(const std::string& open_id, const std::string& name);
  void PutImage(const std::string& message_id, const std::string& image_key, std::string bytes);
  void set_bot_open_id(std::string id);
  void set_token_expire(int64_t seconds);
  // The platform stops accepting this token ("invalid access token").
  void Revoke(const std::string& token);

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
  };
  void Serve(const http::ServerRequest& req, http::ResponseWriter& w);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  http::Server server_;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::thread serving_;
  std::string url_;
  std::vector<FakeFeishuRequest> requests_;
  std::vector<Override> overrides_;
  std::map<std::string, std::string> users_, images_;
  std::vector<std::string> revoked_;
  std::string bot_open_id_ = "ou_bot";
  int64_t token_expire_ = 7200;
  int tokens_issued_ = 0;
  int messages_sent_ = 0;
};

}  // namespace tarnwick::testing
