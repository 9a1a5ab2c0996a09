/*
 * Runs HTTP requests over libcurl on the calling thread. Do borrows a multi and easy handle pair
 * from the idle list, sets the request's options, drives the transfer in a perform-and-poll loop,
 * reads the result and gives the pair back. During the loop libcurl calls OnHeader and OnBody,
 * which fill the response and leave flags in a Transfer on Do's stack that help decide the
 * outcome. The mutex guards just the idle list; a borrowed pair belongs to one call, which lets
 * calls run at once.
 */
#include "http/client.h"

#include "http/curl_api.h"

#include <mutex>

#include "base/strings.h"

namespace tarnwick::http {

namespace {

// The library, loaded by the Client constructor before any use.
const CurlApi& C() { return *Curl().value(); }

// One transfer's handles; the multi handle keeps the connection cache, so a
// pooled pair reuses its connections.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct Transfer {
  const Request* request;
  Response* response;
  CURL* easy;
  // Set when the call begins, so the idle limit also covers connecting and waiting for the first
  // byte.
  Context::Clock::time_point last_activity = Context::Clock::now();
  bool decided = false;  // whether the body streams, settled at its first byte
  bool streaming = false;
  bool stopped_by_reader = false;
  bool too_large = false;
  size_t received = 0;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Context::Clock::now();
  std::string_view line(data, size * n);
  line = TrimSpace(line);
  if (line.starts_with("HTTP/")) {  // a new response (after 100-continue or a redirect)
    t->response->headers.clear();
    size_t space = line.find(' ');
    t->response->status_text = space == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(space + 1)));
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                      std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Context::Clock::now();
  t->received += len;
  // Checked before the piece is kept: with a limit of 1000 and 900 received, a piece of 200 is
  // dropped whole. Returning less than the piece's size makes libcurl abort the transfer, and the
  // flag tells Do why.
  if (t->request->max_response_bytes > 0 && t->received > t->request->max_response_bytes) {
    t->too_large = true;
    return 0;
  }
  if (!t->decided) {
    t->decided = true;
    long code = 0;
    C().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->streaming = t->request->on_body && code >= 200 && code < 300;
  }
  if (t->streaming) {
    if (!t->request->on_body(std::string_view(data, len))) {
      t->stopped_by_reader = true;
      return 0;
    }
    return len;
  }
  t->response->body.append(data, len);
  return len;
}

}  // namespace

std::string FindHeader(const Headers& headers, std::string_view name) {
  std::string want = ToLower(name);
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == want) return v;
  }
  return "";
}

std::string Response::Header(std::string_view name) const { return FindHeader(headers, name); }

struct Client::Impl {
  ClientOptions options;
  std::mutex mu;
  std::vector<Handle> idle;

  // Takes the pair released last. New handles are made outside the lock and may be null, which Do
  // checks.
  Handle Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return Handle{C().multi_init(), C().easy_init()};
  }

  void Release(Handle h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }

  // Frees the idle pairs only, so calls must have ended before the Client goes. If none was made,
  // the list is empty and libcurl is not touched.
  ~Impl() {
    for (Handle& h : idle) {
      C().easy_cleanup(h.easy);
      C().multi_cleanup(h.multi);
    }
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& request) {
  TRY(ctx.Err());
  // Must come before the first C(), which takes the loaded table without checking for failure.
  TRY(Curl());
  Handle h = impl_->Acquire();
  if (h.multi == nullptr || h.easy == nullptr) return Error("failed to create an HTTP handle");
  CURL* easy = h.easy;
  // A reused handle still holds the last call's options, including pointers into that call's
  // stack. The reset drops them; open connections stay with the multi handle.
  C().easy_reset(easy);

  Response response;
  Transfer transfer{&request, &response, easy};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = C().slist_append(headers, (k + ": " + v).c_str());
  // libcurl adds "Expect: 100-continue" to large bodies; servers need not support it.
  headers = C().slist_append(headers, "Expect:");

  C().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  C().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for time-outs, which do not suit calls on several threads.
  C().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  C().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  C().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  C().easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  C().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  C().easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  C().easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  C().easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  C().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "GET") {
    C().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    C().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    C().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // libcurl does not copy the body, so the request must stay unchanged until the transfer ends.
    // The size is given apart, so zero bytes within the body are sent too.
    C().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    C().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.connect_timeout.count() > 0) {
    C().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    C().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  if (request.http_version == HttpVersion::kHttp2) {
    C().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  } else if (request.http_version == HttpVersion::kHttp2PriorKnowledge) {
    C().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    // libcurl 7.88 fails the second request on a kept h2c connection ("Error
    // in the HTTP2 framing layer"); a connection per request avoids it.
    C().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!impl_->options.proxy.empty()) C().easy_setopt(easy, CURLOPT_PROXY, impl_->options.proxy.c_str());
  if (impl_->options.insecure_skip_verify) {
    C().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    C().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  C().multi_add_handle(h.multi, easy);
  // Cancelling may come from another thread, where libcurl allows multi_wakeup. A wake-up sent
  // before the poll starts makes that poll return at once, so none is lost between the check of
  // ctx and the wait.
  CancelHook hook = ctx.OnCancel([multi = h.multi] { C().multi_wakeup(multi); });

  bool idle_expired = false;
  int running = 1;
  while (running > 0) {
    CURLMcode mc = C().multi_perform(h.multi, &running);
    if (mc != CURLM_OK) break;
    if (running == 0 || ctx.Done()) break;
    int wait_ms = 1000;
    if (request.idle_timeout.count() > 0) {
      auto idle_for = Context::Clock::now() - transfer.last_activity;
      if (idle_for >= request.idle_timeout) {
        idle_expired = true;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.idle_timeout - idle_for).count();
      // The remainder was cut to whole milliseconds, so one is added: with 299.6 ms left the wait
      // is 300, not 299, and the loop does not spin on zero waits just before the limit.
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left + 1));
    }
    C().multi_poll(h.multi, nullptr, 0, wait_ms, nullptr);
  }

  CURLcode code = CURLE_OK;
  bool finished = false;
  int queued = 0;
  // multi_perform reports only its own errors; the transfer's result comes through this queue. It
  // has to be read before the easy handle is removed, which discards its message.
  while (CURLMsg* msg = C().multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      code = msg->data.result;
      finished = true;
    }
  }
  C().multi_remove_handle(h.multi, easy);
  // The hook holds this multi handle and has to be gone before another call can borrow it.
  hook.reset();
  C().slist_free_all(headers);
  long status = 0;
  // Read before Release, after which another thread may reset the handle.
  C().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  impl_->Release(h);

  std::string what = request.method + " " + request.url;
  // The order of these checks matters. A cancelled context wins even over a finished transfer. An
  // exceeded limit and a reader's stop both end in a libcurl write error, so their flags are
  // looked at before code; a stop by the reader counts as success.
  if (ctx.Done()) return std::move(ctx.Err()).error();
  if (idle_expired) {
    return Error(what + ": no data received for " + std::to_string(request.idle_timeout.count() / 1000) + "s",
                 ErrorCode::kDeadlineExceeded);
  }
  if (transfer.too_large) {
    return Error(what + ": response body exceeds " + std::to_string(request.max_response_bytes) + " bytes");
  }
  if (transfer.stopped_by_reader) return response;
  if (!finished) return Error(what + ": transfer did not complete");
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : C().easy_strerror(code);
    ErrorCode kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kDeadlineExceeded : ErrorCode::kUnknown;
    return Error(what + ": " + detail, kind);
  }
  return response;
}

}  // namespace tarnwick::http
