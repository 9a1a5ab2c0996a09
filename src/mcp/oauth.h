// Signing in to an MCP server over HTTP that answers 401: OAuth 2.1 as the
// MCP authorization rules describe it. On a challenge the server's
// authorization server is discovered (mcp/oauth_discovery.h), the client is
// the configured one or registers itself, and a token comes from the
// authorization code grant with PKCE (the user's browser and a one-use
// loopback listener) or from the client-credentials grant. Tokens are kept
// per server in a file of their own (rw-------), refreshed before they
// expire, sent to that server only, and never written to a log or an error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tarnwick::mcp {

struct OAuthOptions {
  // Credentials registered with the authorization server beforehand; empty:
  // the client registers itself where the server offers it.
  std::string client_id;
  std::string client_secret;
  // Instead of a secret: a PEM private key (P-256 or RSA) the client signs
  // its assertion with ("private_key_jwt").
  std::string private_key_file;
  // "authorization_code" (a person signs in) or "client_credentials".
  std::string grant = "authorization_code";
  // Scopes asked for instead of those the server names.
  std::string scope;
  // Where the registration and the tokens are kept; empty: memory only.
  std::string token_file;
  std::string server_name;  // in messages
  // How long a person has to complete the sign-in in the browser.
  std::chrono::milliseconds sign_in_timeout = std::chrono::minutes(5);
  // Shown the address to open when a person must sign in; the default
  // prints it and opens it with $BROWSER, else xdg-open.
  std::function<void(const std::string& url)> on_sign_in;
  // Called once the address is shown, as the wait for the person starts.
  std::function<void()> on_waiting;
};

class OAuth {
 public:
  OAuth(std::string server_url, OAuthOptions options);
  ~OAuth();
  OAuth(const OAuth&) = delete;
  OAuth& operator=(const OAuth&) = delete;

  // The Authorization header for the next request to the server, "" when
  // there is no token yet. A token about to expire is refreshed first.
  std::string Authorization(const Context& ctx);
  // The server answered a request sent with the Authorization header `sent`
  // with status (401, or 403 with insufficient_scope) and this
  // WWW-Authenticate header: refreshes, signs in or asks for the wider
  // scope, once for all the requests that met it. Ok when a new token is
  // there to retry with.
  Status Challenge(const Context& ctx, const std::string& sent, int status, const std::string& www_authenticate);

  // While deferring, a challenge that needs a person is not answered inside
  // the request that met it (whose deadline is short): Challenge fails with
  // ErrorCode::kUnauthenticated, and SignIn runs the sign-in it asked for.
  // Used while connecting; later challenges sign in inline.
  void DeferSignIns(bool defer);
  // The sign-in a deferred challenge asked for, bounded by sign_in_timeout
  // and ctx. Ok at once when none is pending.
  Status SignIn(const Context& ctx);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::mcp
