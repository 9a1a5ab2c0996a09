/*
 * Turns contacts to and from JSON, decides whether an incoming request may go on, and calls a
 * contact directory over HTTP. Data from a directory passes through ContactFromJson before it is
 * returned, so a listed contact has a checked name, host and port. DirectoryClient's constructor
 * settles which hosts may receive the token, and PostJson looks the target's host up in that list
 * for each POST. Register and Unregister go through PostJson, while ListContacts builds its own
 * GET because it needs the response body.
 */
#include "contact/contact.h"

#include <algorithm>
#include <chrono>

#include "base/digest.h"
#include "base/strings.h"
#include "tools/listen.h"

namespace tarnwick::contact {

namespace {

// Used as both the connect and the total limit, so a slow peer holds a call for ten seconds in
// all, not ten per phase.
constexpr auto kTimeout = std::chrono::seconds(10);

bool HasControl(std::string_view s) {
  // The bytes must be unsigned: as a signed char, each UTF-8 byte from 0x80 up would be negative,
  // fall below 0x20 and get non-ASCII names refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string Contact::Address() const { return tools::ListenAddr(host, port); }

OrderedJson ToJson(const Contact& c) {
  OrderedJson j;
  j["name"] = c.name;
  if (!c.description.empty()) j["description"] = c.description;
  j["host"] = c.host;
  j["port"] = c.port;
  return j;
}

// Brackets, "/", "@", "?", "#" and "%" all fail, so an IPv6 host has to come bare, as in "::1".
bool IsValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<Contact> ContactFromJson(const Json& value) {
  if (!value.is_object()) return Error("a contact must be a JSON object");
  Contact c{StringField(value, "name"), StringField(value, "description"), StringField(value, "host"),
            static_cast<int>(IntField(value, "port", 0))};
  const Json* port = FindField(value, "port");
  // The range is checked on the 64-bit number, not on the int stored above: 4294967297 would
  // narrow to 1 and look like a valid port.
  int64_t number = port ? JsonInt(*port).value_or(0) : 0;  // 0: absent or not an integer
  if (c.name.empty() || HasControl(c.name)) return Error("contact: invalid name");
  if (!IsValidHost(c.host)) return Error("contact " + c.name + ": invalid host");
  if (number < 1 || number > 65535) return Error("contact " + c.name + ": invalid port");
  c.port = static_cast<int>(number);
  return c;
}

std::optional<Refusal> CheckRequest(const http::ServerRequest& req, const std::string& token) {
  // Agents and directories are not spoken to by web pages.
  if (!req.Header("Origin").empty()) return Refusal{403, "browser requests are not accepted"};
  if (!token.empty() && !SameSecret(req.Header(kTokenHeader), token)) {
    return Refusal{401, "missing or wrong contact token"};
  }
  if (req.method == "POST") {
    std::string type = ToLower(TrimSpace(req.Header("Content-Type")));
    // The semicolon lets parameters through, as in "application/json; charset=utf-8", while
    // "application/jsonp" is still refused.
    if (type != "application/json" && !type.starts_with("application/json;")) {
      return Refusal{415, "Content-Type must be application/json"};
    }
  }
  return std::nullopt;
}

std::string UrlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : ToLower(rest.substr(1, close - 1));
  }
  return ToLower(rest.substr(0, rest.find(':')));
}

DirectoryClient::DirectoryClient(std::string base_url, std::string token, std::vector<std::string> token_hosts)
    : token_(std::move(token)) {
  url_ = std::string(TrimSpace(base_url));
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
  // Taken from the trimmed URL, and "" when that has no scheme.
  token_hosts_.push_back(UrlHost(url_));
  for (const std::string& host : token_hosts) {
    std::string h = ToLower(TrimSpace(host));
    // UrlHost returns IPv6 hosts without brackets, so "[::1]" must be stored as "::1" to match.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty()) token_hosts_.push_back(std::move(h));
  }
}

Result<int> DirectoryClient::PostJson(const Context& ctx, const std::string& url, const std::string& body) {
  http::Request req{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body};
  std::string host = UrlHost(url);
  // The empty check keeps a URL without a host from matching an empty entry left by a directory
  // URL without a scheme.
  bool trusted = !host.empty() && std::find(token_hosts_.begin(), token_hosts_.end(), host) != token_hosts_.end();
  if (!token_.empty() && trusted) req.headers.emplace_back(kTokenHeader, token_);
  req.connect_timeout = req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);
  req.max_response_bytes = 64 << 10;
  // A followed redirect could carry the token to a host that was not looked up here.
  req.follow_redirects = false;
  http::Response r = TRY(http_.Do(ctx, req));
  return r.status;
}

Result<std::vector<Contact>> DirectoryClient::ListContacts(const Context& ctx) {
  http::Request req{.method = "GET", .url = url_ + "/listContacts"};
  // No host lookup is needed, since this request goes to the directory itself.
  if (!token_.empty()) req.headers.emplace_back(kTokenHeader, token_);
  req.connect_timeout = req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);
  req.max_response_bytes = 8 << 20;
  req.follow_redirects = false;
  Result<http::Response> r = http_.Do(ctx, req);
  if (!r.ok()) return r.error().Wrapf("failed to contact directory {}", url_);
  if (r->status != 200) return Error::Format("directory returned status {}", r->status);
  Result<Json> doc = ParseJson(r->body);
  if (!doc.ok()) return doc.error().Wrap("failed to decode directory response");
  const Json* list = FindField(*doc, "contacts");
  if (list == nullptr || !list->is_array()) {
    // An object whose "contacts" is absent or null counts as an empty directory; another type
    // there is an error.
    if (doc->is_object() && (list == nullptr || list->is_null())) return std::vector<Contact>{};
    return Error("failed to decode directory response: \"contacts\" is not a list");
  }
  std::vector<Contact> contacts;
  for (const Json& item : *list) {
    // An entry we could not post to safely is left out.
    if (Result<Contact> c = ContactFromJson(item); c.ok()) contacts.push_back(std::move(*c));
  }
  return contacts;
}

Status DirectoryClient::Register(const Context& ctx, const Contact& self) {
  Result<int> status = PostJson(ctx, url_ + "/register", EncodeJson(ToJson(self)));
  if (!status.ok()) return status.error().Wrapf("failed to register with directory {}", url_);
  // A refusal by the directory arrives as a status, not as a failed call, so both are tested.
  if (*status != 200) return Error::Format("directory register returned status {}", *status);
  return Ok();
}

Status DirectoryClient::Unregister(const Context& ctx, const std::string& name) {
  OrderedJson body;
  body["name"] = name;
  Result<int> status = PostJson(ctx, url_ + "/unregister", EncodeJson(body));
  if (!status.ok()) return status.error().Wrapf("failed to unregister with directory {}", url_);
  if (*status != 200) return Error::Format("directory unregister returned status {}", *status);
  return Ok();
}

}  // namespace tarnwick::contact
