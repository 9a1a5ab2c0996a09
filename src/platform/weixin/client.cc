/*
 * Talks to a Weixin bot API over HTTP: it polls for messages, sends text, signals typing and
 * fetches images. GetUpdates posts a cursor and ParseUpdates turns the answer into updates plus
 * the cursor for the next poll. A context token stored with SetUserToken goes out again with the
 * messages to that user. Images arrive as references, which DownloadImage turns into a data URL,
 * with ImageKey and DecryptAES128ECB handling encrypted ones. The mutex guards the claimed user
 * and the tokens, so these may be used from several threads.
 */
#include "platform/weixin/client.h"

#include <openssl/evp.h>

#include <chrono>

#include "base/child_env.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/mime.h"
#include "base/random.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace tarnwick::platform::weixin {

namespace {

using namespace std::chrono_literals;

// Every call, the long poll included (the platform holds it about 35 s).
constexpr auto kCallTimeout = 60s;
// 8 MiB for API answers; images get their own limit of 32 MiB below.
constexpr size_t kMaxResponseBytes = 8 << 20;
constexpr size_t kMaxImageBytes = 32 << 20;
// Serves as both the block size and the key size, which are equal in AES-128.
constexpr size_t kAesBlock = 16;

// The version is a parameter because the calls differ: sendmessage passes "1.0.3", the others
// "1.0.2".
OrderedJson BaseInfo(const char* channel_version) {
  OrderedJson info;
  info["channel_version"] = channel_version;
  return info;
}

// The headers of every request; the token only for the API host.
http::Headers CommonHeaders(const std::string& bot_token, bool json_body) {
  // The first header gets a new random value for every request.
  http::Headers headers = {{"X-WECHAT-UIN", RandomBase64UIN()}, {"AuthorizationType", "ilink_bot_token"}};
  if (!bot_token.empty()) headers.emplace_back("Authorization", "Bearer " + bot_token);
  if (json_body) headers.emplace_back("Content-Type", "application/json");
  return headers;
}

// media stays unset when the field is missing or not an object, which DownloadImage tells apart
// from a media object with empty fields.
ImageItem ParseImageItem(const Json& raw) {
  ImageItem item{.aeskey = StringField(raw, "aeskey"), .media = std::nullopt, .url = StringField(raw, "url")};
  if (const Json* media = FindField(raw, "media"); media != nullptr && media->is_object()) {
    item.media = CDNMedia{StringField(*media, "encrypt_query_param"), StringField(*media, "aes_key")};
  }
  return item;
}

// Whether decrypted bytes start like an image; a wrong key that happens to
// leave valid padding still fails here.
bool LooksLikeImage(std::string_view b) {
  // The size test comes first because substr throws when the offset lies past the end. "ftyp" is
  // looked for at offset 4, behind a four-byte box length, so that match needs at least 8 bytes.
  auto starts = [&](std::string_view magic, size_t at = 0) { return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic; };
  return starts("\xFF\xD8\xFF") || starts("\x89PNG") || starts("GIF8") || starts("RIFF") || starts("BM") ||
         starts("ftyp", 4);
}

}  // namespace

// The constructor does not apply these defaults. A Client built with an empty cdn_base_url
// downloads images from base_url instead.
Config WithDefaultHosts(Config config) {
  if (config.base_url.empty()) config.base_url = kDefaultBaseURL;
  if (config.cdn_base_url.empty()) config.cdn_base_url = kDefaultCDNBaseURL;
  return config;
}

// Turns one poll answer into a page. A malformed entry inside a valid answer is skipped, while a
// nonzero ret or errcode fails the whole page.
Result<UpdatesPage> ParseUpdates(std::string_view body) {
  Json doc = TRY(ParseJson(body).Wrapf("getupdates: the answer is not JSON"));
  if (!doc.is_object()) return Error("getupdates: the answer is not a JSON object");
  int64_t ret = IntField(doc, "ret"), errcode = IntField(doc, "errcode");
  if (ret != 0 || errcode != 0) {
    std::string text = fmt::format("getupdates: ret={}, errcode={}, errmsg={}", ret, errcode, StringField(doc, "errmsg"));
    // Either field may carry the expiry code. It gets its own error code so that a caller can tell
    // a needed login from a failure worth retrying.
    if (errcode == kSessionExpired || ret == kSessionExpired) {
      return Error(text + " (the bot session has expired: log the bot in again for a new bot_token)",
                   ErrorCode::kPermissionDenied);
    }
    return Error(text);
  }
  UpdatesPage page{.cursor = StringField(doc, "get_updates_buf"), .messages = {}};
  const Json* msgs = FindField(doc, "msgs");
  // An answer without messages is still a success, and its cursor is returned with an empty list.
  if (msgs == nullptr || !msgs->is_array()) return page;
  for (const Json& raw : *msgs) {
    if (!raw.is_object()) continue;
    Update u{.from_user_id = StringField(raw, "from_user_id"), .context_token = StringField(raw, "context_token"),
             .text = "", .images = {}};
    const Json* items = FindField(raw, "item_list");
    if (items != nullptr && items->is_array()) {
      for (const Json& item : *items) {
        int64_t type = IntField(item, "type");
        if (type == 1) {
          std::string text = StringField(ObjectField(item, "text_item"), "text");
          // The last non-empty text item wins: items "a", "" and "b" leave "b". Images, in
          // contrast, accumulate in order.
          if (!text.empty()) u.text = std::move(text);
        } else if (type == 2) {
          const Json* image = FindField(item, "image_item");
          if (image != nullptr && image->is_object()) u.images.push_back(ParseImageItem(*image));
        }
      }
    }
    // Added even when it has neither text nor images, for instance when its items are of other
    // types, so callers must expect empty updates.
    page.messages.push_back(std::move(u));
  }
  return page;
}

Client::Client(Config config) : config_(std::move(config)) {
  // No child process inherits the token, whatever variable holds it.
  if (config_.bot_token.size() >= 8) RegisterSecretValue(config_.bot_token);
}

// A configured user takes precedence over a claimed one. The result is empty when nothing is
// configured and nobody has claimed the bot yet.
std::string Client::UserID() const {
  if (!config_.user_id.empty()) return config_.user_id;
  std::lock_guard lock(mu_);
  return claimed_user_;
}

// Binds the bot to the first user who asks, unless one is configured. If "u1" claims first, later
// calls give true for "u1" and false for "u2"; the claim lives in memory only.
bool Client::Claim(const std::string& user) {
  if (!config_.user_id.empty()) return user == config_.user_id;
  if (user.empty()) return false;
  // Covers both test and assignment, so two users arriving together cannot both win.
  std::lock_guard lock(mu_);
  if (claimed_user_.empty()) claimed_user_ = user;
  return claimed_user_ == user;
}

// Falls back to the sender only while the bot has no user.
std::string Client::ReplyTarget(const std::string& from_user) const {
  std::string user = UserID();
  return user.empty() ? from_user : user;
}

std::string Client::UserToken(const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = user_tokens_.find(user);
  return it == user_tokens_.end() ? "" : it->second;
}

void Client::SetUserToken(const std::string& user, const std::string& token) {
  // An empty token does not erase the one stored earlier, so replies keep using the last known
  // token.
  if (user.empty() || token.empty()) return;
  std::lock_guard lock(mu_);
  user_tokens_[user] = token;
}

// Sends the bearer token with every call. Redirects are not followed, so the token and the body go
// to base_url and nowhere else. The path must start with a slash, as it is appended as is.
Result<http::Response> Client::Post(const Context& ctx, const std::string& path, std::string body) {
  return http_.Do(ctx, {.method = "POST",
                        .url = config_.base_url + path,
                        .headers = CommonHeaders(config_.bot_token, true),
                        .body = std::move(body),
                        .total_timeout = kCallTimeout,
                        .max_response_bytes = kMaxResponseBytes,
                        .follow_redirects = false});
}

// The cursor goes out under the same key that ParseUpdates reads it from, so a caller passes back
// the cursor of the previous page.
Result<UpdatesPage> Client::GetUpdates(const Context& ctx, const std::string& cursor) {
  OrderedJson body;
  body["get_updates_buf"] = cursor;
  body["base_info"] = BaseInfo("1.0.2");
  http::Response r = TRY(Post(ctx, "/ilink/bot/getupdates", EncodeJson(body)));
  // Checked before parsing, so that an HTML error page is reported by its HTTP status and not as
  // bad JSON.
  if (r.status != 200) return Error::Format("getupdates HTTP {}: {}", r.status_text, Excerpt(r.body));
  return ParseUpdates(r.body);
}

// Splits the text at kMaxMessageBytes and sends the pieces in order, stopping at the first
// failure. If the second of three fails, the error says "send chunk 2/3" and the first is already
// delivered, so repeating the whole call sends it twice.
Status Client::SendMessage(const Context& ctx, const std::string& to_user, const std::string& text) {
  if (logger::VerboseMode) logger::Info("Weixin outbound message to {} ({} bytes):\n{}", to_user, text.size(), text);
  std::vector<std::string> chunks = SplitPlainText(text, kMaxMessageBytes);
  for (size_t i = 0; i < chunks.size(); ++i) {
    Status sent = SendSingleMessage(ctx, to_user, chunks[i]);
    if (!sent.ok()) return sent.error().Wrapf("send chunk {}/{}", i + 1, chunks.size());
  }
  return Ok();
}

Status Client::SendSingleMessage(const Context& ctx, const std::string& to_user, const std::string& text) {
  OrderedJson item;
  // The same type number that ParseUpdates reads as text.
  item["type"] = 1;
  item["text_item"]["text"] = text;
  OrderedJson msg;
  msg["from_user_id"] = "";
  msg["to_user_id"] = to_user;
  // Taken from the clock in nanoseconds, so the chunks of one long text carry different ids.
  msg["client_id"] = fmt::format("tarnwick-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  msg["message_type"] = 2;
  msg["message_state"] = 2;
  msg["item_list"] = OrderedJson::array({item});
  // Empty when no token was stored for this user; the message is still sent.
  msg["context_token"] = UserToken(to_user);
  OrderedJson body;
  body["msg"] = std::move(msg);
  body["base_info"] = BaseInfo("1.0.3");

  Result<http::Response> r = Post(ctx, "/ilink/bot/sendmessage", EncodeJson(body));
  if (!r.ok()) {
    logger::Error("Weixin sendMessage error: {}", r.error());
    return r.error();
  }
  // Success takes three steps: status 200, an answer that is a JSON object, and zero in both ret
  // and errcode. A 200 alone does not mean the message was accepted.
  if (r->status != 200) return Error::Format("Weixin sendMessage HTTP {}: {}", r->status_text, Excerpt(r->body));
  Result<Json> doc = ParseJson(r->body);
  if (!doc.ok() || !doc->is_object()) {
    // Unknown whether the platform took it: never reported as sent.
    logger::Error("Weixin sendMessage JSON unmarshal error: {}, body={}",
                  doc.ok() ? Error("not an object") : doc.error(), Excerpt(r->body));
    return Error::Format("Weixin sendMessage: the answer cannot be decoded: {}", Excerpt(r->body));
  }
  int64_t ret = IntField(*doc, "ret"), errcode = IntField(*doc, "errcode");
  if (ret != 0 || errcode != 0) {
    std::string errmsg = StringField(*doc, "errmsg");
    logger::Error("Weixin sendMessage API error: ret={}, errcode={}, errmsg={}, body={}", ret, errcode, errmsg,
                  Excerpt(r->body));
    return Error::Format("Weixin sendMessage API error: ret={}, errcode={}, errmsg={}", ret, errcode, errmsg);
  }
  return Ok();
}

// Typing is a courtesy, so failures are not reported: they yield an empty ticket, with which
// SendTyping does nothing.
std::string Client::GetTypingTicket(const Context& ctx, const std::string& user) {
  OrderedJson body;
  body["ilink_user_id"] = user;
  body["base_info"] = BaseInfo("1.0.2");
  Result<http::Response> r = Post(ctx, "/ilink/bot/getconfig", EncodeJson(body));
  if (!r.ok()) return "";
  Result<Json> doc = ParseJson(r->body);
  return doc.ok() ? StringField(*doc, "typing_ticket") : "";
}

void Client::SendTyping(const Context& ctx, const std::string& user, const std::string& ticket, int status) {
  // Lets callers pass on the result of GetTypingTicket without checking it. The outcome of the
  // post is discarded as well.
  if (ticket.empty()) return;
  OrderedJson body;
  body["ilink_user_id"] = user;
  body["typing_ticket"] = ticket;
  body["status"] = status;
  body["base_info"] = BaseInfo("1.0.2");
  (void)Post(ctx, "/ilink/bot/sendtyping", EncodeJson(body));
}

// Prefers the hex aeskey over the media's Base64 key. Bad encoding is an error, whereas a missing
// key or one of another length gives no key, and DownloadImage then takes the bytes as
// unencrypted.
Result<std::optional<std::string>> ImageKey(const ImageItem& item) {
  std::string key;
  if (!item.aeskey.empty()) {
    key = TRY(HexDecode(item.aeskey).Wrapf("decode hex aeskey"));
  } else if (item.media && !item.media->aes_key.empty()) {
    key = TRY(Base64Decode(item.media->aes_key).Wrapf("decode base64 aes_key"));
    // The Base64 may hold the 16 key bytes themselves or their 32 hex digits; 32 decoded bytes
    // therefore mean one more decoding step, which ends at 16.
    if (key.size() == 32) key = TRY(HexDecode(key).Wrapf("decode hex-in-base64 aes_key"));
  }
  if (key.size() != kAesBlock) return std::optional<std::string>();
  return std::optional<std::string>(std::move(key));
}

Result<std::string> Client::DownloadImage(const Context& ctx, const ImageItem& item) {
  // A plain URL is returned as it is, without a request; the other successful path returns a data
  // URL holding the image itself.
  if (!item.url.empty() && !item.media) return item.url;
  if (!item.media || item.media->encrypt_query_param.empty()) return Error("image has no CDN media reference");
  std::optional<std::string> key = TRY(ImageKey(item));
  const std::string& base = config_.cdn_base_url.empty() ? config_.base_url : config_.cdn_base_url;
  // The media host never sees the bot token.
  Result<http::Response> r = http_.Do(ctx, {.method = "GET",
                                            .url = base + "/download?encrypted_query_param=" +
                                                   QueryEscape(item.media->encrypt_query_param),
                                            .headers = CommonHeaders("", false),
                                            .total_timeout = kCallTimeout,
                                            .max_response_bytes = kMaxImageBytes});
  if (!r.ok()) return r.error().Wrapf("CDN download");
  if (r->status != 200) return Error::Format("CDN download status: {}", r->status_text);
  std::string bytes = std::move(r->body);
  if (key) {
    bytes = TRY(DecryptAES128ECB(bytes, *key).Wrapf("AES decrypt"));
    // Padding alone is weak evidence: with a wrong key, a last byte of 1 is enough to pass, which
    // happens about once in 256 times. Unencrypted downloads skip this test.
    if (!LooksLikeImage(bytes)) return Error("AES decrypt: the result is not an image (wrong key?)");
  }
  return ImageDataUrl(bytes);
}

// Decrypts whole blocks and removes the PKCS7 padding itself. The length is handed to OpenSSL as
// an int, which the 32 MiB download limit stays far below.
Result<std::string> DecryptAES128ECB(std::string_view ciphertext, std::string_view key) {
  if (key.size() != kAesBlock) return Error::Format("key length {} is not {}", key.size(), kAesBlock);
  if (ciphertext.size() % kAesBlock != 0) {
    return Error::Format("ciphertext length {} is not a multiple of block size {}", ciphertext.size(), kAesBlock);
  }
  // Returns early because the padding check reads the last byte, which an empty text does not
  // have.
  if (ciphertext.empty()) return std::string();
  // The smart pointer frees the context on the error returns too.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!cipher) return Error("AES: out of memory");
  // One spare block, because OpenSSL may write up to a block more than the input length.
  std::string plain(ciphertext.size() + kAesBlock, '\0');
  int written = 0, last = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // Padding is checked below, with our own error text.
  if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1 ||
      EVP_DecryptUpdate(cipher.get(), out, &written, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), out + written, &last) != 1) {
    return Error("AES-128-ECB decryption failed");
  }
  plain.resize(static_cast<size_t>(written + last));
  // The last byte tells how many bytes to remove. A block of 5 text bytes and eleven bytes of
  // value 11 gives pad = 11; positions 5 to 15 are checked and 5 bytes remain. A block of sixteen
  // 16s leaves nothing.
  auto pad = static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > kAesBlock) return Error::Format("invalid PKCS7 padding byte: {}", pad);
  // Cannot wrap below zero: pad is at most 16 and the text has at least one whole block.
  for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != pad) return Error("invalid PKCS7 padding (wrong key?)");
  }
  plain.resize(plain.size() - pad);
  return plain;
}

// Encodes the decimal digits of a random 32-bit number, not its raw bytes: 123 becomes the text
// "123" and then "MTIz".
std::string RandomBase64UIN() {
  uint32_t n = 0;
  RandomBytes(&n, sizeof n);
  return Base64Encode(std::to_string(n));
}

}  // namespace tarnwick::platform::weixin
