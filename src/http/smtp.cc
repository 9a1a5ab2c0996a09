/*
 * Sends one mail as a blocking libcurl transfer. SendMail turns the request into a URL and
 * options, then easy_perform runs the conversation, calling back into ReadMessage for the message
 * bytes and OnProgress for cancellation. Both callbacks work on one Upload on SendMail's stack,
 * which is sound because easy_perform returns only when the transfer is over.
 */
#include "http/smtp.h"

#include <cstring>

#include "http/curl_api.h"
#include "http/server.h"

namespace tarnwick::http {

namespace {

// Borrows the message and the context: both must outlive the transfer.
struct Upload {
  const std::string* data;
  size_t offset = 0;
  const Context* ctx;
};

// Hands out the next piece and advances offset. With a 100-byte message and a 64-byte buffer the
// calls return 64, 36 and then 0, which tells libcurl that the message is complete.
size_t ReadMessage(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t n = std::min(size * count, up->data->size() - up->offset);
  std::memcpy(buffer, up->data->data() + up->offset, n);
  up->offset += n;
  return n;
}

// A non-zero result makes libcurl abort the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Upload*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

bool RequiresTls(const MailRequest& request) {
  // The password goes out only over TLS, or to this machine.
  return request.security != MailSecurity::kOpportunistic ||
         (!request.username.empty() && !IsLoopbackHost(request.host));
}

Status SendMail(const Context& ctx, const MailRequest& request) {
  if (ctx.Done()) return ctx.Err();
  const CurlApi& c = *TRY(Curl());
  std::unique_ptr<CURL, void (*)(CURL*)> easy(c.easy_init(), c.easy_cleanup);
  if (!easy) return Error("smtp: cannot start a transfer");
  bool ipv6 = request.host.find(':') != std::string::npos;
  std::string url = std::string(request.security == MailSecurity::kImplicitTls ? "smtps://" : "smtp://") +
                    (ipv6 ? "[" + request.host + "]" : request.host) + ":" + std::to_string(request.port);
  bool credentials = !request.username.empty();
  long use_ssl = RequiresTls(request) ? CURLUSESSL_ALL : CURLUSESSL_TRY;
  std::string from = "<" + request.from + ">";
  curl_slist* rcpt = nullptr;
  for (const std::string& r : request.recipients) rcpt = c.slist_append(rcpt, ("<" + r + ">").c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcpt_owner(rcpt, c.slist_free_all);
  Upload upload{&request.message, 0, &ctx};
  char error_text[CURL_ERROR_SIZE] = {0};
  // The same timeout is needed in two units: the default 30 s becomes 30000 ms for connecting and
  // 30 for each server response.
  long timeout_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count());

  CURL* e = easy.get();
  c.easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would disturb other threads.
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  c.easy_setopt(e, CURLOPT_USE_SSL, use_ssl);
  c.easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  c.easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt);
  c.easy_setopt(e, CURLOPT_UPLOAD, 1L);
  c.easy_setopt(e, CURLOPT_READFUNCTION, ReadMessage);
  c.easy_setopt(e, CURLOPT_READDATA, &upload);
  c.easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.message.size()));
  // libcurl calls OnProgress only when NOPROGRESS is off.
  c.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  c.easy_setopt(e, CURLOPT_XFERINFODATA, &upload);
  c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  c.easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(request.timeout.count()));
  if (credentials) {
    c.easy_setopt(e, CURLOPT_USERNAME, request.username.c_str());
    c.easy_setopt(e, CURLOPT_PASSWORD, request.password.c_str());
    c.easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  if (!request.ca_file.empty()) c.easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str());

  CURLcode code = c.easy_perform(e);
  // Tested before the code: an abort through OnProgress would otherwise surface as a mere callback
  // error.
  if (ctx.Done()) return ctx.Err();
  if (code == CURLE_OK) return Ok();
  std::string detail = error_text[0] != '\0' ? error_text : c.easy_strerror(code);
  if (code == CURLE_USE_SSL_FAILED) detail += " (the server does not offer STARTTLS; mail is not sent in clear)";
  ErrorCode kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kDeadlineExceeded : ErrorCode::kUnknown;
  return Error("smtp " + request.host + ":" + std::to_string(request.port) + ": " + detail, kind);
}

}  // namespace tarnwick::http
