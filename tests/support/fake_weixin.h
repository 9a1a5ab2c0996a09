// A local stand-in for the Weixin ilink bot platform and its media CDN:
// getupdates is a long poll over a message log whose cursor is "c<next
// index>", sendmessage, getconfig and sendtyping are recorded, and faults
// (a 502, a non-JSON body, an expired session, an API error) can be queued
// for the next getupdates or sendmessage. /c2c/download serves stored media
// by their query parameter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace tarnwick::testing {

struct FakeWeixinAnswer {
  int status = 200;
  std::string body;  // sent as is
};

struct FakeWeixinTyping {
  std::string user, ticket;
  int status = 0;
};

class FakeWeixin {
 public:
  FakeWeixin();
  ~FakeWeixin();

  std::string base_url() const { return server_->url(); }
  std::string cdn_url() const { return server_->url() + "/c2c"; }

  // Appends a message to the log; a held poll answers at once.
  void Push(nlohmann::json msg);
  static nlohmann::json Text(const std::string& from, const std::string& text, const std::string& context_token = "ctx-1");
  // How long a poll with nothing to deliver is held.
  void set_hold(std::chrono::milliseconds hold);
  // Answers the next getupdates / sendmessage instead of the normal reply.
  void FailNextPoll(FakeWeixinAnswer answer);
  void FailNextSend(FakeWeixinAnswer answer);
  // Serves bytes at /c2c/download?encrypted_query_param=<param>.
  void PutMedia(const std::string& param, std::string bytes);

  std::vector<nlohmann::json> sent() const;  // the msg objects of sendmessage, in order
  std::vector<std::string> sent_texts() const;
  std::vector<FakeWeixinTyping> typing() const;
  std::vector<std::string> poll_cursors() const;
  // "send", "typing:1", "typing:2" in the order they arrived.
  std::vector<std::string> outbound() const;  // the cursor of every getupdates
  std::vector<std::map<std::string, std::string>> api_headers() const;
  std::vector<std::map<std::string, std::string>> cdn_headers() const;
  std::vector<nlohmann::json> bodies(const std::string& path) const;  // request bodies of one call
  // Waits until pred holds (checked on every change) or the time passes.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int64_t server_cpu_ns() const { return server_->cpu_ns(); }

 private:
  void Handle(const HttpRequest& req, ResponseWriter& out);
  void Poll(const nlohmann::json& body, ResponseWriter& out);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::chrono::milliseconds hold_{300};
  std::vector<nlohmann::json> log_;
  std::deque<FakeWeixinAnswer> poll_faults_, send_faults_;
  std::map<std::string, std::string> media_;
  std::vector<nlohmann::json> sent_;
  std::vector<FakeWeixinTyping> typing_;
  std::vector<std::string> cursors_;
  std::vector<std::string> outbound_;
  std::vector<std::map<std::string, std::string>> api_headers_, cdn_headers_;
  std::map<std::string, std::vector<nlohmann::json>> bodies_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tarnwick::testing
