// One bot of the QQ bot platform, spoken to over HTTPS: the app access token
// (cached until shortly before it expires), the gateway lookup, private
// ("c2c") and group messages, and image downloads, optionally through a
// proxy. The hosts are settings so that tests can use a local fake.
//
// Every call may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/client.h"

namespace tarnwick::platform::qq {

inline constexpr char kDefaultBaseURL[] = "https://api.sgroup.qq.com";
inline constexpr char kDefaultTokenURL[] = "https://bots.qq.com/app/getAppAccessToken";
// Longer answers go out as several messages. The platform does not publish
// one figure for every message kind; this stays well within what it takes.
inline constexpr size_t kMaxMessageBytes = 2000;

struct Config {
  std::string app_id;
  std::string app_secret;     // sent as clientSecret, to the token endpoint only
  std::string user_open_id;   // only private messages from this user are accepted
  std::string group_id;       // only mentions in this group are accepted
  std::string media_proxy_url;  // http, https, socks5 or socks5h; image downloads only
  std::string base_url;       // bot API; also the Origin of the gateway handshake
  std::string token_url;      // the token endpoint, path included
};

// Empty hosts from QQ_BASE_URL and QQ_TOKEN_URL, else the platform's.
Config WithDefaultHosts(Config config);

// The proxy URL with any user name and password replaced by "***", for
// log lines and errors.
std::string RedactedProxyURL(std::string_view url);

class Client {
 public:
  // Never fails: an unusable proxy URL is reported and downloads go direct.
  explicit Client(Config config);

  const Config& config() const { return config_; }
  std::string UserAgent() const;
  // "QQBot <token>", the Authorization value.
  static std::string Authorization(const std::string& token);

  Result<std::string> GetAccessToken(const Context& ctx);
  Result<std::string> GetGatewayURL(const Context& ctx, const std::string& token);

  // An empty msg_id sends an active message, any other a passive reply to
  // that message. A text over kMaxMessageBytes goes as several messages, in
  // order, each with its own msg_seq; sending stops at the first refusal
  // ("send chunk i/n: ..."), whose error carries the platform's answer.
  // Private messages are Markdown unless they hold an emoticon tag; group
  // messages are plain text.
  Status SendC2CMessage(const Context& ctx, const std::string& token, const std::string& open_id,
                        const std::string& content, const std::string& msg_id);
  Status SendGroupMessage(const Context& ctx, const std::string& token, const std::string& group_open_id,
                          const std::string& content, const std::string& msg_id);

  // The image at url as a data URL, through the media proxy when one is set.
  Result<std::string> DownloadImage(const Context& ctx, const std::string& url);

  // A message sequence number for the next send: distinct for 65535
  // consecutive sends, so the replies to one message never repeat one.
  int MsgSeq();

 private:
  Status Send(const Context& ctx, const std::string& token, bool group, const std::string& target,
              const std::string& content, const std::string& msg_id);

  const Config config_;
  http::Client http_;
  std::unique_ptr<http::Client> media_;  // null: downloads go through http_
  std::shared_mutex token_mu_;
  std::string token_;
  std::chrono::steady_clock::time_point token_expires_;
  std::atomic<uint32_t> seq_;
};

}  // namespace tarnwick::platform::qq
