/*
 * Talks to the Feishu open platform for one bot: it learns the bot's open id, looks up user names,
 * rewrites mentions, fetches images, and sends cards and reactions. Requests go through one API
 * client, and failures come in two kinds: no usable answer, or an answer that carries an error
 * code. The bot id and the name cache are shared between threads, each under its own lock, which
 * is not held during an API call. Until InitBotOpenID succeeds, no mention is recognised as the
 * bot's.
 */
#include "platform/feishu/client.h"

#include <mutex>

#include "base/encoding.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace tarnwick::platform::feishu {

namespace {

// 20 MiB, counted before Base64, which makes the data a third longer.
constexpr size_t kMaxImageBytes = 20 << 20;
// Tried in order until one is accepted.
const char* const kProcessingReactions[] = {"Typing"};

// The search resumes behind the inserted text, so a replacement that itself contains the key is
// not replaced again. An empty key would match everywhere and never finish, hence the early
// return.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::vector<Mention> MentionsOf(const Json& mentions) {
  std::vector<Mention> out;
  if (!mentions.is_array()) return out;
  for (const Json& m : mentions) {
    if (!m.is_object()) continue;
    Mention mention{.key = StringField(m, "key"), .name = StringField(m, "name")};
    // has_id records that an id object was present, even if the open_id in it is empty;
    // IsBotMentioned relies on it.
    if (const Json* id = FindField(m, "id"); id && id->is_object()) {
      mention.has_id = true;
      mention.open_id = StringField(*id, "open_id");
      mention.user_id = StringField(*id, "user_id");
    }
    out.push_back(std::move(mention));
  }
  return out;
}

// With a limit of 6, "aaa\n\nbbbb" is first cut at 6, then moved back to 5, just after the blank
// line, which gives "aaa\n\n" and "bbbb". Empty text gives one empty chunk, not none.
std::vector<std::string> SplitMarkdown(const std::string& text, size_t max_bytes) {
  if (max_bytes == 0 || text.size() <= max_bytes) return {text};
  std::vector<std::string> chunks;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.size() <= max_bytes) {
      chunks.emplace_back(rest);
      break;
    }
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until the next
    // chunk would begin with a first byte. For "aaé" (4 bytes) and a limit of 3 it moves from 3 to
    // 2.
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) {  // one character longer than the limit goes whole
      // A three-byte character under a limit of 2 ends up here. Without this step nothing would be
      // removed from rest and the loop would not end.
      cut = 1;
      while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
    }
    std::string_view head = rest.substr(0, cut);
    // A blank line wins even over a later single line break. The cut falls behind the line breaks,
    // so they stay in the earlier chunk and no byte is lost.
    if (size_t p = head.rfind("\n\n"); p != std::string_view::npos && p > 0) {
      cut = p + 2;
    } else if (size_t q = head.rfind('\n'); q != std::string_view::npos && q > 0) {
      cut = q + 1;
    }
    chunks.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  return chunks;
}

// Judges by the leading bytes alone; anything too short or unknown counts as JPEG, so the data URL
// always has a type.
std::string DetectImageMIME(std::string_view b) {
  if (b.size() < 4) return "image/jpeg";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("\x89PNG")) return "image/png";
  if (b.starts_with("GIF")) return "image/gif";
  if (b.starts_with("RIFF")) return "image/webp";
  return "image/jpeg";
}

// api_ is built from config_, not from the moved parameter, so config_ must stay declared before
// api_ in the class.
Client::Client(Config config)
    : config_(std::move(config)), api_(config_.app_id, config_.app_secret, config_.base_url) {}

// Returns a copy, because InitBotOpenID may replace the id on another thread once the lock is
// released.
std::string Client::bot_open_id() const {
  std::shared_lock lock(bot_mu_);
  return bot_open_id_;
}

bool Client::InitBotOpenID(const Context& ctx) {
  // A configured id wins and costs no request.
  if (!config_.bot_open_id.empty()) {
    std::unique_lock lock(bot_mu_);
    bot_open_id_ = config_.bot_open_id;
    logger::Info("Feishu: using configured bot open_id: {}", bot_open_id_);
    return true;
  }
  Result<ApiAnswer> info = api_.Call(ctx, {.path = "/open-apis/bot/v3/info"});
  std::string cause;
  if (!info.ok()) {
    cause = info.error().ToString();
  } else {
    std::string open_id = StringField(ObjectField(info->doc, "bot"), "open_id");
    if (info->ok() && !open_id.empty()) {
      std::unique_lock lock(bot_mu_);
      bot_open_id_ = open_id;
      logger::Info("Feishu: resolved bot open_id: {}", bot_open_id_);
      return true;
    }
    // Also reached when the platform reports success but gives no id, so the code and message are
    // logged with it.
    cause = "code=" + std::to_string(info->code) + ", msg=" + info->msg + ", bot.open_id missing";
  }
  logger::Warning("Feishu: failed to fetch bot open_id ({}); group messages are not answered until it is known",
                  cause);
  return false;
}

// Looks in the cache under a shared lock, asks the platform without any lock, then stores the
// result under an exclusive one. A failed lookup stores the open id itself as the name.
std::string Client::GetUserDisplayName(const Context& ctx, const std::string& open_id) {
  if (open_id.empty()) return "";
  {
    std::shared_lock lock(names_mu_);
    if (auto it = names_.find(open_id); it != names_.end()) return it->second.first;
  }
  std::string name = open_id;
  Result<ApiAnswer> user = api_.Call(ctx, {.path = "/open-apis/contact/v3/users/" + PathEscape(open_id),
                                           .query = {{"user_id_type", "open_id"}}});
  if (!user.ok()) {
    logger::Debug("Feishu: GetUserDisplayName({}) failed: {}", open_id, user.error());
  } else if (user->ok()) {
    std::string found = StringField(ObjectField(ObjectField(user->doc, "data"), "user"), "name");
    if (!found.empty()) name = found;
  }
  std::unique_lock lock(names_mu_);
  // Another thread may have stored the same id during the request; a second list entry for it
  // would upset the eviction below.
  if (auto it = names_.find(open_id); it != names_.end()) {
    it->second.first = name;
    return name;
  }
  // The list must get the id first, since the map entry keeps an iterator to it.
  names_order_.push_front(open_id);
  names_.emplace(open_id, std::make_pair(name, names_order_.begin()));
  // Storing id number 2049 drops the one stored longest ago; cache hits do not change the order.
  // The map entry goes first because its key is read from the list's last element.
  if (names_.size() > kMaxCachedNames) {
    names_.erase(names_order_.back());
    names_order_.pop_back();
  }
  return name;
}

// Without the bot's own id no mention is taken for the bot's: guessing (a
// mention without a user id) would let a mention of anyone else start turns.
bool Client::IsBotMentioned(const std::vector<Mention>& mentions) const {
  std::string bot = bot_open_id();
  if (bot.empty()) return false;
  for (const Mention& m : mentions) {
    if (m.has_id && m.open_id == bot) return true;
  }
  return false;
}

// If @_user_1 is the bot and @_user_2 is Ann with id ou_a, "@_user_1 ask @_user_2" becomes "ask
// Ann(open_id:ou_a)". While the bot's id is unknown, its own mention is written out like any
// other.
std::string Client::ReplaceMentionKeys(std::string text, const std::vector<Mention>& mentions) const {
  std::string bot = bot_open_id();
  for (const Mention& m : mentions) {
    if (m.key.empty()) continue;
    if (!bot.empty() && m.open_id == bot) {
      ReplaceAll(text, m.key, "");
    } else {
      ReplaceAll(text, m.key, (m.name.empty() ? m.open_id : m.name) + "(open_id:" + m.open_id + ")");
    }
  }
  return std::string(TrimSpace(text));
}

Result<std::string> Client::DownloadImage(const Context& ctx, const std::string& message_id,
                                          const std::string& image_key) {
  Result<std::string> bytes =
      api_.Download(ctx,
                    {.path = "/open-apis/im/v1/messages/" + PathEscape(message_id) + "/resources/" + PathEscape(image_key),
                     .query = {{"type", "image"}}},
                    kMaxImageBytes);
  if (!bytes.ok()) {
    // kRejected gets its own wording to set a refusal by the platform apart from a failed
    // transfer.
    if (bytes.error().code() == ErrorCode::kRejected) return Error("feishu image API error: " + bytes.error().message());
    return std::move(bytes).error().Wrap("failed to get feishu image resource");
  }
  return "data:" + DetectImageMIME(*bytes) + ";base64," + Base64Encode(*bytes);
}

Status Client::SendMarkdownCard(const Context& ctx, const std::string& receive_id, const std::string& receive_id_type,
                                const std::string& markdown) {
  // The card travels as a JSON string inside the JSON body, so it is encoded on its own below.
  Json card = {{"schema", "2.0"},
               {"config", {{"wide_screen_mode", true}}},
               {"body", {{"direction", "vertical"}, {"elements", Json::array({{{"tag", "markdown"}, {"content", markdown}}})}}}};
  Result<ApiAnswer> sent = api_.Call(ctx, {.method = "POST",
                                           .path = "/open-apis/im/v1/messages",
                                           .query = {{"receive_id_type", receive_id_type}},
                                           .body = {{"receive_id", receive_id},
                                                    {"msg_type", "interactive"},
                                                    {"content", EncodeJson(card)}}});
  if (!sent.ok()) return std::move(sent).error().Wrap("failed to send feishu message");
  // The request went through but the platform refused it; kRejected lets callers tell this from a
  // transport failure.
  if (!sent->ok()) return Error("feishu API error: " + sent->Describe(), ErrorCode::kRejected);
  logger::Info("Feishu: sent markdown message to {} ({})", receive_id_type, receive_id);
  return Ok();
}

Status Client::SendMarkdown(const Context& ctx, const std::string& receive_id, const std::string& receive_id_type,
                            const std::string& markdown) {
  if (logger::VerboseMode) {
    logger::Info("Feishu outbound message to {} ({}, {} bytes):\n{}", receive_id, receive_id_type, markdown.size(),
                 markdown);
  }
  // 60,000 ASCII bytes without a line break become cards of 25,000, 25,000 and 10,000 bytes. Cards
  // sent before a failure stay sent, so repeating the whole call would show them twice.
  std::vector<std::string> chunks = SplitMarkdown(markdown, kMaxCardBytes);
  for (size_t i = 0; i < chunks.size(); ++i) {
    Status sent = SendMarkdownCard(ctx, receive_id, receive_id_type, chunks[i]);
    if (!sent.ok()) return std::move(sent).error().Wrapf("failed to send chunk {}/{}", i + 1, chunks.size());
  }
  return Ok();
}

Status Client::AddReaction(const Context& ctx, const std::string& message_id, const std::string& emoji_type) {
  Result<ApiAnswer> added =
      api_.Call(ctx, {.method = "POST",
                      .path = "/open-apis/im/v1/messages/" + PathEscape(message_id) + "/reactions",
                      .body = {{"reaction_type", {{"emoji_type", emoji_type}}}}});
  if (!added.ok()) return std::move(added).error().Wrap("failed to add reaction");
  if (!added->ok()) return Error("feishu reaction API error: " + added->Describe(), ErrorCode::kRejected);
  return Ok();
}

// Returns at the first accepted reaction, otherwise with the last error. The candidate list must
// not be empty, as that error is read after the loop.
Status Client::AddProcessingReaction(const Context& ctx, const std::string& message_id) {
  Status last = Ok();
  for (const char* emoji : kProcessingReactions) {
    last = AddReaction(ctx, message_id, emoji);
    if (last.ok()) return Ok();
  }
  return std::move(last).error().Wrap("all reaction candidates failed");
}

}  // namespace tarnwick::platform::feishu
