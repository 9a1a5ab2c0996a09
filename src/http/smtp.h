// Mail submission over SMTP, through the same libcurl as the HTTP client.
// One call is one SMTP conversation: connect, greet, STARTTLS where asked,
// authenticate, MAIL FROM, RCPT TO each recipient, DATA, QUIT.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tarnwick::http {

enum class MailSecurity {
  kImplicitTls,    // TLS from the first byte (port 465 as a rule)
  kStartTls,       // plain connection upgraded with STARTTLS; refused when the server does not offer it
  kOpportunistic,  // STARTTLS when offered; credentials still never travel in clear to another host
};

struct MailRequest {
  std::string host;  // a name, an IPv4 address or an IPv6 address (without brackets)
  int port = 587;
  MailSecurity security = MailSecurity::kStartTls;
  std::string username;  // empty: no authentication
  std::string password;
  std::string from;
  std::vector<std::string> recipients;
  std::string message;  // headers, empty line, body; CRLF line ends
  std::string ca_file;  // certificates to verify the server with; empty: the system's
  // For connecting and for each server response.
  std::chrono::seconds timeout{30};
};

// Whether the conversation must be encrypted (else it is refused): always,
// except in the opportunistic mode without credentials or to this machine.
bool RequiresTls(const MailRequest& request);

// Fails with the server's or the transport's reason; the password never
// appears in an error. Cancelling ctx ends the conversation within a second.
Status SendMail(const Context& ctx, const MailRequest& request);

}  // namespace tarnwick::http
