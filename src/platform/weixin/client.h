// One bot account of the Weixin "ilink" bot platform, spoken to over HTTPS
// with JSON bodies. A bot serves one user: the configured one, or else the
// first who writes (the claim; the receiver keeps it across restarts). The
// bot token goes to the API host only, never to the media CDN.
//
// Every call may run on any thread; the claim and the users' context tokens
// are guarded inside.
#pragma once

#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "http/client.h"

namespace tarnwick::platform::weixin {

inline constexpr char kDefaultBaseURL[] = "https://ilinkai.weixin.qq.com";
inline constexpr char kDefaultCDNBaseURL[] = "https://novac2c.cdn.weixin.qq.com/c2c";
// The platform's limit for one text message.
inline constexpr size_t kMaxMessageBytes = 4096;

struct Config {
  std::string base_url;      // bot API base URL
  std::string cdn_base_url;  // media CDN base URL; empty: base_url serves media too
  std::string bot_token;     // bearer token; empty: no Authorization header
  std::string bot_id;        // the bot's ilink id, shown in start-up lines only
  std::string user_id;       // the only user served; empty: the first who writes
};

// The settings with empty hosts replaced by the platform's endpoints.
Config WithDefaultHosts(Config config);

struct CDNMedia {
  std::string encrypt_query_param;
  std::string aes_key;  // Base64 of the 16 key bytes or of 32 hex digits
};

struct ImageItem {
  std::string aeskey;  // 32 hex digits; wins over media.aes_key
  std::optional<CDNMedia> media;
  std::string url;
};

// One message of a getupdates answer.
struct Update {
  std::string from_user_id;
  std::string context_token;
  std::string text;  // of the last non-empty text item
  std::vector<ImageItem> images;
};

struct UpdatesPage {
  std::string cursor;  // get_updates_buf
  std::vector<Update> messages;
};

// errcode of an expired bot session: the bot must log in again.
inline constexpr int64_t kSessionExpired = -14;

// Decodes a getupdates body. Fails on anything but a JSON object and on a
// nonzero ret or errcode (the error says which; an expired session has code
// kPermissionDenied). Entries and items of a wrong shape are skipped.
Result<UpdatesPage> ParseUpdates(std::string_view body);

class Client {
 public:
  explicit Client(Config config);

  const Config& config() const { return config_; }
  // The served user: configured, claimed, or "" while nobody has written.
  std::string UserID() const;
  // Makes user the served one when nobody is; true when user is served.
  bool Claim(const std::string& user);
  std::string ReplyTarget(const std::string& from_user) const;  // UserID, else from_user

  // The latest context token of a user; every message to the user carries it.
  std::string UserToken(const std::string& user) const;
  void SetUserToken(const std::string& user, const std::string& token);  // ignores empty values

  // One long poll from the cursor. Fails on transport errors, a status other
  // than 200 and what ParseUpdates refuses.
  Result<UpdatesPage> GetUpdates(const Context& ctx, const std::string& cursor);

  // Sends the text in chunks of at most kMaxMessageBytes, in order, stopping
  // at the first failure ("send chunk i/n: cause").
  Status SendMessage(const Context& ctx, const std::string& to_user, const std::string& text);
  Status SendSingleMessage(const Context& ctx, const std::string& to_user, const std::string& text);

  // "" on any failure.
  std::string GetTypingTicket(const Context& ctx, const std::string& user);
  // status 1 shows the typing indicator, 2 hides it; nothing without a
  // ticket, and failures are ignored.
  void SendTyping(const Context& ctx, const std::string& user, const std::string& ticket, int status);

  // The image as a data URL: fetched from the CDN and decrypted with the
  // item's key; an item with only a plain url yields that url.
  Result<std::string> DownloadImage(const Context& ctx, const ImageItem& item);

 private:
  Result<http::Response> Post(const Context& ctx, const std::string& path, std::string body);

  const Config config_;
  http::Client http_;
  mutable std::mutex mu_;
  std::string claimed_user_;  // when config_.user_id is empty
  std::map<std::string, std::string> user_tokens_;
};

// AES-128-ECB with PKCS#7 padding, every padding byte checked, so a wrong
// key is reported rather than yielding garbage.
Result<std::string> DecryptAES128ECB(std::string_view ciphertext, std::string_view key);

// The 16 key bytes of an image item; none when it carries no key (or one of
// another length: the body is then used as it came).
Result<std::optional<std::string>> ImageKey(const ImageItem& item);

// The X-WECHAT-UIN value: Base64 of the decimal text of a random 32-bit number.
std::string RandomBase64UIN();

}  // namespace tarnwick::platform::weixin
