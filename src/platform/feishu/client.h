// One Feishu bot application, outbound: its own open id, user display names
// (cached), images attached to received messages, Markdown sent as
// interactive cards (split into chunks), and reactions. The open-platform
// API client is handed out for the toolkit's further calls.
//
// Every call may run on any thread.
#pragma once

#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/feishu/open_api.h"

namespace tarnwick::platform::feishu {

struct Config {
  std::string app_id;
  std::string app_secret;
  std::string user_open_id;  // only this user's private messages are accepted; empty: everyone
  std::string bot_open_id;   // resolved at receiver start when empty
  std::string base_url;      // the open platform's domain (BaseURLOrDefault)
};

// One entry of a received message's mention list.
struct Mention {
  std::string key;  // the placeholder in the text ("@_user_1")
  std::string open_id;
  std::string user_id;
  std::string name;
  bool has_id = false;
};
// The "mentions" list of a received message, read totally: entries that are
// not objects are skipped.
std::vector<Mention> MentionsOf(const Json& mentions);

// Splits text into chunks of at most max_bytes (a single character may be
// more), never inside a UTF-8 character, after the last blank line or else
// the last line break within the limit. The chunks joined give the text.
std::vector<std::string> SplitMarkdown(const std::string& text, size_t max_bytes);
inline constexpr size_t kMaxCardBytes = 25000;

std::string DetectImageMIME(std::string_view bytes);

class Client {
 public:
  explicit Client(Config config);

  const Config& config() const { return config_; }
  OpenApi& api() { return api_; }
  std::string bot_open_id() const;

  // Settles the bot's open id: the configured one, else the platform's bot
  // info. False when the platform could not tell: the id stays empty, no
  // group mention counts as the bot's, and the caller tries again later.
  bool InitBotOpenID(const Context& ctx);

  // The user's name, else the open id itself; cached (the most recent
  // kMaxCachedNames ids).
  std::string GetUserDisplayName(const Context& ctx, const std::string& open_id);
  static constexpr size_t kMaxCachedNames = 2048;

  bool IsBotMentioned(const std::vector<Mention>& mentions) const;
  // The bot's mention keys removed, others' replaced by "name(open_id:id)";
  // the result trimmed.
  std::string ReplaceMentionKeys(std::string text, const std::vector<Mention>& mentions) const;

  // The image as "data:<mime>;base64,<data>".
  Result<std::string> DownloadImage(const Context& ctx, const std::string& message_id, const std::string& image_key);
  Status SendMarkdownCard(const Context& ctx, const std::string& receive_id, const std::string& receive_id_type,
                          const std::string& markdown);
  // Each chunk of SplitMarkdown(markdown, kMaxCardBytes) as one card, in
  // order; stops at the first failure ("failed to send chunk i/n: ...").
  Status SendMarkdown(const Context& ctx, const std::string& receive_id, const std::string& receive_id_type,
                      const std::string& markdown);
  Status AddReaction(const Context& ctx, const std::string& message_id, const std::string& emoji_type);
  Status AddProcessingReaction(const Context& ctx, const std::string& message_id);

 private:
  const Config config_;
  OpenApi api_;
  mutable std::shared_mutex bot_mu_;
  std::string bot_open_id_;  // empty until InitBotOpenID succeeds

  std::shared_mutex names_mu_;
  std::list<std::string> names_order_;  // most recently stored first
  std::unordered_map<std::string, std::pair<std::string, std::list<std::string>::iterator>> names_;
};

}  // namespace tarnwick::platform::feishu
