// JSON-RPC 2.0 over a message transport: requests with ids, responses,
// notifications, cancellation of requests both ways ("notifications/cancelled")
// and progress ("notifications/progress").
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace tarnwick::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The JSON-RPC code for an error a handler returns: kInvalidArgument gives
// invalid params, kNotFound method not found, anything else internal error.
int RpcCode(const Error& error);
Json ErrorResponse(const Json& id, int code, const std::string& message);
// A message's "params" is absent, null or an object (the only form MCP uses).
bool ParamsAreObject(const Json& message);

// What a request handler answers: a result document, or the result already
// written as compact JSON text by a hot path that builds no document.
struct Reply {
  Reply(Json result = Json::object()) : result(std::move(result)) {}
  static Reply Encoded(std::string text);
  Json result;
  std::string encoded;  // when not empty, the result's text; `result` is unused
};

// The response to request id, as compact JSON text: the reply as its result,
// or the error with its JSON-RPC code (RpcCode).
std::string EncodeResponse(const Json& id, Result<Reply> reply);

// Carries JSON-RPC messages to and from a peer.
class Transport {
 public:
  using MessageHandler = std::function<void(Json)>;
  using CloseHandler = std::function<void(const Error&)>;
  // Takes a message as text (true), or leaves it to be decoded for on_message.
  using TextHandler = std::function<bool(std::string_view text)>;
  virtual ~Transport() = default;
  // Starts receiving; on_message is called for every message, on_close once
  // when the peer is gone.
  virtual Status Start(MessageHandler on_message, CloseHandler on_close) = 0;
  // Sends one message; ctx bounds the sending (an HTTP transport receives
  // the answer to a request while it sends it).
  virtual Status Send(const Context& ctx, const Json& message) = 0;
  // Sends a response already encoded as compact JSON text. The default
  // decodes it for Send; a transport that carries text overrides it.
  virtual Status SendEncoded(const Context& ctx, std::string message);
  virtual void Close() = 0;
  // Called from within on_message by a handler that is about to do long
  // work on the receiving thread: another thread goes on receiving. False
  // when the transport cannot arrange that; the work then needs a thread of
  // its own.
  virtual bool HandOffReceiving() { return false; }
  // A transport that reads messages as text offers each one to handler
  // first, and decodes only those it leaves. Set before Start; the default
  // decodes every message.
  virtual void OfferText(TextHandler handler) {}
};

// What a request handler gets besides the parameters.
struct RequestContext {
  Context ctx;              // cancelled by the peer's cancellation or when the connection ends
  Json id;
  Json progress_token;      // from "_meta"; null when absent
  // Sends a notification related to this request (progress, logging).
  std::function<Status(const std::string& method, Json params)> notify;
};

using RequestHandler = std::function<Result<Reply>(const Json& params, RequestContext& rc)>;
// The same, given the params' members as their JSON text (ReadRawMembers of
// a well-formed object with no key twice).
using TextRequestHandler = std::function<Result<Reply>(const std::vector<RawMember>& params, RequestContext& rc)>;
using NotificationHandler = std::function<void(const Json& params)>;
using ProgressHandler = std::function<void(const Json& params)>;

// Runs a request handler; a JSON type error it still meets while reading the
// peer's params becomes an invalid-params error instead of an exception.
Result<Reply> CallHandler(const RequestHandler& handler, const Json& params, RequestContext& rc);

// One JSON-RPC connection. An incoming request runs on the thread that
// received it while the transport receives on another (or on a thread of its
// own when the transport cannot hand off), so a long request never blocks
// cancellations or pings, and a short one costs no thread hand-off.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(std::unique_ptr<Transport> transport);
  ~Peer();

  // Handlers are registered before Start.
  void OnRequest(std::string method, RequestHandler handler);
  // For a hot path that builds no document: a request of method that the
  // transport offers as text goes to this handler when it has the plain form
  // (one object, a method without escapes, an id that is a number or a text,
  // params an object or absent, no key twice); any other form goes to the
  // method's OnRequest handler, which must be registered as well.
  void OnRequestText(std::string method, TextRequestHandler handler);
  void OnNotification(std::string method, NotificationHandler handler);
  // Called once when the connection ends.
  void OnClose(std::function<void(const Error&)> handler);

  // When the peer's input ends, requests already received run to their end
  // and are answered (a client may write its requests and close its output);
  // FinishRequests bounds that wait. Off: they are cancelled at once.
  void set_finish_requests_on_close(bool on) { finish_requests_on_close_ = on; }
  // Waits up to grace for the running requests, then cancels what is left.
  void FinishRequests(std::chrono::milliseconds grace);

  Status Start();
  // Sends a request and waits for its answer. With on_progress a progress
  // token is sent and progress notifications are handed over. A cancelled ctx
  // tells the peer ("notifications/cancelled") and returns the ctx's error.
  Result<Json> Call(const Context& ctx, const std::string& method, Json params, ProgressHandler on_progress = nullptr);
  Status Notify(const std::string& method, Json params);
  void Close();
  bool closed() const { return closed_; }

  Transport& transport() { return *transport_; }

 private:
  struct Pending;
  void Receive(Json message);
  void Dispatch(Json message);
  void SendError(const Json& id, int code, const std::string& message);
  // Notify, also once the connection is closed.
  Status SendNotification(const std::string& method, Json params);
  // A message with a text method and an id.
  void HandleRequest(const std::string& method, Json message);
  // A message offered as text: true when it was a request in the plain form
  // of a method with a text handler, which now runs.
  bool ReceiveText(std::string_view text);
  // Runs a request: answer(rc) gives its reply. It runs on this thread while
  // another receives, or on a thread of its own.
  template <class Answer>
  void RunRequest(Json id, Json progress_token, Answer answer);
  void Closed(const Error& why);

  std::unique_ptr<Transport> transport_;
  std::map<std::string, RequestHandler> request_handlers_;
  std::map<std::string, TextRequestHandler, std::less<>> text_request_handlers_;
  // Room for the members of a message offered as text and of its params,
  // kept from one message to the next. Messages are received one at a
  // time, and a request is under way before another is received.
  std::vector<RawMember> text_members_, text_param_members_;
  std::map<std::string, NotificationHandler> notification_handlers_;
  std::function<void(const Error&)> on_close_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  // Requests under way, by their id's JSON text. They are few at a time, so
  // a list searched in full costs less than a tree. A repeated id is kept
  // twice, and a cancellation of it reaches both.
  struct Incoming {
    std::string key;
    uint64_t serial;
    Context ctx;
  };
  std::vector<Incoming> incoming_;
  uint64_t next_serial_ = 0;
  int active_handlers_ = 0;
  bool finish_requests_on_close_ = false;
  int64_t next_id_ = 1;
  std::atomic<bool> closed_{false};
  std::optional<Error> close_reason_;
};

}  // namespace tarnwick::mcp
