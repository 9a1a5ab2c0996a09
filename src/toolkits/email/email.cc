/*
 * Builds an e-mail from the arguments of a send_email call and hands it to an SMTP sender. The
 * factory resolves the settings once into server_, which then serves as a template: a call copies
 * it, adds recipients and message text to the copy, and sends that, so calls leave the settings
 * unchanged. Header text and addresses are checked before the message is put together, because
 * they are later written into header lines and SMTP commands. Bad arguments and failed deliveries
 * come back as error results of the tool, while an unknown tool name is an Error.
 */
#include "toolkits/email/email.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/encoding.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"

namespace tarnwick::toolkits {

namespace {

constexpr const char* kCRLF = "\r\n";

// Bytes that would end a header line or an SMTP command, or smuggle
// parameters into MAIL FROM / RCPT TO.
Status CheckHeaderText(const std::string& what, const std::string& text, bool address) {
  // Bytes from 0x80 up pass, so a UTF-8 subject gets through here and is encoded later. Tab counts
  // as a control character and is refused too.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || (address && (c == '<' || c == '>' || c == ' '))) {
      return Error::Format("{} {} contains a character that is not allowed there", what, Quote(text));
    }
  }
  if (address && text.find('@') == std::string::npos)
    return Error::Format("{} {} is not an e-mail address", what, Quote(text));
  return Ok();
}

bool IsPlainAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// RFC 2047 encoded words of at most 45 bytes of UTF-8 each (75 characters
// encoded), never splitting a character, folded onto continuation lines.
std::string EncodeHeaderWords(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    // 45 bytes become 60 base64 characters, 72 with the 12 of the wrapper. If the byte after the
    // cut is a UTF-8 continuation byte (10xxxxxx), the cut falls inside a character, so it moves
    // back to that character's first byte.
    size_t n = std::min<size_t>(45, text.size());
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    // A run of nothing but continuation bytes takes the cut back to 0. Without this reset
    // remove_prefix(0) would leave the text as it is and the loop would not end.
    if (n == 0) n = std::min<size_t>(45, text.size());
    words.push_back("=?UTF-8?B?" + Base64Encode(text.substr(0, n)) + "?=");
    text.remove_prefix(n);
  }
  // The space after CRLF makes the next word a continuation of the same header; a mail reader
  // drops that white space between neighbouring encoded words.
  return Join(words, "\r\n ");
}

std::string RFC5322Date(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[64];
  // The fixed +0000 holds because gmtime_r broke the time down in UTC.
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buffer;
}

// Base64 in lines of 76 characters, which any 7-bit server carries and in
// which no line can be a lone ".".
std::string Base64Lines(std::string_view body) {
  std::string encoded = Base64Encode(body), out;
  // 76 is a multiple of 4, so a line holds whole base64 groups. 100 encoded characters give lines
  // of 76 and 24; an empty body gives no line.
  for (size_t i = 0; i < encoded.size(); i += 76) {
    out += encoded.substr(i, 76);
    out += kCRLF;
  }
  return out;
}

// Empty strings are dropped, so a "to" of [""] counts as no recipient and CallTool refuses it.
std::vector<std::string> Addresses(const Json& args, const std::string& key) {
  std::vector<std::string> out;
  for (const std::string& a : toolkit::toStringSlice(args, key)) {
    if (!a.empty()) out.push_back(a);
  }
  return out;
}

}  // namespace

Result<std::string> ComposeMail(const MailMessage& m, std::time_t now, const std::string& message_id) {
  // The checks run before any header is written. Bcc recipients are not part of MailMessage, so
  // the caller has to check those itself, and message_id is written as given.
  TRY(CheckHeaderText("sender", m.from, true));
  for (const std::string& a : m.to) TRY(CheckHeaderText("recipient", a, true));
  for (const std::string& a : m.cc) TRY(CheckHeaderText("recipient", a, true));
  TRY(CheckHeaderText("subject", m.subject, false));
  std::string text;
  auto header = [&](std::string_view name, std::string_view value) {
    text.append(name).append(": ").append(value).append(kCRLF);
  };
  header("From", m.from);
  header("To", Join(m.to, ", "));
  if (!m.cc.empty()) header("Cc", Join(m.cc, ", "));
  // A plain subject of up to 900 bytes stays on one line, below the 998 characters a mail line may
  // have. A longer one is split into encoded words although it is ASCII.
  header("Subject", IsPlainAscii(m.subject) && m.subject.size() <= 900 ? m.subject : EncodeHeaderWords(m.subject));
  header("Date", RFC5322Date(now));
  header("Message-ID", message_id);
  header("MIME-Version", "1.0");
  header("Content-Type", m.html ? "text/html; charset=UTF-8" : "text/plain; charset=UTF-8");
  header("Content-Transfer-Encoding", "base64");
  text += kCRLF;
  text += Base64Lines(m.body);
  return text;
}

Result<std::unique_ptr<EmailToolkit>> EmailToolkit::New(const std::vector<std::string>& args,
                                                        const std::map<std::string, std::string>& env) {
  std::unique_ptr<EmailToolkit> c(new EmailToolkit());
  http::MailRequest& s = c->server_;
  int64_t port = 0;
  std::string encryption;
  FlagSet flags("email");
  flags.String("host", &s.host, "", "SMTP server host");
  flags.Int("port", &port, 0, "SMTP server port");
  flags.String("username", &s.username, "", "SMTP account username");
  flags.String("password", &s.password, "", "SMTP account password");
  flags.String("from", &s.from, "", "sender email address (defaults to username)");
  flags.String("encryption", &encryption, "", "encryption mode: starttls (default), ssl, or none");
  flags.String("ca-file", &s.ca_file, "", "certificates to verify the SMTP server with (default: the system's)");
  Status parsed = flags.Parse(args);
  if (!parsed.ok()) return parsed.error().Wrap("email client: failed to parse args");

  toolkit::fillFromEnv(s.host, env, "SMTP_HOST");
  if (s.host.empty()) return Error("email client: SMTP host is required (--host or SMTP_HOST env)");
  // 0 stands for "not set": the environment is asked next, then 587 applies. An explicit --port=0
  // therefore behaves like a missing flag.
  if (port == 0) {
    std::string text;
    toolkit::fillFromEnv(text, env, "SMTP_PORT");
    if (!text.empty()) {
      char* end = nullptr;
      errno = 0;
      long long value = std::strtoll(text.c_str(), &end, 10);
      // "abc" fails on end, "587x" on the character left over, and a huge number on ERANGE. 99999
      // is an integer and passes here, then fails the port range check below.
      if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return Error::Format("email client: invalid SMTP_PORT {}: not an integer", Quote(text));
      }
      port = value;
    }
  }
  if (port == 0) port = 587;
  if (port < 1 || port > 65535) return Error::Format("email client: invalid SMTP port {}", port);
  s.port = static_cast<int>(port);
  toolkit::fillFromEnv(s.username, env, "SMTP_USERNAME");
  toolkit::fillFromEnv(s.password, env, "SMTP_PASSWORD");
  toolkit::fillFromEnv(s.from, env, "SMTP_FROM");
  if (s.from.empty()) s.from = s.username;
  if (s.from.empty()) {
    return Error("email client: sender address is required (--from, SMTP_FROM env, or username)");
  }
  // A username used as the sender has to pass this as well, so a login name without "@" needs
  // --from or SMTP_FROM.
  TRY(CheckHeaderText("sender", s.from, true).Wrapf("email client"));
  toolkit::fillFromEnv(encryption, env, "SMTP_ENCRYPTION");
  toolkit::fillFromEnv(s.ca_file, env, "SMTP_CA_FILE");
  // The flag's default is empty rather than "starttls", so that SMTP_ENCRYPTION can still apply.
  // Case and outer spaces don't matter: " SSL " selects ssl.
  std::string mode = ToLower(TrimSpace(encryption));
  if (mode.empty() || mode == "starttls") {
    s.security = http::MailSecurity::kStartTls;
  } else if (mode == "ssl") {
    s.security = http::MailSecurity::kImplicitTls;
  } else if (mode == "none") {
    s.security = http::MailSecurity::kOpportunistic;
  } else {
    return Error::Format("email client: invalid encryption mode {} (expected starttls, ssl, or none)", Quote(mode));
  }

  c->tools_.push_back(mcp::Tool{
      "send_email", "Send an email via SMTP. Supports plain text or HTML body, plus optional CC/BCC recipients.",
      toolkit::objSchema(
          {{"to", toolkit::strArrayProp("Recipient email addresses.")},
           {"cc", toolkit::strArrayProp("Optional CC email addresses.")},
           {"bcc", toolkit::strArrayProp("Optional BCC email addresses.")},
           {"subject", toolkit::strProp("Email subject line.")},
           {"body", toolkit::strProp("Email body content.")},
           {"html", toolkit::boolProp("Set true if body is HTML content. Defaults to false (plain text).")}},
          {"to", "subject", "body"})});
  return c;
}

Result<mcp::CallToolResult> EmailToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  if (name != "send_email") return Error("unknown email tool: " + name);
  // The values follow the field order of MailMessage. The sender comes from the settings, not from
  // the arguments.
  MailMessage m{server_.from,
                Addresses(args, "to"),
                Addresses(args, "cc"),
                toolkit::getString(args, "subject"),
                toolkit::getString(args, "body"),
                toolkit::getBool(args, "html")};
  // Kept out of m, so the addresses appear in no header; they join the recipients of the SMTP
  // request below.
  std::vector<std::string> bcc = Addresses(args, "bcc");
  if (m.to.empty()) return toolkit::errorResult("at least one recipient (\"to\") is required");
  for (const std::string& a : bcc) {
    if (Status s = CheckHeaderText("recipient", a, true); !s.ok())
      return toolkit::errorResult("failed to send email: " + s.error().ToString());
  }
  std::string domain = server_.from.substr(server_.from.rfind('@') + 1);
  Result<std::string> text = ComposeMail(m, std::time(nullptr), fmt::format("<{}@{}>", RandomHex(16), domain));
  if (!text.ok()) return toolkit::errorResult("failed to send email: " + text.error().ToString());

  http::MailRequest request = server_;
  request.recipients = m.to;
  request.recipients.insert(request.recipients.end(), m.cc.begin(), m.cc.end());
  request.recipients.insert(request.recipients.end(), bcc.begin(), bcc.end());
  request.message = std::move(*text);
  Status sent = http::SendMail(ctx, request);
  if (!sent.ok()) return toolkit::errorResult("failed to send email: " + sent.error().ToString());
  return toolkit::textResult("email sent to " + Join(m.to, ", "));
}

}  // namespace tarnwick::toolkits
