// The e-mail toolkit: one tool, send_email, which sends a plain-text or HTML
// message through an SMTP server (implicit TLS, STARTTLS, or STARTTLS when
// offered). Every call is its own SMTP conversation.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/smtp.h"
#include "toolkit/toolkit.h"

namespace tarnwick::toolkits {

struct MailMessage {
  std::string from;
  std::vector<std::string> to, cc;
  std::string subject, body;
  bool html = false;
};

// The message text: From, To, Cc (when any), Subject (RFC 2047 words when not
// plain ASCII), Date, Message-ID, MIME-Version, Content-Type and a base64
// UTF-8 body, CRLF line ends. Refuses line breaks and control characters in
// the subject and the addresses, which would forge headers or SMTP commands.
Result<std::string> ComposeMail(const MailMessage& message, std::time_t now, const std::string& message_id);

class EmailToolkit : public toolkit::Toolkit {
 public:
  // Settings from the flags, then the entry's env map, then the process
  // environment.
  static Result<std::unique_ptr<EmailToolkit>> New(const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& env);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }

  const http::MailRequest& server() const { return server_; }

 private:
  EmailToolkit() = default;

  std::vector<mcp::Tool> tools_;
  http::MailRequest server_;  // everything but the message and its recipients
};

}  // namespace tarnwick::toolkits
