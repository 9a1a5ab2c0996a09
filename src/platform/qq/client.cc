/*
 * Fetches and caches the app token, looks up the gateway, sends chat messages and downloads
 * images, with each network call going through http::Client. Callers first get a token from
 * GetAccessToken and pass it to the gateway and send calls, which do not fetch one themselves.
 * Both public send methods end in one private Send, which splits the text and posts the pieces one
 * after another. Threads share the cached token with its expiry, guarded by token_mu_, and the
 * atomic sequence counter; the configuration and the optional proxy client are set in the
 * constructor and not changed by any method here.
 */
#include "platform/qq/client.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/encoding.h"
#include "base/json.h"
#include "base/mime.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace tarnwick::platform::qq {

namespace {

using namespace std::chrono_literals;

constexpr auto kCallTimeout = 60s;
// 4 << 20 is 4,194,304 bytes (4 MiB), the cap for API answers; images get 32 MiB below.
constexpr size_t kMaxResponseBytes = 4 << 20;
constexpr size_t kMaxImageBytes = 32 << 20;
// A token is fetched again this long before it expires.
constexpr auto kTokenRefreshMargin = 300s;

// An explicit setting wins, then the environment, then the built-in default. A variable that is
// set but empty counts as unset, so it cannot blank out a host.
std::string FromEnv(const std::string& value, const char* name, const char* fallback) {
  if (!value.empty()) return value;
  const char* env = std::getenv(name);
  return env != nullptr && *env != '\0' ? env : fallback;
}

// The proxy's scheme in lower case, or an error saying why it cannot serve.
Status CheckProxyURL(std::string_view url) {
  size_t sep = url.find("://");
  // sep == 0 catches "://host", where the separator is there but no scheme stands before it.
  if (sep == std::string_view::npos || sep == 0) return Error("parse proxy url: missing scheme");
  std::string scheme = ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Error::Format("unsupported proxy scheme \"{}\"", scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.back() == '@') return Error("parse proxy url: missing host");
  return Ok();
}

// expires_in: a JSON number (its fraction dropped) or a string holding a
// decimal integer.
Result<int64_t> ExpiresIn(const Json& doc) {
  const Json* v = FindField(doc, "expires_in");
  if (v != nullptr && v->is_number()) {
    if (std::optional<int64_t> n = JsonInt(*v); n) return *n;
    return Error("parse expires_in: out of range");
  }
  if (v != nullptr && v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    // At most 18 digits pass, while the largest int64_t has 19, so std::stoll below can neither
    // overflow nor throw. A lone "-" leaves no digits and is refused too.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return Error::Format("parse expires_in: parse expires_in string '{}': not a decimal integer", text);
    }
    // Parses text rather than digits, so a leading minus is kept; GetAccessToken later clamps a
    // negative lifetime to zero.
    return std::stoll(text);
  }
  return Error::Format("parse expires_in: unexpected type for expires_in: {}", v == nullptr ? "null" : v->type_name());
}

}  // namespace

Config WithDefaultHosts(Config config) {
  config.base_url = FromEnv(config.base_url, "QQ_BASE_URL", kDefaultBaseURL);
  config.token_url = FromEnv(config.token_url, "QQ_TOKEN_URL", kDefaultTokenURL);
  while (config.base_url.size() > 1 && config.base_url.back() == '/') config.base_url.pop_back();
  return config;
}

std::string RedactedProxyURL(std::string_view url) {
  size_t sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t end = url.find('/', start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last "@" separates credentials from host, so a password that itself contains "@" is hidden
  // in full.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

Client::Client(Config config) : config_(std::move(config)) {
  // The counter starts at a point of the clock so that a restart does not
  // reuse the sequence numbers of the replies just sent.
  seq_ = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() %
                               65535);
  // Each early return leaves media_ null, which DownloadImage takes as the sign to use http_.
  if (config_.media_proxy_url.empty()) return;
  Status usable = CheckProxyURL(config_.media_proxy_url);
  if (!usable.ok()) {
    logger::Warning("QQ media proxy disabled, invalid proxy \"{}\": {}", RedactedProxyURL(config_.media_proxy_url),
                    usable.error());
    return;
  }
  media_ = std::make_unique<http::Client>(http::ClientOptions{.proxy = config_.media_proxy_url});
}

std::string Client::UserAgent() const { return fmt::format("TarnwickQQBot/1.0 (AppID/{})", config_.app_id); }

std::string Client::Authorization(const std::string& token) { return "QQBot " + token; }

Result<std::string> Client::GetAccessToken(const Context& ctx) {
  {
    // The shared lock lets many callers read the cached token at once. It is released before the
    // request below, so a slow endpoint does not hold up other threads; two callers that both find
    // the token stale may both fetch, and the later store stays.
    std::shared_lock lock(token_mu_);
    if (!token_.empty() && std::chrono::steady_clock::now() < token_expires_ - kTokenRefreshMargin) return token_;
  }
  Json body = {{"appId", config_.app_id}, {"clientSecret", config_.app_secret}};
  // The secret goes to the configured token endpoint and nowhere else.
  http::Request req{.method = "POST",
                    .url = config_.token_url,
                    .headers = {{"User-Agent", UserAgent()}, {"Content-Type", "application/json"}},
                    .body = EncodeJson(body),
                    .total_timeout = kCallTimeout,
                    .max_response_bytes = kMaxResponseBytes,
                    .follow_redirects = false};
  // The HTTP status is not consulted: the body decides, and one without an access_token is
  // reported below with an excerpt.
  http::Response r = TRY(http_.Do(ctx, req));
  Result<Json> doc = ParseJson(r.body);
  if (!doc.ok()) return Error::Format("parse token response: {} {}", doc.error(), Excerpt(r.body));
  if (!doc->is_object()) return Error::Format("parse token response: not an object {}", Excerpt(r.body));
  std::string token = StringField(*doc, "access_token");
  if (token.empty()) return Error::Format("empty access token in response: {}", Excerpt(r.body));
  // A lifetime above 60 seconds is shortened by 60. With 7200 the stored lifetime is 7140 seconds,
  // and the refresh margin of 300 then serves the cached token for 6840. A lifetime of 300 or less
  // is never served from the cache, so the next call fetches again.
  int64_t expires_in = TRY(ExpiresIn(*doc));
  // Clamped so that no answer can overflow the clock.
  int64_t lifetime = std::clamp<int64_t>(expires_in > 60 ? expires_in - 60 : expires_in, 0, int64_t{1} << 32);
  {
    // Token and expiry change under one exclusive lock, so a reader cannot pair the new token with
    // the old expiry.
    std::unique_lock lock(token_mu_);
    token_ = token;
    token_expires_ = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  }
  logger::Debug("QQ obtained access token, expires in {} seconds", lifetime);
  return token;
}

Result<std::string> Client::GetGatewayURL(const Context& ctx, const std::string& token) {
  http::Request req{.url = config_.base_url + "/gateway",
                    .headers = {{"User-Agent", UserAgent()}, {"Authorization", Authorization(token)}},
                    .total_timeout = kCallTimeout,
                    .max_response_bytes = kMaxResponseBytes,
                    .follow_redirects = false};
  http::Response r = TRY(http_.Do(ctx, req));
  Result<Json> doc = ParseJson(r.body);
  if (!doc.ok()) return Error::Format("parse gateway response: {}", doc.error());
  // An answer that is not an object is treated like one without a url, so both end in the same
  // error.
  std::string url = doc->is_object() ? StringField(*doc, "url") : "";
  if (url.empty()) return Error::Format("empty gateway URL in response: {}", Excerpt(r.body));
  return url;
}

// fetch_add returns the old value, so concurrent senders get different counter values. The result
// lies in 1 to 65535 and is never zero: 65534 gives 65535, and 65535 starts again at 1.
int Client::MsgSeq() { return static_cast<int>(seq_.fetch_add(1) % 65535) + 1; }

Status Client::SendC2CMessage(const Context& ctx, const std::string& token, const std::string& open_id,
                              const std::string& content, const std::string& msg_id) {
  return Send(ctx, token, false, open_id, content, msg_id);
}

Status Client::SendGroupMessage(const Context& ctx, const std::string& token, const std::string& group_open_id,
                                const std::string& content, const std::string& msg_id) {
  return Send(ctx, token, true, group_open_id, content, msg_id);
}

Status Client::Send(const Context& ctx, const std::string& token, bool group, const std::string& target,
                    const std::string& content, const std::string& msg_id) {
  const char* kind = group ? "group" : "c2c";
  if (logger::VerboseMode) {
    logger::Info("QQ outbound {} message to: {} ({} bytes):\n{}", kind, target, content.size(), content);
  }
  // Emoticon tags only render in plain text.
  bool markdown = !group && content.find("<faceType=") == std::string::npos;
  // The target is escaped so that its characters cannot alter the path around it.
  std::string url = fmt::format("{}/v2/{}/{}/messages", config_.base_url, group ? "groups" : "users", PathEscape(target));
  // The Markdown choice above looks at the whole text, so one emoticon tag makes all chunks plain
  // and a message does not change type halfway.
  std::vector<std::string> chunks = SplitPlainText(content, kMaxMessageBytes);
  for (size_t i = 0; i < chunks.size(); ++i) {
    OrderedJson body;
    // Chunks of one reply share a msg_id, so each takes a fresh number to stay distinct.
    body["msg_seq"] = MsgSeq();
    if (markdown) {
      body["markdown"]["content"] = chunks[i];
      body["msg_type"] = 2;
    } else {
      body["content"] = chunks[i];
      body["msg_type"] = 0;
    }
    if (!msg_id.empty()) body["msg_id"] = msg_id;
    http::Request req{.method = "POST",
                      .url = url,
                      .headers = {{"User-Agent", UserAgent()},
                                  {"Authorization", Authorization(token)},
                                  {"Content-Type", "application/json"}},
                      .body = EncodeJson(body),
                      .total_timeout = kCallTimeout,
                      .max_response_bytes = kMaxResponseBytes,
                      .follow_redirects = false};
    // There is no retry, and chunks already accepted stay sent when a later one fails.
    Result<http::Response> r = http_.Do(ctx, req);
    Status sent = Ok();
    if (!r.ok()) {
      sent = r.error();
    } else if (r->status != 200) {
      sent = Error::Format("send {} message HTTP {}: {}", group ? "group" : "C2C", r->status, Excerpt(r->body));
    }
    // The position counts from one: failing at i = 1 of three chunks reads "send chunk 2/3". A
    // single-chunk message returns the bare error.
    if (!sent.ok() && chunks.size() > 1) return sent.error().Wrapf("send chunk {}/{}", i + 1, chunks.size());
    if (!sent.ok()) return sent;
  }
  return Ok();
}

// The request carries no Authorization header: the URL comes from the caller, and the bot's token
// is meant for the API host.
Result<std::string> Client::DownloadImage(const Context& ctx, const std::string& url) {
  http::Client& client = media_ ? *media_ : http_;
  http::Request req{.url = url,
                    .headers = {{"User-Agent", UserAgent()}},
                    .total_timeout = kCallTimeout,
                    .max_response_bytes = kMaxImageBytes};
  Result<http::Response> r = client.Do(ctx, req);
  if (!r.ok()) return r.error().Wrap("download image");
  if (r->status != 200) return Error::Format("download image HTTP {}", r->status);
  return ImageDataUrl(r->body);
}

}  // namespace tarnwick::platform::qq
