/*
 * Turns a server's URL and its bearer challenge into the issuer, endpoints and scopes a sign-in
 * needs, keeping no state between calls. DiscoverAuthServer tries the resource metadata addresses
 * in order and hands the first issuer it finds to FetchAuthServer, which tries that issuer's
 * addresses and has ReadAuthServer check the document. An answer that is not a 2xx JSON object
 * moves the search to the next address and leaves its reason in `why`; a failed request or a
 * failed check ends it. Resources and issuers are compared through CanonicalResourceUrl, so letter
 * case in the host or a default port makes no difference.
 */
#include "mcp/oauth_discovery.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "http/server.h"

namespace tarnwick::mcp {

namespace {

struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // host[:port], lower case, default port left out
  std::string path;       // from the first "/" up to the fragment, query included
};

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  url = url.substr(0, url.find('#'));
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    p.path = std::string(url);
    return p;
  }
  p.scheme = ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?");
  p.authority = ToLower(rest.substr(0, end));
  p.path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // A loop rather than a single cut, so that splitting the result again changes nothing: "h:80:80"
  // under http ends as "h", not as "h:80". A port that is the default of the other scheme stays.
  while ((p.scheme == "http" && p.authority.ends_with(":80")) ||
         (p.scheme == "https" && p.authority.ends_with(":443"))) {
    p.authority.resize(p.authority.rfind(':'));
  }
  return p;
}

// Brackets stay on an IPv6 host: "[::1]:8080" gives "[::1]". They are handled first because the
// colons inside would mislead the search for the port. With no closing bracket, npos + 1 wraps to
// 0 and the result is "".
std::string HostOf(const std::string& authority) {
  if (authority.starts_with("[")) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.rfind(':') == std::string::npos ? authority.size() : authority.rfind(':'));
}

// The path for a well-known suffix: no query, no trailing slash, "" for the root.
std::string PathForWellKnown(const UrlParts& p) {
  // "/mcp/?x=1" becomes "/mcp", and "/" becomes "", so callers can append the result to a
  // well-known address without doubling a slash.
  std::string path = p.path.substr(0, p.path.find('?'));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Endpoints that receive codes, secrets and tokens: TLS, or this machine.
Status CheckEndpoint(const std::string& what, const std::string& url) {
  UrlParts p = SplitUrl(url);
  if (p.scheme == "https" && !p.authority.empty()) return Ok();
  if (p.scheme == "http" && http::IsLoopbackHost(HostOf(p.authority))) return Ok();
  return Error("the authorization server's " + what + " is not an https address: " + Excerpt(url, 200));
}

// A missing key, a value that is not an array and an empty array all give an empty list, and items
// that are not strings are skipped. Order is kept, which matters where the caller takes the first
// entry.
std::vector<std::string> StringList(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = FindField(obj, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A JSON object from url; none when the answer is not a 2xx object (the
// caller tries the next address), with the reason in `why`.
Result<std::optional<Json>> FetchJson(const Context& ctx, http::Client& client, const std::string& url,
                                      std::string* why) {
  http::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  // A redirect is not followed: its 3xx status falls under the non-2xx case below, and the caller
  // goes on to the next address.
  req.follow_redirects = false;
  req.connect_timeout = std::chrono::seconds(30);
  req.total_timeout = std::chrono::seconds(60);
  // The body comes from outside, so it is capped at 1 << 20 = 1048576 bytes.
  req.max_response_bytes = 1 << 20;
  // A request that fails outright is returned as an error, not as an empty optional, so the caller
  // stops instead of trying its other addresses.
  http::Response r = TRY(client.Do(ctx, req));
  if (r.status < 200 || r.status >= 300) {
    *why = url + ": HTTP " + std::to_string(r.status);
    return std::optional<Json>();
  }
  Result<Json> doc = ParseJson(r.body);
  if (!doc.ok() || !doc->is_object()) {
    *why = url + ": not a JSON object";
    return std::optional<Json>();
  }
  return std::optional<Json>(std::move(doc).value());
}

Result<AuthServer> ReadAuthServer(const Json& doc, const std::string& issuer) {
  AuthServer s;
  s.issuer = StringField(doc, "issuer");
  if (CanonicalResourceUrl(s.issuer) != CanonicalResourceUrl(issuer)) {
    return Error("the authorization server metadata names issuer \"" + Excerpt(s.issuer, 200) + "\", not " + issuer);
  }
  s.authorization_endpoint = StringField(doc, "authorization_endpoint");
  s.token_endpoint = StringField(doc, "token_endpoint");
  s.registration_endpoint = StringField(doc, "registration_endpoint");
  s.token_auth_methods = StringList(doc, "token_endpoint_auth_methods_supported");
  s.scopes_supported = StringList(doc, "scopes_supported");
  // Only the token endpoint is required. The other two may stay empty and are checked only when
  // present.
  if (s.token_endpoint.empty()) return Error("the authorization server metadata names no token_endpoint");
  TRY(CheckEndpoint("token endpoint", s.token_endpoint));
  if (!s.authorization_endpoint.empty()) TRY(CheckEndpoint("authorization endpoint", s.authorization_endpoint));
  if (!s.registration_endpoint.empty()) TRY(CheckEndpoint("registration endpoint", s.registration_endpoint));
  std::vector<std::string> methods = StringList(doc, "code_challenge_methods_supported");
  // A server that leaves the field out is accepted. One that has it must list S256, so an empty
  // list or a value that is not an array is refused.
  if (FindField(doc, "code_challenge_methods_supported") != nullptr &&
      std::find(methods.begin(), methods.end(), "S256") == methods.end()) {
    return Error("the authorization server does not offer PKCE with S256");
  }
  return s;
}

// The authorization server's metadata, from the addresses the protocol
// lists for an issuer with and without a path.
Result<AuthServer> FetchAuthServer(const Context& ctx, http::Client& client, const std::string& issuer) {
  TRY(CheckEndpoint("issuer", issuer));
  UrlParts p = SplitUrl(issuer);
  std::string origin = p.scheme + "://" + p.authority;
  std::string path = PathForWellKnown(p);
  std::vector<std::string> candidates;
  if (path.empty()) {
    candidates = {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
  } else {
    candidates = {origin + "/.well-known/oauth-authorization-server" + path,
                  origin + "/.well-known/openid-configuration" + path,
                  origin + path + "/.well-known/openid-configuration"};
  }
  std::string why;
  for (const std::string& url : candidates) {
    std::optional<Json> doc = TRY(FetchJson(ctx, client, url, &why));
    // The first JSON object decides. If ReadAuthServer refuses it, the remaining addresses are not
    // tried.
    if (doc) return ReadAuthServer(*doc, issuer);
  }
  // DiscoverAuthServer tests for kNotFound before it falls back to default endpoints, so this code
  // must stay distinct from that of a refused document. `why` holds only the last address's
  // reason.
  return Error("no authorization server metadata for " + issuer + " (" + why + ")", ErrorCode::kNotFound);
}

}  // namespace

// In `Bearer scope="a b", error=x` the first pass reads scope as "a b" and leaves `, error=x`; the
// next drops the comma and reads error as "x". Another scheme returns with bearer false and the
// fields empty. Unknown names are dropped, and a repeated name keeps its last value.
BearerChallenge ParseBearerChallenge(std::string_view header) {
  BearerChallenge c;
  std::string_view rest = TrimSpace(header);
  if (rest.size() < 6 || ToLower(rest.substr(0, 6)) != "bearer") return c;
  c.bearer = true;
  rest = rest.substr(6);
  // auth-params: name=token or name="quoted \" string", separated by commas.
  while (!rest.empty()) {
    rest = TrimSpace(rest);
    while (!rest.empty() && rest.front() == ',') rest = TrimSpace(rest.substr(1));
    // Each pass consumes at least this "=", so the loop ends on any input; text with no "=" left
    // is ignored.
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = ToLower(TrimSpace(rest.substr(0, eq)));
    rest = TrimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      // Without a closing quote the value runs to the end of the header, where i equals the size;
      // the min below then keeps substr from throwing.
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      rest = rest.substr(std::min(i + 1, rest.size()));
    } else {
      size_t end = rest.find(',');
      value = std::string(TrimSpace(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (name == "resource_metadata") c.resource_metadata = value;
    if (name == "scope") c.scope = value;
    if (name == "error") c.error = value;
  }
  return c;
}

std::string CanonicalResourceUrl(std::string_view url) {
  UrlParts p = SplitUrl(url);
  if (p.scheme.empty()) return std::string(url);
  if (p.path.empty() || p.path.front() == '?') p.path = "/" + p.path;
  return p.scheme + "://" + p.authority + p.path;
}

Result<AuthTarget> DiscoverAuthServer(const Context& ctx, http::Client& client, const std::string& server_url,
                                      const BearerChallenge& challenge) {
  UrlParts server = SplitUrl(server_url);
  std::string origin = server.scheme + "://" + server.authority;
  std::vector<std::string> candidates;
  if (!challenge.resource_metadata.empty()) {
    candidates.push_back(challenge.resource_metadata);
  } else {
    std::string path = PathForWellKnown(server);
    if (!path.empty()) candidates.push_back(origin + "/.well-known/oauth-protected-resource" + path);
    candidates.push_back(origin + "/.well-known/oauth-protected-resource");
  }
  std::string why;
  for (const std::string& url : candidates) {
    std::optional<Json> doc = TRY(FetchJson(ctx, client, url, &why));
    if (!doc) continue;
    AuthTarget target;
    target.resource = StringField(*doc, "resource");
    // A document for another resource must not steer where we sign in.
    if (CanonicalResourceUrl(target.resource) != CanonicalResourceUrl(server_url)) {
      return Error("the protected resource metadata at " + url + " is for \"" + Excerpt(target.resource, 200) +
                   "\", not " + server_url + "; not signing in");
    }
    target.resource_scopes = StringList(*doc, "scopes_supported");
    std::vector<std::string> issuers = StringList(*doc, "authorization_servers");
    if (issuers.empty()) return Error("the protected resource metadata at " + url + " names no authorization server");
    // Only the first issuer is tried. Its failure, kNotFound included, goes to the caller and does
    // not reach the fallback below.
    target.server = TRY(FetchAuthServer(ctx, client, issuers.front()));
    return target;
  }
  // A server that named its metadata address is not one of the older revision, so failing to read
  // it is an error.
  if (!challenge.resource_metadata.empty()) {
    return Error("no protected resource metadata (" + why + ")");
  }
  // The older revision: the server's origin is its authorization server.
  AuthTarget target;
  Result<AuthServer> server_metadata = FetchAuthServer(ctx, client, origin);
  if (server_metadata.ok()) {
    target.server = std::move(server_metadata).value();
    return target;
  }
  // Only missing metadata allows the default endpoints. Metadata that was found but refused, say
  // for lacking S256, must not be bypassed by guessing addresses.
  if (server_metadata.error().code() != ErrorCode::kNotFound) return std::move(server_metadata).error();
  TRY(CheckEndpoint("address", origin));
  target.server.issuer = origin;
  target.server.authorization_endpoint = origin + "/authorize";
  target.server.token_endpoint = origin + "/token";
  target.server.registration_endpoint = origin + "/register";
  return target;
}

}  // namespace tarnwick::mcp
