// Agents as contacts: what a contact directory keeps for each agent, the
// directory's three calls (client side), and the request checks that both
// the directory and an agent's contact endpoint apply.
//
// The directory speaks JSON over HTTP: GET /listContacts answers
// {"contacts": [Contact...]}, POST /register takes one Contact, POST
// /unregister takes {"name": ...}; only status 200 is success.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "http/client.h"
#include "http/server.h"

namespace tarnwick::contact {

struct Contact {
  std::string name;
  std::string description;
  std::string host;
  int port = 0;
  std::string Address() const;  // "host:port", an IPv6 host in brackets
};

OrderedJson ToJson(const Contact& c);  // "description" left out when empty
// Decodes and checks a contact from outside: a name without control
// characters, a host name or address (nothing that could change the URL
// built from it) and a port in 1..65535.
Result<Contact> ContactFromJson(const Json& value);
bool IsValidHost(std::string_view host);
// The host of an http(s) URL, lower case and without brackets; "" when none.
std::string UrlHost(std::string_view url);

// The header that carries the shared token between agents and directory.
inline constexpr char kTokenHeader[] = "X-Contact-Token";
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// Why a request to a contact endpoint or directory is refused, as a status
// and text; none when it may go on. Browsers (any Origin header) are
// refused, POST bodies must be JSON, and with a token set the request must
// carry it.
struct Refusal {
  int status;
  std::string text;
};
std::optional<Refusal> CheckRequest(const http::ServerRequest& req, const std::string& token);

class DirectoryClient {
 public:
  // base_url: trimmed, without trailing "/"; token: "" for none. The token
  // goes to the directory and, of the peers it lists, only to those on the
  // directory's own host or on one of token_hosts: a directory entry must not
  // be able to collect it.
  DirectoryClient(std::string base_url, std::string token, std::vector<std::string> token_hosts = {});
  const std::string& url() const { return url_; }

  Result<std::vector<Contact>> ListContacts(const Context& ctx);
  Status Register(const Context& ctx, const Contact& self);
  Status Unregister(const Context& ctx, const std::string& name);

  // POSTs a JSON body to url, with the token when url's host may have it;
  // the status (the body is not read).
  Result<int> PostJson(const Context& ctx, const std::string& url, const std::string& body);

 private:
  std::string url_, token_;
  std::vector<std::string> token_hosts_;  // lower case
  http::Client http_;
};

}  // namespace tarnwick::contact
