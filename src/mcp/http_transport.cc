/*
 * Carries JSON-RPC messages over HTTP in two ways. StreamableHttpTransport posts each message and
 * hands on the answer from that same response, answering sign-in challenges on the way; once the
 * initialized notice is accepted, a thread also reads a GET stream. SseTransport keeps one event
 * stream open on a thread, learns from it where to post, and gets its answers there. In both, mu_
 * guards what the threads share, and Close cancels the stream's context before joining its thread.
 * Start must come before Send, as it supplies the handlers or the endpoint.
 */
#include "mcp/http_transport.h"

#include "base/strings.h"
#include "http/sse.h"
#include "mcp/oauth_discovery.h"

namespace tarnwick::mcp {

namespace {

// Challenges answered per request: a sign-in, then at most two step-ups.
constexpr int kMaxAuthChallenges = 3;

// Hands every message of an event stream (or of a JSON body) over.
void DeliverJson(std::string_view text, const Transport::MessageHandler& on_message) {
  // Text that does not parse is dropped without an error. An array is a batch: its messages are
  // handed over one by one, in order.
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return;
  if (parsed->is_array()) {
    for (Json& m : *parsed) on_message(std::move(m));
  } else {
    on_message(std::move(parsed).value());
  }
}

http::Headers Canonical(const std::map<std::string, std::string>& headers) {
  http::Headers out;
  for (const auto& [k, v] : headers) out.emplace_back(CanonicalHeaderName(k), v);
  return out;
}

Error HttpFailure(const http::Response& r) {
  std::string body(TrimSpace(r.body));
  if (body.size() > 300) body.replace(300, std::string::npos, "...");
  // A 404 gets its own code so that callers can tell it from other failures.
  return Error("HTTP " + std::to_string(r.status) + (body.empty() ? "" : ": " + body),
               r.status == 404 ? ErrorCode::kNotFound : ErrorCode::kUnknown);
}

std::string OriginOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return ToLower(path == std::string::npos ? url : url.substr(0, path));
}

}  // namespace

// A letter is raised at the start and after each '-', and lowered elsewhere: "mcp-SESSION-id"
// becomes "Mcp-Session-Id". Only ASCII letters change.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string ResolveUrl(const std::string& base, const std::string& ref) {
  if (ref.find("://") != std::string::npos) return ref;
  size_t scheme = base.find("://");
  size_t path_start = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
  if (!ref.empty() && ref[0] == '/') return origin + ref;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + ref;
}

StreamableHttpTransport::StreamableHttpTransport(std::string url, std::map<std::string, std::string> headers,
                                                 std::shared_ptr<OAuth> oauth)
    : url_(std::move(url)), configured_(Canonical(headers)), oauth_(std::move(oauth)) {}

StreamableHttpTransport::~StreamableHttpTransport() { StreamableHttpTransport::Close(); }

// Makes no connection; the first Send does. The handlers are stored without the lock, so this must
// be finished before any Send.
Status StreamableHttpTransport::Start(MessageHandler on_message, CloseHandler on_close) {
  on_message_ = std::move(on_message);
  on_close_ = std::move(on_close);
  return Ok();
}

void StreamableHttpTransport::SetProtocolVersion(std::string version) {
  std::lock_guard lock(mu_);
  protocol_version_ = std::move(version);
}

// Built anew for each request, because the session id and protocol version become known only as
// the session proceeds. Each is left out while empty.
http::Headers StreamableHttpTransport::RequestHeaders(bool event_stream_only) const {
  http::Headers h = configured_;
  h.emplace_back("Accept", event_stream_only ? "text/event-stream" : "application/json, text/event-stream");
  std::lock_guard lock(mu_);
  if (!session_id_.empty()) h.emplace_back("Mcp-Session-Id", session_id_);
  if (!protocol_version_.empty()) h.emplace_back("Mcp-Protocol-Version", protocol_version_);
  return h;
}

std::string StreamableHttpTransport::Authorize(const Context& ctx, http::Headers& headers) {
  std::string authorization = oauth_ ? oauth_->Authorization(ctx) : "";
  if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
  return authorization;
}

Status StreamableHttpTransport::Send(const Context& ctx, const Json& message) {
  bool initialized_notice = StringField(message, "method") == "notifications/initialized";
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.body = EncodeJson(message);
  req.follow_redirects = false;
  req.connect_timeout = std::chrono::seconds(30);
  bool event_stream = false;
  http::SseDecoder decoder([this](const http::SseEvent& e) {
    if (e.event == "message") DeliverJson(e.data, on_message_);
    return true;
  });
  std::string json_body;
  req.on_body = [&](std::string_view piece) {
    // The content type is known by the first byte; decide once.
    if (!event_stream && json_body.empty() && !TrimSpace(piece).empty() && TrimSpace(piece)[0] != '{' &&
        TrimSpace(piece)[0] != '[') {
      event_stream = true;
    }
    if (event_stream) return decoder.Feed(piece);
    json_body.append(piece);
    return true;
  };
  http::Response r;
  // A sign-in, then perhaps a step-up to a wider scope; a server that keeps
  // refusing gets its answer reported rather than a loop.
  for (int challenges = 0;; ++challenges) {
    // The headers are rebuilt on every round, otherwise the refused Authorization would stay
    // beside the new one.
    req.headers = RequestHeaders(false);
    req.headers.emplace_back("Content-Type", "application/json");
    std::string authorization = Authorize(ctx, req.headers);
    r = TRY(client_.Do(ctx, req));
    // With a limit of 3, the challenges of rounds 0, 1 and 2 are answered and round 3 ends the
    // loop whatever its status, so one message is posted at most four times.
    if (!oauth_ || challenges == kMaxAuthChallenges || (r.status != 401 && r.status != 403)) break;
    std::string challenge = r.Header("WWW-Authenticate");
    // A 403 for another reason is a final refusal that a new sign-in would not change, so it is
    // reported below.
    if (r.status == 403 && ParseBearerChallenge(challenge).error != "insufficient_scope") break;
    // Passes on the exact header value that was refused. If the sign-in itself fails, Send ends
    // with that error.
    TRY(oauth_->Challenge(ctx, authorization, r.status, challenge));
  }
  // An answer without the header keeps the id already stored.
  if (std::string id = r.Header("Mcp-Session-Id"); !id.empty()) {
    std::lock_guard lock(mu_);
    session_id_ = id;
  }
  if (r.status == 202 || r.status == 204) {
    if (initialized_notice) OpenServerStream();
    return Ok();
  }
  if (r.status < 200 || r.status >= 300) return HttpFailure(r);
  // Events were fed to the decoder as they arrived, but a JSON body is parsed here in one go,
  // since a piece may end in the middle of a value.
  if (event_stream) {
    decoder.Finish();
  } else if (!json_body.empty()) {
    DeliverJson(json_body, on_message_);
  }
  if (initialized_notice) OpenServerStream();
  return Ok();
}

// The server's own messages (logging, requests) may come on a GET stream.
void StreamableHttpTransport::OpenServerStream() {
  std::lock_guard lock(mu_);
  // A thread that has ended but is not joined is still joinable, so the stream is started at most
  // once. Testing closed_ under the lock keeps a thread from starting once Close has set it.
  if (stream_.joinable() || closed_) return;
  stream_ = std::thread([this] {
    int failures = 0;
    while (!stream_ctx_.Done() && failures < 5) {
      http::Request req;
      req.url = url_;
      req.headers = RequestHeaders(true);
      // The sign-in is asked again on each round, so a renewed token is picked up. A 401 is not
      // answered here; it counts as a failure.
      Authorize(stream_ctx_, req.headers);
      req.follow_redirects = false;
      http::SseDecoder decoder([this](const http::SseEvent& e) {
        if (e.event == "message") DeliverJson(e.data, on_message_);
        return true;
      });
      req.on_body = [&](std::string_view piece) { return decoder.Feed(piece); };
      Result<http::Response> r = client_.Do(stream_ctx_, req);
      // Close cancels this context, so an error after that is no failure to count.
      if (stream_ctx_.Done()) return;
      if (r.ok() && (r->status == 405 || r->status == 404 || r->status == 400)) return;  // not offered
      failures = r.ok() && r->status == 200 ? 0 : failures + 1;
      // Waits 1 s after a stream that ended normally, and 2, 4, 8, 16 and 16 s after successive
      // failures; the fifth in a row ends the loop. A 200 resets the count.
      stream_ctx_.WaitFor(std::chrono::seconds(1 << std::min(failures, 4)));
    }
  });
}

void StreamableHttpTransport::Close() {
  std::string session;
  {
    // The lock is released before the join, because the stream thread takes it in RequestHeaders
    // and would otherwise block for good. Close must not run on the stream thread, which cannot
    // join itself.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    session = session_id_;
  }
  stream_ctx_.Cancel();
  if (stream_.joinable()) stream_.join();
  if (!session.empty()) {
    http::Request req;
    req.method = "DELETE";
    req.url = url_;
    req.headers = configured_;
    req.headers.emplace_back("Mcp-Session-Id", session);
    // stream_ctx_ is already cancelled, so the farewell needs a context of its own. Its result is
    // ignored, since the session is over on this side either way.
    Authorize(Context::Background(), req.headers);
    req.follow_redirects = false;
    req.total_timeout = std::chrono::seconds(2);
    (void)client_.Do(Context::Background(), req);
  }
}

SseTransport::SseTransport(std::string url, std::map<std::string, std::string> headers)
    : url_(std::move(url)), configured_(Canonical(headers)) {}

SseTransport::~SseTransport() { SseTransport::Close(); }

Status SseTransport::Start(MessageHandler on_message, CloseHandler on_close) {
  // Shared with the thread, which can outlive this call and still write to it.
  auto failure = std::make_shared<std::optional<Error>>();
  stream_ = std::thread([this, on_message = std::move(on_message), on_close = std::move(on_close), failure] {
    http::Request req;
    req.url = url_;
    req.headers = configured_;
    req.headers.emplace_back("Accept", "text/event-stream");
    req.follow_redirects = false;
    http::SseDecoder decoder([&](const http::SseEvent& e) {
      if (e.event == "endpoint") {
        std::lock_guard lock(mu_);
        post_url_ = ResolveUrl(url_, std::string(TrimSpace(e.data)));
        cv_.notify_all();
      } else if (e.event == "message") {
        DeliverJson(e.data, on_message);
      }
      return true;
    });
    req.on_body = [&](std::string_view piece) { return decoder.Feed(piece); };
    Result<http::Response> r = client_.Do(stream_ctx_, req);
    // Every end of the stream is a reason to close, even a 200 that simply finished.
    Error why = !r.ok() ? r.error() : r->status != 200 ? HttpFailure(*r) : Error("event stream ended");
    {
      std::lock_guard lock(mu_);
      *failure = why;
      cv_.notify_all();
    }
    // Called without the lock, so the handler may use methods that take it. It also runs when
    // Start itself reports the failure.
    on_close(why);
  });
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so an endpoint named earlier is not missed. After a
  // timeout the thread keeps running until Close.
  bool named = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !post_url_.empty() || failure->has_value(); });
  // An endpoint wins over a failure: if the stream named one and then broke, Start succeeds and
  // on_close reports the end.
  if (!post_url_.empty()) return Ok();
  if (failure->has_value()) return **failure;
  if (!named) return Error("SSE server named no message endpoint within 30s", ErrorCode::kDeadlineExceeded);
  return Error("SSE connection failed");
}

// Success means only that the server accepted the post; the answer arrives on the event stream.
// The endpoint is copied so that the lock is not held during the request.
Status SseTransport::Send(const Context& ctx, const Json& message) {
  std::string post_url;
  {
    std::lock_guard lock(mu_);
    post_url = post_url_;
  }
  http::Request req;
  req.method = "POST";
  req.url = post_url;
  // Credentials configured for the server go to its own host only.
  if (OriginOf(post_url) == OriginOf(url_)) req.headers = configured_;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = EncodeJson(message);
  req.follow_redirects = false;
  http::Response r = TRY(client_.Do(ctx, req));
  if (r.status < 200 || r.status >= 300) return HttpFailure(r);
  return Ok();
}

void SseTransport::Close() {
  // Cancelling ends the request the thread is blocked in; without it the join could wait as long
  // as the server keeps the stream open. If the stream was still live, on_close runs before the
  // join returns.
  stream_ctx_.Cancel();
  if (stream_.joinable()) stream_.join();
}

}  // namespace tarnwick::mcp
