/*
 * Obtains, renews and keeps the bearer token that requests to one MCP server carry. Before a
 * request, Authorization loads the kept sign-in once and refreshes a token near its end; after a
 * 401 or 403, Challenge takes the cheapest step that may help: a token another request fetched, a
 * refresh, or a new grant. A new grant first discovers the authorization server, then settles the
 * client identity in EnsureClient, and both the browser and the client-credentials path end in
 * RequestToken, which stores and saves the answer. All of this works on one Stored record under a
 * single mutex, so concurrent requests wait for a running sign-in and then share its token.
 */
#include "mcp/oauth.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "http/client.h"
#include "logger/logger.h"
#include "mcp/oauth_discovery.h"
#include "mcp/oauth_jwt.h"
#include "mcp/oauth_redirect.h"

namespace tarnwick::mcp {

namespace {

// Refresh this long before the token's end (at most half its life), so that
// a request in flight does not meet the expiry.
constexpr int64_t kRefreshMarginSeconds = 60;

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// What is kept per server. The server's URL is in it so that a file never
// gives one server's token to another.
struct Stored {
  std::string server;
  // The client registration and the tokens belong to this authorization server; when discovery
  // names another one, Challenge drops the whole record.
  std::string issuer;
  std::string token_endpoint;
  // Sent as "resource" with the authorization and token requests whenever it is not empty.
  std::string resource;
  std::string client_id;
  std::string client_secret;
  std::string auth_method;   // how the client authenticates at the token endpoint
  // Compared with the listener's address before each browser sign-in, since a registration is
  // reused only for the same address.
  std::string redirect_uri;  // the one the client registered
  std::string access_token;
  std::string refresh_token;
  int64_t expires_at = 0;  // seconds since the epoch; 0: not said
  int64_t lifetime = 0;    // the token's expires_in
  // The scope the server last stated; a later demand for more is merged with it.
  std::string scope;

  bool ExpiresSoon() const {
    // With no stated end the token counts as good until the server answers 401.
    if (access_token.empty() || expires_at == 0) return false;
    // A token of 3600 s ending at 10000 is renewed from 9940 on. One of 40 s is renewed 20 s
    // before its end, where the full margin would make it due the moment it arrives.
    return NowSeconds() >= expires_at - std::min(kRefreshMarginSeconds, lifetime / 2);
  }

  Json ToJson() const {
    return Json{{"server", server},
                {"issuer", issuer},
                {"token_endpoint", token_endpoint},
                {"resource", resource},
                {"client_id", client_id},
                {"client_secret", client_secret},
                {"auth_method", auth_method},
                {"redirect_uri", redirect_uri},
                {"access_token", access_token},
                {"refresh_token", refresh_token},
                {"expires_at", expires_at},
                {"lifetime", lifetime},
                {"scope", scope}};
  }
  // Read field by field with defaults, so a file that lacks some of them still loads.
  static Stored FromJson(const Json& j) {
    Stored s;
    s.server = StringField(j, "server");
    s.issuer = StringField(j, "issuer");
    s.token_endpoint = StringField(j, "token_endpoint");
    s.resource = StringField(j, "resource");
    s.client_id = StringField(j, "client_id");
    s.client_secret = StringField(j, "client_secret");
    s.auth_method = StringField(j, "auth_method");
    s.redirect_uri = StringField(j, "redirect_uri");
    s.access_token = StringField(j, "access_token");
    s.refresh_token = StringField(j, "refresh_token");
    s.expires_at = IntField(j, "expires_at");
    s.lifetime = IntField(j, "lifetime");
    s.scope = StringField(j, "scope");
    return s;
  }
};

// Serves both the form bodies and the query of the sign-in address. Order and repeated names are
// kept.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The union of two space-separated scope lists, in order of first mention.
std::string MergeScopes(const std::string& a, const std::string& b) {
  // "read write" and "write admin" give "read write admin".
  std::vector<std::string> out;
  for (const std::string& s : Fields(a + " " + b)) {
    if (!Contains(out, s)) out.push_back(s);
  }
  return Join(out, " ");
}

// "error: description" of an OAuth error answer, without anything else the
// body may hold.
std::string OAuthFailure(const http::Response& r) {
  // A body that is not JSON, such as a proxy's error page, leaves just "HTTP 502". A full answer
  // reads like "HTTP 400: invalid_grant (code expired)".
  Result<Json> body = ParseJson(r.body);
  std::string error = body.ok() ? StringField(*body, "error") : "";
  std::string description = body.ok() ? StringField(*body, "error_description") : "";
  std::string out = "HTTP " + std::to_string(r.status);
  if (!error.empty()) out += ": " + Excerpt(error, 100);
  if (!description.empty()) out += " (" + Excerpt(description, 300) + ")";
  return out;
}

// The PKCE pair: a verifier of 64 unreserved characters and its S256 challenge.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce NewPkce() {
  // 48 bytes are 384 bits, which at 6 bits a character make exactly 64 characters with no padding.
  std::string raw(48, '\0');
  RandomBytes(raw.data(), raw.size());
  Pkce p;
  p.verifier = Base64UrlEncode(raw);
  // The hash covers the verifier's text, not the raw bytes, because that text is what the token
  // endpoint receives and hashes. The hex is decoded first so that the 32 bytes of the digest are
  // encoded, not their hex form.
  p.challenge = Base64UrlEncode(HexDecode(Sha256Hex(p.verifier)).value());
  return p;
}

// A sign-in that failed is not tried again by reconnecting: that would
// send the person to the browser once more, or wait out the time limit again.
Error Refused(const std::string& server_name, const Error& why) {
  return Error("MCP sign-in to " + server_name + ": " + why.ToString(), ErrorCode::kRejected);
}

}  // namespace

struct OAuth::State {
  std::string server_url;
  OAuthOptions options;
  http::Client client;
  // Waiting for a person in the browser can hold this for the whole sign-in time limit, and other
  // requests to the same server wait with it.
  std::mutex mu;  // everything below; held across a refresh or a sign-in
  bool loaded = false;
  Stored stored;
  // EnsureClient and SignIn read this without a test, so Challenge must have filled it before they
  // run.
  std::optional<AuthTarget> target;  // discovery, done once per run
  bool defer_sign_ins = false;
  std::optional<std::string> deferred_scope;  // a sign-in a challenge asked for, not yet run

  void Load() {
    if (loaded) return;
    // Set before reading, so a missing or broken file is tried once and later loads do not
    // overwrite newer tokens in memory.
    loaded = true;
    if (!options.token_file.empty()) {
      if (Result<Json> doc = ReadJsonFile(options.token_file); doc.ok()) {
        Stored s = Stored::FromJson(*doc);
        // Canonical forms are compared, so two spellings of one address that canonicalize alike
        // still match.
        if (CanonicalResourceUrl(s.server) == CanonicalResourceUrl(server_url)) {
          stored = std::move(s);
        } else {
          logger::Warning("MCP server {}: the kept sign-in is for another address; signing in anew",
                          options.server_name);
        }
      }
    }
    // A configured client's secret lives in the configuration only.
    if (!options.client_id.empty()) {
      stored.client_id = options.client_id;
      stored.client_secret = options.client_secret;
    }
  }

  void Save() {
    stored.server = server_url;
    if (options.token_file.empty()) return;
    // The secret is blanked in a copy, as the one in memory is still needed for the next token
    // request.
    Stored kept = stored;
    if (!options.client_id.empty()) kept.client_secret.clear();
    std::string dir = std::filesystem::path(options.token_file).parent_path().string();
    // The directory and the file are for the owner alone, since the file holds tokens. A bare file
    // name has no directory to make.
    Status made = dir.empty() ? Ok() : MakeDirs(dir, 0700);
    if (made.ok()) made = WriteJsonFile(options.token_file, kept.ToJson(), 0600);
    // Not an error for the caller: the token in memory works until the program ends.
    if (!made.ok()) logger::Warning("MCP server {}: the sign-in is not kept: {}", options.server_name, made.error());
  }

  std::string Header() const { return stored.access_token.empty() ? "" : "Bearer " + stored.access_token; }

  // A token request with the client's authentication; the answer is kept.
  Status RequestToken(const Context& ctx, std::vector<std::pair<std::string, std::string>> fields) {
    http::Request req;
    req.method = "POST";
    req.url = stored.token_endpoint;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    // The body and headers carry credentials, so they go to the named endpoint and no further.
    req.follow_redirects = false;
    req.connect_timeout = std::chrono::seconds(30);
    req.total_timeout = std::chrono::seconds(60);
    req.max_response_bytes = 1 << 20;
    if (!stored.resource.empty()) fields.emplace_back("resource", stored.resource);
    if (stored.auth_method == "client_secret_basic") {
      // Both parts are escaped before they are joined, so a colon inside the id becomes %3A and
      // cannot be taken for the separator.
      req.headers.emplace_back("Authorization", "Basic " + Base64Encode(QueryEscape(stored.client_id) + ":" +
                                                                        QueryEscape(stored.client_secret)));
    } else if (stored.auth_method == "private_key_jwt") {
      // When the assertion cannot be made, the function returns before anything is sent.
      std::string assertion = TRY(ClientAssertion(options.private_key_file, stored.client_id, stored.issuer));
      fields.emplace_back("client_id", stored.client_id);
      fields.emplace_back("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
      fields.emplace_back("client_assertion", std::move(assertion));
    } else {
      // With "none" the client only names itself; "client_secret_post" adds the secret to the
      // form.
      fields.emplace_back("client_id", stored.client_id);
      if (stored.auth_method == "client_secret_post") fields.emplace_back("client_secret", stored.client_secret);
    }
    req.body = FormEncode(fields);
    http::Response r = TRY(client.Do(ctx, req));
    if (r.status != 200) return Error("the token request was refused: " + OAuthFailure(r));
    Result<Json> body = ParseJson(r.body);
    if (!body.ok() || !body->is_object()) return Error("the token endpoint's answer is not a JSON object");
    std::string access = StringField(*body, "access_token");
    std::string type = ToLower(StringField(*body, "token_type", "bearer"));
    if (access.empty()) return Error("the token endpoint's answer holds no access_token");
    if (type != "bearer") return Error("the token endpoint gave a token of type \"" + Excerpt(type, 40) + "\"");
    // First write to the record: each check above returns with the old tokens untouched.
    stored.access_token = std::move(access);
    // A refresh answer without a new refresh token keeps the old one.
    if (std::string refresh = StringField(*body, "refresh_token"); !refresh.empty()) stored.refresh_token = refresh;
    int64_t expires_in = IntField(*body, "expires_in");
    // An expires_in of 3600 received at 1000 gives 4600. Zero, a negative number or a missing
    // field gives 0, which turns early renewal off.
    stored.expires_at = expires_in > 0 ? NowSeconds() + expires_in : 0;
    stored.lifetime = std::max<int64_t>(expires_in, 0);
    if (std::string scope = StringField(*body, "scope"); !scope.empty()) stored.scope = scope;
    Save();
    return Ok();
  }

  Status Refresh(const Context& ctx) {
    // Returns before the clearing below, so an access token that came without a refresh token
    // stays in use.
    if (stored.refresh_token.empty() || stored.token_endpoint.empty()) return Error("no refresh token");
    Status refreshed = RequestToken(ctx, {{"grant_type", "refresh_token"}, {"refresh_token", stored.refresh_token}});
    if (!refreshed.ok()) {
      // The grant is gone; the next challenge signs in again.
      stored.access_token.clear();
      // Both tokens go, so Header is empty, the next request is sent without one, and the
      // resulting 401 leads to a new grant instead of another refresh.
      stored.refresh_token.clear();
      Save();
    }
    return refreshed;
  }

  // The client identity at this authorization server: configured, kept from
  // an earlier registration, or registered now for redirect_uri.
  Status EnsureClient(const Context& ctx, const std::string& redirect_uri) {
    const AuthServer& server = target->server;
    // A configured identity wins over a kept registration and never registers. A private key takes
    // precedence over a secret; with neither, the client is public and sends its id alone.
    if (!options.client_id.empty()) {
      stored.client_id = options.client_id;
      stored.client_secret = options.client_secret;
      if (!options.private_key_file.empty()) {
        stored.auth_method = "private_key_jwt";
      } else if (options.client_secret.empty()) {
        stored.auth_method = "none";
      } else if (server.token_auth_methods.empty() || Contains(server.token_auth_methods, "client_secret_basic")) {
        stored.auth_method = "client_secret_basic";  // the default of the metadata standard
      } else {
        stored.auth_method = "client_secret_post";
      }
      return Ok();
    }
    // A registration is good only at the server that issued it and for the redirect address it
    // named, so a listener on a different port needs a new one.
    bool kept = !stored.client_id.empty() &&
                CanonicalResourceUrl(stored.issuer) == CanonicalResourceUrl(server.issuer) &&
                (redirect_uri.empty() || stored.redirect_uri == redirect_uri);
    if (kept) return Ok();
    if (server.registration_endpoint.empty()) {
      return Error("the authorization server offers no client registration; set oauth_client_id for this server");
    }
    // The simplest method the server lists is asked for: "none" if possible, then the secret in
    // the form, then the Basic header. A list of basic and post gives "client_secret_post".
    std::string method = server.token_auth_methods.empty() || Contains(server.token_auth_methods, "none") ? "none"
                         : Contains(server.token_auth_methods, "client_secret_post") ? "client_secret_post"
                                                                                     : "client_secret_basic";
    Json metadata{{"client_name", "tarnwick"},
                  {"grant_types", redirect_uri.empty() ? Json::array({"client_credentials"})
                                                       : Json::array({"authorization_code", "refresh_token"})},
                  {"response_types", redirect_uri.empty() ? Json::array() : Json::array({"code"})},
                  {"token_endpoint_auth_method", method}};
    if (!redirect_uri.empty()) metadata["redirect_uris"] = Json::array({redirect_uri});
    http::Request req;
    req.method = "POST";
    req.url = server.registration_endpoint;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.body = EncodeJson(metadata);
    req.follow_redirects = false;
    req.connect_timeout = std::chrono::seconds(30);
    req.total_timeout = std::chrono::seconds(60);
    req.max_response_bytes = 1 << 20;
    http::Response r = TRY(client.Do(ctx, req));
    // The registration standard answers 201; a plain 200 is accepted too.
    if (r.status != 200 && r.status != 201) return Error("the client registration was refused: " + OAuthFailure(r));
    Result<Json> body = ParseJson(r.body);
    if (!body.ok() || StringField(*body, "client_id").empty()) {
      return Error("the client registration's answer holds no client_id");
    }
    stored.client_id = StringField(*body, "client_id");
    stored.client_secret = StringField(*body, "client_secret");
    // The server may settle on another method than the one asked for, and its choice counts.
    // Without a secret there is nothing to authenticate with, whatever the answer says.
    stored.auth_method = StringField(*body, "token_endpoint_auth_method", method);
    if (stored.client_secret.empty()) stored.auth_method = "none";
    stored.redirect_uri = redirect_uri;
    stored.issuer = server.issuer;
    // Saved before the person signs in, so an abandoned sign-in does not cost another registration
    // next time.
    Save();
    return Ok();
  }

  // The authorization code grant: the person signs in in the browser.
  Status SignIn(const Context& ctx, const std::string& scope) {
    // The same value goes to the listener and into the address below, which ties the browser's
    // answer to this attempt.
    std::string state = RandomHex(16);
    int port = 0;  // the port of a kept registration's redirect address, so that it stays valid
    if (options.client_id.empty() && !stored.redirect_uri.empty()) {
      size_t colon = stored.redirect_uri.rfind(':');
      // An address ending in ":49152/callback" gives 49152, as atoi stops at the slash. Where the
      // last colon is the one after the scheme, atoi meets slashes and gives 0.
      port = colon == std::string::npos ? 0 : std::atoi(stored.redirect_uri.c_str() + colon + 1);
    }
    // Opened before the client is settled, because the registration must name the address the
    // listener really has.
    std::unique_ptr<RedirectListener> listener = TRY(RedirectListener::Open(port, state));
    TRY(EnsureClient(ctx, listener->redirect_uri()));
    const AuthServer& server = target->server;
    if (server.authorization_endpoint.empty()) return Error("the authorization server names no authorization_endpoint");
    Pkce pkce = NewPkce();
    std::vector<std::pair<std::string, std::string>> query = {
        {"response_type", "code"}, {"client_id", stored.client_id},    {"redirect_uri", listener->redirect_uri()},
        {"state", state},          {"code_challenge", pkce.challenge}, {"code_challenge_method", "S256"}};
    if (!stored.resource.empty()) query.emplace_back("resource", stored.resource);
    if (!scope.empty()) query.emplace_back("scope", scope);
    // An endpoint that already has a query is extended with "&", since a second "?" would spoil
    // its parameters.
    std::string url = server.authorization_endpoint +
                      (server.authorization_endpoint.find('?') == std::string::npos ? "?" : "&") + FormEncode(query);
    // A caller that sets on_sign_in takes over showing the address: neither the log line nor the
    // browser launch happens then.
    if (options.on_sign_in) {
      options.on_sign_in(url);
    } else {
      logger::Warning("MCP server {} waits for you to sign in at {}", options.server_name, url);
      if (!OpenInBrowser(url)) logger::Info("Open that address in a browser on this machine");
    }
    if (options.on_waiting) options.on_waiting();
    std::string code = TRY(listener->WaitForCode(ctx, options.sign_in_timeout));
    // The redirect address must repeat the one from the authorization request, and the verifier
    // proves that whoever redeems the code also started the sign-in.
    TRY(RequestToken(ctx, {{"grant_type", "authorization_code"},
                           {"code", code},
                           {"redirect_uri", listener->redirect_uri()},
                           {"code_verifier", pkce.verifier}}));
    logger::Success("Signed in to MCP server {}", options.server_name);
    return Ok();
  }

  Status ClientCredentials(const Context& ctx, const std::string& scope) {
    if (options.client_id.empty() || (options.client_secret.empty() && options.private_key_file.empty())) {
      return Error("the client-credentials grant needs oauth_client_id and oauth_client_secret or oauth_private_key");
    }
    // No browser is involved, so there is no redirect address. As client_id is configured, this
    // only sets the identity and picks the authentication method.
    TRY(EnsureClient(ctx, ""));
    std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "client_credentials"}};
    if (!scope.empty()) fields.emplace_back("scope", scope);
    return RequestToken(ctx, std::move(fields));
  }
};

OAuth::OAuth(std::string server_url, OAuthOptions options) : state_(std::make_unique<State>()) {
  state_->server_url = std::move(server_url);
  state_->options = std::move(options);
  // The name appears in messages and errors, so the address stands in when none is given.
  if (state_->options.server_name.empty()) state_->options.server_name = state_->server_url;
}

OAuth::~OAuth() = default;

std::string OAuth::Authorization(const Context& ctx) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.Load();
  // A token near its end without a refresh token is still sent; the server's 401 then decides.
  if (s.stored.ExpiresSoon() && !s.stored.refresh_token.empty()) {
    Status refreshed = s.Refresh(ctx);
    if (!refreshed.ok()) {
      // The request goes on without a header rather than failing, so a server that needs a sign-in
      // can answer with a challenge.
      logger::Warning("MCP server {}: the sign-in could not be renewed: {}", s.options.server_name, refreshed.error());
    }
  }
  return s.Header();
}

// Ok means the request is worth sending again with the current token. sent is the header value the
// refused request carried, empty if it had none.
Status OAuth::Challenge(const Context& ctx, const std::string& sent, int status, const std::string& www_authenticate) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.Load();
  BearerChallenge challenge = ParseBearerChallenge(www_authenticate);
  // Here the token is valid but too narrow, so the two shortcuts below are skipped: neither a
  // newer token nor a refresh is taken as giving more scope.
  bool step_up = status == 403 && challenge.error == "insufficient_scope";
  if (status == 403 && !step_up) return Error("the server refused the request (HTTP 403)");
  // Another request met the same challenge and has a new token already.
  if (!step_up && s.Header() != sent && !s.stored.access_token.empty()) return Ok();
  // Tried only if a token was sent and refused. A failed refresh is not reported but falls through
  // to a full grant.
  if (!step_up && !sent.empty() && !s.stored.refresh_token.empty() && s.Refresh(ctx).ok()) return Ok();
  if (!s.target) {
    // Kept only on success, so a failed discovery is tried again at the next challenge.
    Result<AuthTarget> found = DiscoverAuthServer(ctx, s.client, s.server_url, challenge);
    if (!found.ok()) return Refused(s.options.server_name, found.error());
    s.target = std::move(found).value();
  }
  // Where the tokens of this sign-in go and what they are for.
  if (CanonicalResourceUrl(s.stored.issuer) != CanonicalResourceUrl(s.target->server.issuer)) {
    s.stored = Stored();  // another authorization server: nothing kept applies
    s.stored.issuer = s.target->server.issuer;
  }
  s.stored.token_endpoint = s.target->server.token_endpoint;
  s.stored.resource = s.target->resource;
  // The configured scope comes first, then the one in the challenge, then what the resource's
  // metadata lists.
  std::string scope = s.options.scope;
  if (scope.empty()) scope = challenge.scope;
  if (scope.empty()) scope = Join(s.target->resource_scopes, " ");
  // Replaces even the configured scope. Holding "files.read" and asked for "files.write", it
  // requests both, so the new token does not lose what the old one allowed.
  if (step_up) scope = MergeScopes(s.stored.scope, challenge.scope);
  bool person = s.options.grant != "client_credentials";
  if (person && s.defer_sign_ins) {
    // Kept for OAuth::SignIn to run later. The error is kUnauthenticated, not the kRejected of a
    // failed sign-in, so callers can tell the two apart. Client credentials need no person and are
    // never put off.
    s.deferred_scope = scope;
    return Error("MCP server " + s.options.server_name + " asks for a sign-in", ErrorCode::kUnauthenticated);
  }
  Status got = person ? s.SignIn(ctx, scope) : s.ClientCredentials(ctx, scope);
  if (!got.ok()) return Refused(s.options.server_name, got.error());
  return Ok();
}

void OAuth::DeferSignIns(bool defer) {
  // Waits for a running refresh or sign-in to end, so the switch takes effect for later
  // challenges.
  std::lock_guard lock(state_->mu);
  state_->defer_sign_ins = defer;
}

Status OAuth::SignIn(const Context& ctx) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // A deferred scope exists only after Challenge has completed discovery, so the target and
  // endpoints are in place. With nothing put off, the call succeeds without doing anything.
  if (!s.deferred_scope) return Ok();
  std::string scope = std::move(*s.deferred_scope);
  // Cleared before the attempt: after a failure, a second call does not open the browser again
  // until a new challenge asks for it.
  s.deferred_scope.reset();
  Status got = s.SignIn(ctx, scope);
  if (!got.ok()) return Refused(s.options.server_name, got.error());
  return Ok();
}

}  // namespace tarnwick::mcp
