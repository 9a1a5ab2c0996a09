// The sign-in's parts against small fakes: the challenge parser, each route
// of discovery and its refusals, PKCE, resource indicators and step-up.
#include "mcp/oauth.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/client.h"
#include "mcp/http_transport.h"
#include "mcp/oauth_discovery.h"
#include "mcp/oauth_redirect.h"
#include "support/http_server.h"
#include "support/scoped.h"

namespace tarnwick::mcp {
namespace {

TEST(BearerChallenge, ReadsQuotedAndPlainParameters) {
  struct Case {
    std::string header;
    bool bearer;
    std::string resource_metadata, scope, error;
  } cases[] = {
      {R"(Bearer resource_metadata="https://h/.well-known/oauth-protected-resource/mcp", scope="a b")", true,
       "https://h/.well-known/oauth-protected-resource/mcp", "a b", ""},
      {R"(bearer error="insufficient_scope", error_description="needs \"b\"", scope="a b")", true, "", "a b",
       "insufficient_scope"},
      {"Bearer scope=files,error=invalid_token", true, "", "files", "invalid_token"},
      {"Bearer", true, "", "", ""},
      {R"(Basic realm="x")", false, "", "", ""},
      {R"(Bearer scope="unterminated)", true, "", "unterminated", ""},
  };
  // The cases fix the lenient reading: the scheme may be in any case, values may be bare or
  // quoted, and an unclosed quote runs to the end of the header. The escaped quotes around b must
  // not end their value early, or the scope after them would be lost.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    BearerChallenge got = ParseBearerChallenge(c.header);
    EXPECT_EQ(got.bearer, c.bearer);
    EXPECT_EQ(got.resource_metadata, c.resource_metadata);
    EXPECT_EQ(got.scope, c.scope);
    EXPECT_EQ(got.error, c.error);
  }
  // Scheme and host are lowered, the default port 443 and the fragment are dropped, while the path
  // keeps its capitals and the query stays. Two spellings of one server thus give one resource
  // name.
  EXPECT_EQ(CanonicalResourceUrl("HTTPS://Mcp.Example.COM:443/Path?q=1#top"), "https://mcp.example.com/Path?q=1");
  // A port that is not the scheme's default is kept, and an empty path becomes "/".
  EXPECT_EQ(CanonicalResourceUrl("http://127.0.0.1:8080"), "http://127.0.0.1:8080/");
}

// One origin that serves the documents of a case; everything else is 404.
struct Documents {
  // Guards the map, which the tests fill while the server's handler reads it.
  std::mutex mu;
  std::map<std::string, Json> at;  // path -> document
  // Declared last, so the server is built after the lock and the map its handler uses, and is
  // destroyed before them.
  testing::HttpServer server{[this](const testing::HttpRequest& req, testing::ResponseWriter& w) {
    // The query is cut off before the lookup. With no "?" find gives npos, and substr then keeps
    // the whole target.
    std::string path = req.target.substr(0, req.target.find('?'));
    std::lock_guard lock(mu);
    auto it = at.find(path);
    if (it == at.end()) return (void)w.Whole(404, "text/plain", "not found");
    w.Whole(200, "application/json", it->second.dump());
  }};
  std::string url() const { return server.url(); }
};

// The endpoints are built from the issuer, so the token endpoint that discovery returns also tells
// which issuer's document it read. S256 is listed because discovery refuses a server without it.
Json AuthServerDoc(const std::string& issuer) {
  return {{"issuer", issuer},
          {"authorization_endpoint", issuer + "/authorize"},
          {"token_endpoint", issuer + "/token"},
          {"code_challenge_methods_supported", {"S256"}}};
}

TEST(OAuthDiscovery, FindsTheAuthorizationServerByEachRoute) {
  struct Case {
    std::string name;
    std::string challenge;                         // {url} stands for the fake's origin
    std::map<std::string, std::string> documents;  // path -> "prm:<issuer path>" or "as:<issuer path>"
    std::string token_endpoint;                    // expected, after {url}
    // False just for the two older-server cases, where no protected-resource document exists to
    // name a resource.
    bool resource;                                 // a resource indicator is used
  } cases[] = {
      {"metadata named by the challenge",
       R"(Bearer resource_metadata="{url}/meta/prm")",
       {{"/meta/prm", "prm:"}, {"/.well-known/oauth-authorization-server", "as:"}},
       "/token",
       true},
      {"well-known with the path, issuer with a path",
       "Bearer",
       {{"/.well-known/oauth-protected-resource/public/mcp", "prm:/tenant1"},
        {"/.well-known/oauth-authorization-server/tenant1", "as:/tenant1"}},
       "/tenant1/token",
       true},
      {"well-known at the root, OpenID with the path inserted",
       "Bearer",
       {{"/.well-known/oauth-protected-resource", "prm:/tenant1"},
        {"/.well-known/openid-configuration/tenant1", "as:/tenant1"}},
       "/tenant1/token",
       true},
      {"OpenID with the path appended",
       "Bearer",
       {{"/.well-known/oauth-protected-resource", "prm:/tenant1"},
        {"/tenant1/.well-known/openid-configuration", "as:/tenant1"}},
       "/tenant1/token",
       true},
      {"OpenID at the root",
       "Bearer",
       {{"/.well-known/oauth-protected-resource", "prm:"}, {"/.well-known/openid-configuration", "as:"}},
       "/token",
       true},
      {"older servers: metadata at the origin",
       "",
       {{"/.well-known/oauth-authorization-server", "as:"}},
       "/token",
       false},
      {"older servers: the default endpoints", "", {}, "/token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so a document left from an earlier one cannot be found by the
    // wrong route.
    Documents docs;
    std::string server_url = docs.url() + "/public/mcp";
    for (const auto& [path, what] : c.documents) {
      // The part after the colon is the issuer's path: "prm:/tenant1" gives the origin followed by
      // "/tenant1", and "as:" gives the origin alone.
      std::string issuer = docs.url() + what.substr(what.find(':') + 1);
      // A "prm:" entry describes the resource and points to the issuer; an "as:" entry is that
      // issuer's own metadata. The two must name the same issuer for the sign-in to go ahead.
      docs.at[path] =
          what.starts_with("prm:")
              ? Json{{"resource", server_url}, {"authorization_servers", {issuer}}, {"scopes_supported", {"x"}}}
              : AuthServerDoc(issuer);
    }
    http::Client client;
    // The fake's address is known only once it runs, so {url} is filled in here. The empty
    // challenge of the older servers parses as no bearer challenge at all.
    Result<AuthTarget> found = DiscoverAuthServer(Context::Background(), client, server_url,
                                                  ParseBearerChallenge(ReplaceAll(c.challenge, "{url}", docs.url())));
    ASSERT_TRUE(found.ok()) << found.error().ToString();
    // In the last case nothing is served, so this address comes from the default "/token" at the
    // origin rather than from a document.
    EXPECT_EQ(found->server.token_endpoint, docs.url() + c.token_endpoint);
    EXPECT_EQ(found->resource, c.resource ? server_url : "");
  }
}

TEST(OAuthDiscovery, RefusesDocumentsThatDoNotFit) {
  struct Case {
    std::string name;
    Json prm, as;
    std::string error;
  };
  Documents docs;
  std::string server_url = docs.url() + "/mcp";
  std::string issuer = docs.url();
  Json as_elsewhere = AuthServerDoc(issuer);
  // Only the token endpoint is changed, to plain http on another host, so the rest of the document
  // cannot be the cause of the refusal.
  as_elsewhere["token_endpoint"] = "http://tokens.example.com/token";
  // Served at our issuer's well-known address while naming another issuer; the mismatch between
  // the two is what must be caught.
  Json as_other_issuer = AuthServerDoc("https://other.example.com");
  Json as_no_pkce = AuthServerDoc(issuer);
  // The list is there but offers only "plain", so this checks the method itself and not merely
  // that the field exists.
  as_no_pkce["code_challenge_methods_supported"] = {"plain"};
  // The correct resource document. Each case pairs one faulty document with one good one, so the
  // error text can be traced to a single cause.
  Json prm{{"resource", server_url}, {"authorization_servers", {issuer}}};
  Case cases[] = {
      {"metadata for another resource",
       {{"resource", docs.url() + "/other"}, {"authorization_servers", {issuer}}},
       AuthServerDoc(issuer),
       "not signing in"},
      {"a token endpoint in clear text elsewhere", prm, as_elsewhere, "not an https address"},
      {"metadata of another issuer", prm, as_other_issuer, "names issuer"},
      {"no S256", prm, as_no_pkce, "PKCE"},
      {"no authorization server", {{"resource", server_url}}, AuthServerDoc(issuer), "names no authorization server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The fake's handler takes the same mutex, so the lock has to be released before discovery
      // starts; holding it would leave the request below without an answer.
      std::lock_guard lock(docs.mu);
      // Both paths are overwritten in each case, which is why one shared fake is enough here.
      docs.at["/.well-known/oauth-protected-resource/mcp"] = c.prm;
      docs.at["/.well-known/oauth-authorization-server"] = c.as;
    }
    http::Client client;
    // A bearer challenge that names no metadata address, so discovery has to look under the
    // well-known path for "/mcp".
    Result<AuthTarget> found = DiscoverAuthServer(Context::Background(), client, server_url, {.bearer = true});
    ASSERT_FALSE(found.ok());
    // Only a telling part of the message is matched, as the full text may contain the fake's
    // changing port.
    EXPECT_NE(found.error().ToString().find(c.error), std::string::npos) << found.error().ToString();
  }
}

// An authorization server that registers clients, redirects at once (the
// person agrees) and checks PKCE and the resource at its token endpoint.
struct FakeAuthServer {
  // Guards everything the handler records. Tests take it before reading the lists and the
  // resource.
  std::mutex mu;
  std::vector<std::string> scopes_asked;  // per authorization
  int registrations = 0;
  // Kept at "/authorize" and compared at "/token", which ties the token request to the sign-in
  // that came before it.
  std::string challenge, resource;  // of the last authorization
  int tokens = 0;
  std::string resource_path = "/mcp";
  // What the metadata advertises, and the one client the token endpoint takes:
  // "client-1" registered without a secret, else a pre-registered one
  // authenticating as the method named here.
  Json auth_methods = {"none"};
  std::string client_auth = "none";
  int mcp_requests = 0;  // at resource_path, which always asks for another scope
  // Last among the members, so the server starts after the state that Handle uses and stops before
  // that state is gone.
  testing::HttpServer server{[this](const testing::HttpRequest& req, testing::ResponseWriter& w) { Handle(req, w); }};

  std::string url() const { return server.url(); }

  // Serves query strings and form bodies alike, since both use the same encoding. Names and values
  // are unescaped after the split, so an escaped "&" inside a value does not cut it. A missing key
  // reads as "".
  static std::string Param(const std::string& query, const std::string& key) {
    for (const std::string& pair : Split(query, "&")) {
      size_t eq = pair.find('=');
      if (QueryUnescape(pair.substr(0, eq)) == key) return QueryUnescape(pair.substr(eq + 1));
    }
    return "";
  }

  void Handle(const testing::HttpRequest& req, testing::ResponseWriter& w) {
    std::string path = req.target.substr(0, req.target.find('?'));
    std::string query = req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
    // Held for the whole request, so requests are handled one at a time and a test that holds mu
    // stalls the fake.
    std::lock_guard lock(mu);
    // The resource's path follows the well-known prefix: for "/mcp" the document is at
    // "/.well-known/oauth-protected-resource/mcp".
    if (path == "/.well-known/oauth-protected-resource" + resource_path) {
      w.Whole(200, "application/json",
              Json{{"resource", url() + resource_path}, {"authorization_servers", {url()}}, {"scopes_supported", {"a"}}}
                  .dump());
    } else if (path == resource_path) {
      ++mcp_requests;
      // Without a token the answer is 401, with any token 403, so a client can never satisfy this
      // endpoint.
      if (!req.headers.count("authorization")) {
        w.Begin(401, {{"WWW-Authenticate", "Bearer"}});
      } else {
        // The scope is numbered by the request count, so each refusal asks for something new: the
        // second request is told "s2", the third "s3".
        w.Begin(403, {{"WWW-Authenticate",
                       "Bearer error=\"insufficient_scope\", scope=\"s" + std::to_string(mcp_requests) + "\""}});
      }
      w.End();
    } else if (path == "/.well-known/oauth-authorization-server") {
      // The basic document, plus the registration endpoint and the authentication methods the test
      // has chosen.
      Json doc = AuthServerDoc(url());
      doc["registration_endpoint"] = url() + "/register";
      doc["token_endpoint_auth_methods_supported"] = auth_methods;
      w.Whole(200, "application/json", doc.dump());
    } else if (path == "/register") {
      ++registrations;
      // No secret is handed out, so a client registered here can only name itself, which is what
      // client_auth "none" expects.
      w.Whole(201, "application/json", Json{{"client_id", "client-1"}}.dump());
    } else if (path == "/authorize") {
      scopes_asked.push_back(Param(query, "scope"));
      challenge = Param(query, "code_challenge");
      resource = Param(query, "resource");
      // The state goes back escaped, exactly as received, because the listener accepts a redirect
      // only with its own state.
      std::string to = Param(query, "redirect_uri") + "?code=code-" + std::to_string(scopes_asked.size()) +
                       "&state=" + QueryEscape(Param(query, "state"));
      w.Begin(302, {{"Location", to}});
      w.End();
    } else if (path == "/token") {
      std::string verifier = Param(req.body, "code_verifier");
      // S256 means base64url over the raw SHA-256 bytes. The helper returns hex, so it is decoded
      // first; encoding the hex text itself would never match the challenge.
      bool pkce = Base64UrlEncode(HexDecode(Sha256Hex(verifier)).value()) == challenge;
      std::string basic = req.headers.count("authorization") ? req.headers.at("authorization") : "";
      // Exactly one way of authenticating is accepted, and credentials sent in a second place as
      // well are refused. In the Basic form the secret is escaped before the base64 step, so its
      // colon and plus appear as %3A and %2B.
      bool client =
          client_auth == "none" ? Param(req.body, "client_id") == "client-1" && basic.empty()
          : client_auth == "client_secret_post"
              ? Param(req.body, "client_id") == "pre" && Param(req.body, "client_secret") == "s3:+" && basic.empty()
              : basic == "Basic " + Base64Encode("pre:s3%3A%2B") && Param(req.body, "client_secret").empty();
      // The resource sent here must equal the one from the authorization, so a client that names
      // it in just one of the two requests fails.
      if (!pkce || !client || Param(req.body, "resource") != resource) {
        w.Whole(400, "application/json", R"({"error":"invalid_grant","error_description":"checks failed"})");
        return;
      }
      // Numbering the tokens lets the tests see which sign-in a token came from: "tok-1" from the
      // first, "tok-2" from the step-up.
      ++tokens;
      w.Whole(200, "application/json",
              Json{{"access_token", "tok-" + std::to_string(tokens)},
                   {"token_type", "Bearer"},
                   {"expires_in", 3600},
                   {"scope", scopes_asked.back()}}
                  .dump());
    } else {
      w.Whole(404, "text/plain", "not found");
    }
  }
};

// What the browser does: follow the address and its redirect to our listener.
void Follow(const std::string& url) {
  http::Client browser;
  // "/authorize" itself answers 302, so the 200 checked below can only come from following the
  // redirect to the listener.
  Result<http::Response> r = browser.Do(Context::Background(), {.url = url});
  EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().ToString());
}

TEST(OAuthSignIn, SignsInWithPkceThenStepsUpToTheWiderScope) {
  FakeAuthServer as;
  testing::TempDir dir;
  // The "auth" directory is not created by the test, so saving the token has to create it.
  OAuth oauth(as.url() + "/mcp", {.token_file = dir.Path("auth/t.json"), .on_sign_in = Follow});
  Context ctx = Context::Background();
  // No token yet gives an empty string, which callers pass on as the value their request was sent
  // with.
  EXPECT_EQ(oauth.Authorization(ctx), "");

  // The second argument is the Authorization value the refused request carried. It is empty here
  // and there is no token yet, so a full sign-in runs.
  ASSERT_TRUE(oauth.Challenge(ctx, "", 401, "Bearer error=\"invalid_token\"").ok());
  EXPECT_EQ(oauth.Authorization(ctx), "Bearer tok-1");
  // A request that met the same challenge with no token finds the new one.
  EXPECT_TRUE(oauth.Challenge(ctx, "", 401, "Bearer").ok());
  EXPECT_EQ(oauth.Authorization(ctx), "Bearer tok-1");

  // The refused token is the current one, so a new sign-in is needed. It asks for the scope
  // already held together with the new one: "a" and "b" give "a b".
  ASSERT_TRUE(oauth.Challenge(ctx, "Bearer tok-1", 403, R"(Bearer error="insufficient_scope", scope="b")").ok());
  EXPECT_EQ(oauth.Authorization(ctx), "Bearer tok-2");
  // A 403 for another reason than a missing scope cannot be cured by signing in. The list checked
  // below stays at two authorizations.
  EXPECT_FALSE(oauth.Challenge(ctx, "Bearer tok-2", 403, R"(Bearer error="access_denied")").ok());
  // Held to the end of the test, so nothing below may need an answer from the fake, whose handler
  // takes the same mutex.
  std::lock_guard lock(as.mu);
  EXPECT_EQ(as.scopes_asked, (std::vector<std::string>{"a", "a b"}));  // the resource's, then both
  EXPECT_EQ(as.resource, as.url() + "/mcp");
  EXPECT_EQ(as.registrations, 1);  // the registration is kept for the step-up

  // A new process reads the kept token.
  OAuth again(as.url() + "/mcp", {.token_file = dir.Path("auth/t.json"), .on_sign_in = Follow});
  // The file holds the token from the step-up, not the first one, so each sign-in has to save its
  // result.
  EXPECT_EQ(again.Authorization(ctx), "Bearer tok-2");
  // Another server's address never gets it.
  OAuth other(as.url() + "/other", {.token_file = dir.Path("auth/t.json"), .on_sign_in = Follow});
  // The same file is read, but the token in it belongs to "/mcp", and the address is compared
  // before it is handed out.
  EXPECT_EQ(other.Authorization(ctx), "");
}

// A server that asks for yet another scope after every step-up gets its
// refusal reported after a sign-in and two step-ups, not a browser loop.
TEST(OAuthSignIn, AServerThatKeepsAskingForMoreScopeIsRefusedAfterAFewTries) {
  FakeAuthServer as;
  auto oauth = std::make_shared<OAuth>(as.url() + "/mcp", OAuthOptions{.on_sign_in = Follow});
  StreamableHttpTransport transport(as.url() + "/mcp", {}, oauth);
  ASSERT_TRUE(transport.Start([](Json) {}, [](const Error&) {}).ok());
  // Should the retries not stop by themselves, this ends them with a deadline error, which the
  // check for "403" would reject.
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  Status sent = transport.Send(ctx, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().ToString().find("403"), std::string::npos) << sent.error().ToString();
  std::lock_guard lock(as.mu);
  // One entry for each sign-in: the resource's own scope first, then one more for each step-up,
  // with the earlier ones kept.
  EXPECT_EQ(as.scopes_asked, (std::vector<std::string>{"a", "a s2", "a s2 s3"}));
  // One request without a token gets 401, then tok-1, tok-2 and tok-3 each get 403. The third 403
  // is reported instead of starting another step-up.
  EXPECT_EQ(as.mcp_requests, 4);
}

// While connecting, the sign-in is not run inside the request that met the
// challenge (its deadline is short): the caller runs it afterwards.
TEST(OAuthSignIn, ADeferredSignInRunsWhenAskedFor) {
  FakeAuthServer as;
  int opened = 0;
  OAuth oauth(as.url() + "/mcp", {.on_sign_in = [&](const std::string& url) {
                ++opened;
                Follow(url);
              }});
  Context ctx = Context::Background();
  // Has to be set before the challenge arrives; from then on Challenge only notes what is needed
  // and returns an error.
  oauth.DeferSignIns(true);
  Status challenged = oauth.Challenge(ctx, "", 401, "Bearer");
  ASSERT_FALSE(challenged.ok());
  // This particular code tells the caller that a sign-in is pending, as opposed to the request
  // having failed for good.
  EXPECT_TRUE(challenged.error().Is(ErrorCode::kUnauthenticated));
  EXPECT_EQ(opened, 0);
  // Uses what the earlier challenge left behind, so the caller does not pass it again.
  ASSERT_TRUE(oauth.SignIn(ctx).ok());
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(oauth.Authorization(ctx), "Bearer tok-1");
  EXPECT_TRUE(oauth.SignIn(ctx).ok());  // nothing pending: no second sign-in
  EXPECT_EQ(opened, 1);
}

// The redirect counts only with our state, once, within the time limit.
TEST(OAuthRedirect, TakesOneRedirectWithItsState) {
  http::Client browser;
  auto visit = [&](const std::string& url) {
    Result<http::Response> r = browser.Do(Context::Background(), {.url = url});
    // 0 is no HTTP status, so a failed connection cannot be mistaken for one of the expected
    // answers.
    return r.ok() ? r->status : 0;
  };
  std::unique_ptr<RedirectListener> listener = RedirectListener::Open(0, "s3cret").value();
  const std::string& callback = listener->redirect_uri();
  // rfind from position 0 tests for a prefix. The listener must be on the loopback address, with
  // the port it was given following.
  ASSERT_EQ(callback.rfind("http://127.0.0.1:", 0), 0u);
  // A wrong state, and a missing one below, are turned away without using up the listener: the
  // genuine redirect after them is still accepted.
  EXPECT_EQ(visit(callback + "?state=guess&code=forged"), 400);
  EXPECT_EQ(visit(callback + "?code=forged"), 400);
  EXPECT_EQ(visit(callback + "?state=s3cret&code=c0de"), 200);
  // The state is right, but a code has already been taken, hence 410. The first code stays in
  // place, as the wait below shows.
  EXPECT_EQ(visit(callback + "?state=s3cret&code=again"), 410);
  // The redirect came before anyone waited for it, so the listener has to keep the code until it
  // is asked for.
  EXPECT_EQ(listener->WaitForCode(Context::Background(), std::chrono::seconds(1)).value(), "c0de");

  std::unique_ptr<RedirectListener> refused = RedirectListener::Open(0, "s").value();
  // A refusal with the right state is a genuine redirect, so the browser gets 200; the failure is
  // reported to whoever waits for the code.
  EXPECT_EQ(visit(refused->redirect_uri() + "?state=s&error=access_denied&error_description=no"), 200);
  Result<std::string> code = refused->WaitForCode(Context::Background(), std::chrono::seconds(1));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().ToString(), "the authorization server refused the sign-in: access_denied (no)");

  std::unique_ptr<RedirectListener> unused = RedirectListener::Open(0, "s").value();
  // Nobody visits this listener, so only the time limit can end the wait.
  Result<std::string> late = unused->WaitForCode(Context::Background(), std::chrono::milliseconds(50));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrorCode::kDeadlineExceeded));
}

// A client registered beforehand authenticates at the token endpoint the way
// the server advertises: HTTP Basic when listed or when nothing is, else in
// the form body.
TEST(OAuthSignIn, APreRegisteredClientAuthenticatesAsAdvertised) {
  struct Case {
    Json advertised;
    std::string expected;
  } cases[] = {{{"client_secret_basic", "client_secret_post"}, "client_secret_basic"},
               {Json::array(), "client_secret_basic"},
               {{"client_secret_post", "none"}, "client_secret_post"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected + " from " + c.advertised.dump());
    FakeAuthServer as;
    as.auth_methods = c.advertised;
    // The fake accepts just the expected method, so a completed sign-in is itself the proof that
    // the right one was chosen.
    as.client_auth = c.expected;
    // The secret contains a colon and a plus on purpose. Left unescaped, a plus would read as a
    // space in a form body, and a colon is what separates name and secret in Basic.
    OAuth oauth(as.url() + "/mcp", {.client_id = "pre", .client_secret = "s3:+", .on_sign_in = Follow});
    ASSERT_TRUE(oauth.Challenge(Context::Background(), "", 401, "Bearer").ok());
    EXPECT_EQ(oauth.Authorization(Context::Background()), "Bearer tok-1");
    // The metadata still offers a registration endpoint, but a client that already has an id must
    // not use it.
    EXPECT_EQ(as.registrations, 0);
  }
}

}  // namespace
}  // namespace tarnwick::mcp
