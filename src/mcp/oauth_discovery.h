// Finding where an MCP server over HTTP wants its clients to sign in: its
// bearer challenge, its protected resource metadata, and the metadata of the
// authorization server that names the endpoints. Every document comes from
// outside and is read totally.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "http/client.h"

namespace tarnwick::mcp {

// The parameters of a "WWW-Authenticate: Bearer ..." header that matter.
struct BearerChallenge {
  bool bearer = false;  // the header names the Bearer scheme
  std::string resource_metadata;
  std::string scope;
  std::string error;  // "insufficient_scope" on a step-up
};
BearerChallenge ParseBearerChallenge(std::string_view header);

// The form two URLs of one resource share: scheme and host in lower case, the
// default port left out, an empty path as "/", no fragment.
std::string CanonicalResourceUrl(std::string_view url);

struct AuthServer {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;            // empty: no dynamic registration
  std::vector<std::string> token_auth_methods;  // token_endpoint_auth_methods_supported
  std::vector<std::string> scopes_supported;
};

// What discovery found for one MCP server.
struct AuthTarget {
  // The value of "resource" in authorization and token requests: the
  // server's URL as its metadata names it; empty for a server that publishes
  // no protected resource metadata (the older revision of the protocol).
  std::string resource;
  std::vector<std::string> resource_scopes;  // the resource's scopes_supported
  AuthServer server;
};

// Fetches the protected resource metadata (the challenge's URL, else the
// well-known address with the server's path, then at its root), refuses a
// document whose resource is not this server, then the first authorization
// server's metadata (the OAuth and OpenID well-known addresses in the
// protocol's order, its issuer checked). A server without resource metadata
// is its own authorization server, with /authorize, /token and /register at
// its origin when it publishes no metadata either.
Result<AuthTarget> DiscoverAuthServer(const Context& ctx, http::Client& client, const std::string& server_url,
                                      const BearerChallenge& challenge);

}  // namespace tarnwick::mcp
