/*
 * Sends mail through the e-mail toolkit to a real SMTP server in a Python process and checks what
 * that server understood. The suite makes one temporary directory with a self-signed certificate.
 * A delivery test starts an SmtpPeer in the mode starttls, ssl or plain, builds a toolkit for its
 * port with Client, sends, and reads the parsed messages back from JSON files. The peer has to be
 * started first, as its port goes into the toolkit's settings.
 */
#include "toolkits/email/email.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "support/python_peer.h"
#include "support/scoped.h"
#include "toolkit/args.h"

namespace tarnwick::toolkits {
namespace {

using namespace std::chrono_literals;

// The SMTP server of Debian's aiosmtpd, parsing what it receives with
// Python's own e-mail package.
class SmtpPeer {
 public:
  // Messages go to a folder named after the mode inside the suite's shared directory. Two tests
  // with peers of the same mode would find each other's files there.
  SmtpPeer(const std::string& mode, const std::string& dir, const std::vector<std::string>& extra = {})
      : out_(MadeDir(dir + "/mail-" + mode)), peer_(Args(mode, dir, out_, extra)) {}
  int port() const { return peer_.port(); }
  // The messages received so far, in order.
  std::vector<Json> Received() const {
    std::vector<Json> out;
    // Files are numbered from 001.json, and the first one that cannot be read ends the list.
    // Nothing waits here, so a message counts only if its file is there when send_email has
    // returned.
    for (int i = 1;; ++i) {
      Result<Json> m = ReadJsonFile(out_ + "/" + fmt::format("{:03d}.json", i));
      if (!m.ok()) return out;
      out.push_back(*m);
    }
  }

 private:
  static std::string MadeDir(const std::string& dir) {
    EXPECT_TRUE(MakeDirs(dir).ok());
    return dir;
  }
  static std::vector<std::string> Args(const std::string& mode, const std::string& dir, const std::string& out,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> args = {TW_SMTP_PEER, "--mode",          mode,    "--out",         out,
                                     "--cert",     dir + "/cert.pem", "--key", dir + "/key.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string out_;  // before peer_: the peer writes into it
  testing::PythonPeer peer_;
};

class EmailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    Result<RunResult> r =
        RunProcess(Context::Background(),
                   {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", dir_->Path("key.pem"), "-out", dir_->Path("cert.pem"), "-days", "2",
                             "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}});
    ASSERT_TRUE(r.ok() && r->status.ok());
  }
  static void TearDownTestSuite() { delete dir_; }

  // SMTP settings from the surrounding environment would otherwise fill in for flags a test leaves
  // out on purpose.
  EmailTest() {
    for (const char* name :
         {"SMTP_HOST", "SMTP_PORT", "SMTP_USERNAME", "SMTP_PASSWORD", "SMTP_FROM", "SMTP_ENCRYPTION", "SMTP_CA_FILE"}) {
      env.Set(name, std::nullopt);
    }
  }

  std::unique_ptr<EmailToolkit> Client(int port, const std::string& encryption, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--host",    "127.0.0.1",           "--port",       std::to_string(port),
                                     "--from",    "agent@example.test",  "--encryption", encryption,
                                     "--ca-file", dir_->Path("cert.pem")};
    args.insert(args.end(), more.begin(), more.end());
    Result<std::unique_ptr<EmailToolkit>> c = EmailToolkit::New(args, {});
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().ToString());
    return c.ok() ? std::move(*c) : nullptr;
  }

  static std::string Call(EmailToolkit& c, const Json& args, bool* is_error = nullptr) {
    Result<mcp::CallToolResult> r = c.CallTool(Context::Background(), "send_email", args);
    EXPECT_TRUE(r.ok());
    if (is_error) *is_error = r->is_error;
    return toolkit::ResultText(*r);
  }

  static std::string Header(const Json& received, const std::string& name) {
    for (const Json& h : received["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<none>";
  }

  static testing::TempDir* dir_;
  testing::ScopedEnv env;
};

testing::TempDir* EmailTest::dir_ = nullptr;

TEST(SmtpTest, CredentialsNeverTravelInClearToAnotherHost) {
  using http::MailSecurity;
  struct Case {
    MailSecurity security;
    std::string host, username;
    bool tls;
  } cases[] = {
      {MailSecurity::kStartTls, "127.0.0.1", "", true},
      {MailSecurity::kImplicitTls, "mail.example.test", "", true},
      {MailSecurity::kOpportunistic, "mail.example.test", "", false},
      {MailSecurity::kOpportunistic, "127.0.0.1", "me", false},
      {MailSecurity::kOpportunistic, "mail.example.test", "me", true},
      {MailSecurity::kOpportunistic, "::1", "me", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::RequiresTls({.host = c.host, .security = c.security, .username = c.username}), c.tls) << c.host;
  }
}

TEST_F(EmailTest, SettingsAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> entry_env;
    std::string error;  // empty: created
  } cases[] = {
      {{}, {}, "email client: SMTP host is required (--host or SMTP_HOST env)"},
      {{"--bogus"}, {}, "email client: failed to parse args: flag provided but not defined: -bogus"},
      {{"--host", "h"}, {}, "email client: sender address is required (--from, SMTP_FROM env, or username)"},
      {{"--host", "h", "--from", "a@b"},
       {{"SMTP_PORT", "abc"}},
       "email client: invalid SMTP_PORT \"abc\": not an integer"},
      {{"--host", "h", "--from", "a@b"},
       {{"SMTP_ENCRYPTION", "tls"}},
       "email client: invalid encryption mode \"tls\" (expected starttls, ssl, or none)"},
      {{"--host", "h", "--from", "a@b\r\nX: y"}, {}, "email client: sender \"a@b\\r\\nX: y\" contains a character"},
      {{"--host", "h", "--username", "me@b"}, {{"SMTP_ENCRYPTION", " SSL "}}, ""},
  };
  // An empty error marks the case that must succeed: the sender falls back to the username me@b,
  // SSL with blanks around it is read as ssl, and the port stays 587 even then. The errors are
  // compared by their beginning.
  for (const Case& c : cases) {
    Result<std::unique_ptr<EmailToolkit>> r = EmailToolkit::New(c.args, c.entry_env);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().ToString();
      EXPECT_EQ((*r)->server().from, "me@b");
      EXPECT_EQ((*r)->server().port, 587);
      EXPECT_EQ((*r)->server().security, http::MailSecurity::kImplicitTls);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().ToString().starts_with(c.error)) << r.error().ToString();
    }
  }
  env.Set("SMTP_HOST", "from-process").Set("SMTP_FROM", "p@x");
  // Each setting is looked up by itself: the host comes from the entry, which beats the process,
  // while the sender is found only in the process.
  Result<std::unique_ptr<EmailToolkit>> r =
      EmailToolkit::New({}, {{"SMTP_HOST", "from-entry"}, {"SMTP_HOST_UNUSED", "x"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->server().host, "from-entry");
  EXPECT_EQ((*r)->server().from, "p@x");
}

TEST_F(EmailTest, StartTlsWithAuthDeliversWhatPythonReadsBack) {
  SmtpPeer peer("starttls", dir_->path(), {"--user", "agent", "--password", "s3cret-pass"});
  auto c = Client(peer.port(), "starttls", {"--username", "agent", "--password", "s3cret-pass"});
  std::string body = "line 1\n.\nline 3 \u00fcn\u00efcode\n..\nend";
  bool is_error = true;
  // The empty string and the number 5 in the to list are skipped, leaving one recipient to be
  // named in the answer.
  EXPECT_EQ(Call(*c,
                 {{"to", {"", 5, "a@example.test"}},
                  {"cc", {"c@example.test"}},
                  {"bcc", {"b@example.test"}},
                  {"subject", "Gr\u00fc\u00dfe \u2713 weekly report"},
                  {"body", body}},
                 &is_error),
            "email sent to a@example.test");
  EXPECT_FALSE(is_error);
  std::vector<Json> got = peer.Received();
  ASSERT_EQ(got.size(), 1u);
  const Json& m = got[0];
  EXPECT_EQ(m["mail_from"], "agent@example.test");
  // The envelope holds the To, Cc and Bcc addresses in that order, while no Bcc header may be
  // written, or the other recipients would see it.
  EXPECT_EQ(m["rcpt_tos"], Json({"a@example.test", "c@example.test", "b@example.test"}));
  EXPECT_TRUE(m["tls"]);
  EXPECT_TRUE(m["authenticated"]);
  EXPECT_EQ(m["subject"], "Gr\u00fc\u00dfe \u2713 weekly report");
  EXPECT_EQ(m["body"], body);
  EXPECT_EQ(m["content_type"], "text/plain");
  EXPECT_EQ(m["charset"], "utf-8");
  EXPECT_EQ(m["defects"], Json::array());
  EXPECT_EQ(Header(m, "To"), "a@example.test");
  EXPECT_EQ(Header(m, "Cc"), "c@example.test");
  EXPECT_EQ(Header(m, "Bcc"), "<none>");
  EXPECT_EQ(Header(m, "MIME-Version"), "1.0");
  EXPECT_TRUE(Header(m, "Message-ID").ends_with("@example.test>"));
  EXPECT_NE(Header(m, "Date"), "<none>");
}

TEST_F(EmailTest, ImplicitTlsAndHtml) {
  SmtpPeer peer("ssl", dir_->path());
  auto c = Client(peer.port(), "ssl");
  EXPECT_EQ(Call(*c, {{"to", {"a@example.test"}}, {"subject", "Hi"}, {"body", "<p>Hello</p>"}, {"html", true}}),
            "email sent to a@example.test");
  std::vector<Json> got = peer.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["tls"]);
  EXPECT_EQ(got[0]["content_type"], "text/html");
  EXPECT_EQ(got[0]["body"], "<p>Hello</p>");
  // Without cc the header is left out, not sent empty.
  EXPECT_EQ(Header(got[0], "Cc"), "<none>");
}

TEST_F(EmailTest, MailNeverGoesInClearBySurpriseAndHeadersCannotBeForged) {
  SmtpPeer peer("plain", dir_->path());
  bool is_error = false;
  // The server offers no STARTTLS: "starttls" refuses, "none" sends.
  auto strict = Client(peer.port(), "starttls", {"--username", "agent", "--password", "s3cret-pass"});
  std::string refused = Call(*strict, {{"to", {"a@example.test"}}, {"subject", "s"}, {"body", "b"}}, &is_error);
  EXPECT_TRUE(is_error);
  EXPECT_EQ(refused.find("s3cret-pass"), std::string::npos);
  EXPECT_NE(refused.find("does not offer STARTTLS"), std::string::npos) << refused;
  EXPECT_TRUE(peer.Received().empty());

  auto open = Client(peer.port(), "none");
  EXPECT_EQ(Call(*open, {{"to", {"a@example.test"}}, {"subject", "s"}, {"body", "b"}}), "email sent to a@example.test");
  ASSERT_EQ(peer.Received().size(), 1u);
  EXPECT_FALSE(peer.Received()[0]["tls"]);

  // A to value that is a bare string instead of a list gives no recipient. The line break in the
  // subject would start a header of its own, and a closing bracket in an address would end it
  // early in the RCPT command, leaving the rest to be read as parameters or as another command.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"to", "a@example.test"}, {"subject", "s"}, {"body", "b"}}, "at least one recipient (\"to\") is required"},
      {{{"to", {"a@example.test"}}, {"subject", "Hi\r\nBcc: evil@example.test"}, {"body", "b"}},
       "failed to send email: subject \"Hi\\r\\nBcc: evil@example.test\" contains a character that is not allowed "
       "there"},
      {{{"to", {"a@example.test>\r\nRCPT TO:<evil@example.test"}}, {"subject", "s"}, {"body", "b"}},
       "failed to send email: recipient"},
      {{{"to", {"a@example.test"}}, {"bcc", {"x@example.test> NOTIFY=NEVER"}}, {"subject", "s"}, {"body", "b"}},
       "failed to send email: recipient"},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(Call(*open, k.args, &is_error).starts_with(k.error)) << k.args.dump();
    EXPECT_TRUE(is_error);
  }
  // Still the one message sent above: the four refused calls delivered nothing.
  EXPECT_EQ(peer.Received().size(), 1u);
  // An unknown tool fails the call itself instead of returning a result marked as an error, so the
  // helper Call, which expects success, cannot be used.
  Result<mcp::CallToolResult> unknown = open->CallTool(Context::Background(), "send_fax", Json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().ToString(), "unknown email tool: send_fax");
}

}  // namespace
}  // namespace tarnwick::toolkits
