/*
 * Runs both directions of one JSON-RPC connection. An incoming message is tried as text by
 * ReceiveText or arrives as a document at Receive and Dispatch; either way a request ends in
 * RunRequest, which lists it in incoming_, runs its handler and sends the encoded answer. Call
 * works the other way: it puts a Pending in pending_ under a fresh integer id and sleeps on cv_
 * until Dispatch stores the response, its ctx is cancelled or Closed ends the connection. mu_
 * guards those two tables and the handler count, while the handler maps are read without it and so
 * must be complete before Start.
 */
#include "mcp/jsonrpc.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "logger/logger.h"

namespace tarnwick::mcp {

namespace {

// A request's key in incoming_: its id's JSON text. An integer id, the usual
// kind, is written without the encoder and fits a short string.
std::string RequestKey(const Json& id) {
  // Unsigned goes first because is_number_integer also holds for unsigned values:
  // 18446744073709551615 read as int64_t would give the key "-1".
  if (id.is_number_unsigned()) return std::to_string(id.get<uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  // A text id keeps its quotes, so the id "7" and the id 7 have different keys.
  return id.dump();
}

// Handlers read the peer's params with checks; a JSON type error that one
// of them still meets ends that request, never the process.
template <class Handler, class Params>
Result<Reply> CallGuarded(const Handler& handler, const Params& params, RequestContext& rc) {
  try {
    return handler(params, rc);
  } catch (const Json::exception& e) {
    // RpcCode turns this code into -32602, so the peer sees its params blamed and not an internal
    // error.
    return Error(std::string("Invalid params: ") + e.what(), ErrorCode::kInvalidArgument);
  }
}

// The value of the member named key, or none.
const RawMember* FindRawMember(const std::vector<RawMember>& members, std::string_view key) {
  for (const RawMember& m : members) {
    // The pointer leads into members and holds until that vector changes.
    if (m.key == key) return &m;
  }
  return nullptr;
}

}  // namespace

int RpcCode(const Error& error) {
  switch (error.code()) {
    case ErrorCode::kInvalidArgument: return kInvalidParams;
    case ErrorCode::kNotFound: return kMethodNotFound;
    default: return kInternalError;
  }
}

Json ErrorResponse(const Json& id, int code, const std::string& message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  // Null when the message had no id to quote, as for an empty batch or a message that is not an
  // object.
  response["id"] = id;
  response["error"] = std::move(error);
  return response;
}

bool ParamsAreObject(const Json& message) {
  const Json* params = FindField(message, "params");
  return params == nullptr || params->is_object() || params->is_null();
}

// The text must not be empty: EncodeResponse tells the two forms apart by encoded.empty() and
// would answer with the null document instead.
Reply Reply::Encoded(std::string text) {
  Reply reply{Json()};  // no document, not even an empty one
  reply.encoded = std::move(text);
  return reply;
}

std::string EncodeResponse(const Json& id, Result<Reply> reply) {
  if (!reply.ok()) return EncodeJson(ErrorResponse(id, RpcCode(reply.error()), reply.error().ToString()));
  if (reply->encoded.empty()) {
    // The keys in the order a document would hold them.
    JsonWriter w;
    w.BeginObject().Key("id").Value(id).Key("jsonrpc").String("2.0").Key("result").Value(reply->result).EndObject();
    return w.Take();
  }
  // An encoded result gets the rest of the answer put around it where it
  // lies, which costs less than copying it out. A usual id is short enough
  // to need no allocation of its own.
  std::string id_text = id.is_number_unsigned()  ? fmt::format_int(id.get<uint64_t>()).str()
                        : id.is_number_integer() ? fmt::format_int(id.get<int64_t>()).str()
                                                 : EncodeJson(id);
  constexpr std::string_view kOpen = "{\"id\":", kRest = ",\"jsonrpc\":\"2.0\",\"result\":";
  std::string answer = std::move(reply->encoded);
  // One insert opens room for the whole prefix, so the result shifts once. For id 7 that is 6 + 1
  // + 26 = 33 characters, which the three copies below fill exactly; a result {} becomes
  // {"id":7,"jsonrpc":"2.0","result":{}}.
  answer.insert(0, kOpen.size() + id_text.size() + kRest.size(), ' ');
  // Taken after the insert, which may move the buffer.
  char* at = answer.data();
  at = std::copy(kOpen.begin(), kOpen.end(), at);
  at = std::copy(id_text.begin(), id_text.end(), at);
  std::copy(kRest.begin(), kRest.end(), at);
  answer += '}';
  return answer;
}

Status Transport::SendEncoded(const Context& ctx, std::string message) {
  return Send(ctx, TRY(ParseJson(message)));
}

// Shared by the waiting Call and the receiving thread. response is written under mu_; on_progress
// is set before the entry enters pending_ and stays unchanged, so it may be called without the
// lock.
struct Peer::Pending {
  std::optional<Json> response;
  ProgressHandler on_progress;
};

Peer::Peer(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

// Handlers of incoming requests hold the peer, so none runs any more here.
Peer::~Peer() { Close(); }

// Registering a method again replaces its handler. RunRequest's closures keep a pointer to the
// map's entry, so entries must stay put while requests run.
void Peer::OnRequest(std::string method, RequestHandler handler) { request_handlers_[std::move(method)] = std::move(handler); }

void Peer::OnRequestText(std::string method, TextRequestHandler handler) {
  text_request_handlers_[std::move(method)] = std::move(handler);
}

void Peer::OnNotification(std::string method, NotificationHandler handler) {
  notification_handlers_[std::move(method)] = std::move(handler);
}

void Peer::OnClose(std::function<void(const Error&)> handler) { on_close_ = std::move(handler); }

Status Peer::Start() {
  // The peer owns the transport, so a strong pointer in the callbacks would form a cycle that
  // keeps both alive. The peer must already be held by a shared_ptr here; otherwise weak is empty
  // and incoming messages are dropped.
  std::weak_ptr<Peer> weak = weak_from_this();
  if (!text_request_handlers_.empty()) {
    transport_->OfferText([weak](std::string_view text) {
      auto self = weak.lock();
      return self != nullptr && self->ReceiveText(text);
    });
  }
  return transport_->Start(
      [weak](Json message) {
        if (auto self = weak.lock()) self->Receive(std::move(message));
      },
      [weak](const Error& why) {
        if (auto self = weak.lock()) self->Closed(why);
      });
}

void Peer::Receive(Json message) {
  if (message.is_array()) {  // a batch
    if (message.empty()) SendError(Json(), kInvalidRequest, "Invalid Request");
    // A nested array is no batch of its own: Dispatch answers it as an invalid request.
    for (Json& m : message) Dispatch(std::move(m));
  } else {
    Dispatch(std::move(message));
  }
}

void Peer::SendError(const Json& id, int code, const std::string& message) {
  (void)transport_->Send(Context::Background(), ErrorResponse(id, code, message));
}

// Sorts a message by its fields: method and id make a request, a method alone a notification, an
// id alone a response. What fits none of these is dropped.
void Peer::Dispatch(Json message) {
  if (!message.is_object()) {
    SendError(Json(), kInvalidRequest, "Invalid Request");
    return;
  }
  const Json* method_field = FindField(message, "method");
  const Json* id_field = FindField(message, "id");
  bool has_method = method_field != nullptr && method_field->is_string();
  // A null id counts as none, so {"method":"x","id":null} is taken as a notification and gets no
  // answer.
  bool has_id = id_field != nullptr && !id_field->is_null();
  if (method_field != nullptr && !has_method) {
    // A method that is not a text: a request we cannot route, answered when it has an id.
    if (has_id) SendError(*id_field, kInvalidRequest, "Invalid Request: method must be a string");
    return;
  }
  std::string method = StringField(message, "method");
  if (has_method && has_id) {
    HandleRequest(method, std::move(message));
    return;
  }
  if (has_method) {
    if (!ParamsAreObject(message)) {
      // Without an id there is nothing to answer to, so the log is the one trace of it.
      logger::Warning("MCP: dropped notification {} with params that are not an object", method);
      return;
    }
    Json params = ObjectField(message, "params");
    if (method == "notifications/cancelled") {
      const Json* request_id = FindField(params, "requestId");
      // Built as RunRequest builds it, so the two compare equal for the same id. Without a
      // requestId the key is "", which matches no request, since JSON text has at least one
      // character.
      std::string key = request_id != nullptr ? RequestKey(*request_id) : "";
      std::lock_guard lock(mu_);
      for (const Incoming& request : incoming_) {
        if (request.key == key) request.ctx.Cancel();
      }
      return;
    }
    if (method == "notifications/progress") {
      const Json* token = FindField(params, "progressToken");
      // Call hands out its integer request ids as tokens, so a token of another type belongs to no
      // call.
      if (token == nullptr || !token->is_number_integer()) return;
      std::shared_ptr<Pending> p;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(token->get<int64_t>());
        // The shared pointer is copied so that the handler runs after mu_ is released: it may call
        // back into the peer, and Call may erase the entry meanwhile.
        if (it != pending_.end()) p = it->second;
      }
      if (p && p->on_progress) p->on_progress(params);
      return;
    }
    // The two methods above return before this, so a handler registered for them is not reached.
    // An unknown notification is dropped, as it expects no answer.
    if (auto it = notification_handlers_.find(method); it != notification_handlers_.end()) it->second(params);
    return;
  }
  if (has_id && id_field->is_number_integer()) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id_field->get<int64_t>());
    // A late answer, to a call that was cancelled or failed to send, finds no entry and is
    // dropped.
    if (it == pending_.end()) return;
    it->second->response = std::move(message);
    cv_.notify_all();
  }
}

void Peer::HandleRequest(const std::string& method, Json message) {
  // Dispatch has found a non-null id, so the lookup cannot miss.
  Json id = std::move(*message.find("id"));
  if (!ParamsAreObject(message)) {
    SendError(id, kInvalidParams, "Invalid params: params must be an object");
    return;
  }
  auto handler = request_handlers_.find(method);
  if (handler == request_handlers_.end()) {
    SendError(id, kMethodNotFound, "Method not found: " + method);
    return;
  }
  Json params;
  if (auto it = message.find("params"); it != message.end() && it->is_object()) {
    params = std::move(*it);
  } else {
    // Absent and null params both become {}, so handlers can count on an object.
    params = Json::object();
  }
  Json progress_token;
  if (const Json* meta = FindField(params, "_meta"); meta != nullptr) {
    // Copied, because token points into params, which the closure below takes over.
    if (const Json* token = FindField(*meta, "progressToken"); token != nullptr) progress_token = *token;
  }
  // Handlers are all registered before Start, so the entry outlives the call.
  RunRequest(std::move(id), std::move(progress_token),
             [handler = &handler->second, params = std::move(params)](RequestContext& rc) {
               return CallHandler(*handler, params, rc);
             });
}

// Each return of false comes before RunRequest and sends nothing, so the transport can decode the
// same text and pass it to Receive without the request being handled twice. Errors are left to
// that path to answer.
bool Peer::ReceiveText(std::string_view text) {
  // The message's members, and those of its params, read in one pass.
  std::vector<RawMember>& members = text_members_;
  std::vector<RawMember>& param_members = text_param_members_;
  if (!ReadRawMembers(text, members, "params", param_members)) return false;
  const RawMember* method = FindRawMember(members, "method");
  const RawMember* id = FindRawMember(members, "id");
  const RawMember* params_member = FindRawMember(members, "params");
  // Values are raw JSON text. A backslash means the name would need decoding before it could be
  // compared.
  if (method == nullptr || method->value.front() != '"' || method->value.find('\\') != std::string_view::npos) {
    return false;
  }
  char id_start = id != nullptr ? id->value.front() : 0;
  // The first character is enough to tell a JSON value's type: a quote starts a text, a minus or
  // digit a number. The 0 of a missing id fails here, which turns notifications away.
  if (!(id_start == '"' || id_start == '-' || (id_start >= '0' && id_start <= '9'))) return false;
  std::string_view params = params_member != nullptr && params_member->value != "null" ? params_member->value : "{}";
  if (params.front() != '{') return false;
  // Cuts off the quotes: "tools/call" with them has 12 characters, and substr(1, 10) leaves the
  // name.
  auto handler = text_request_handlers_.find(method->value.substr(1, method->value.size() - 2));
  if (handler == text_request_handlers_.end()) return false;
  // The params outlive the text, which the transport reuses for its next
  // message: they are copied, and their members made to point into the
  // copy, which stays where it is however the request moves. A repeated or
  // escaped key, in the params or their "_meta", leaves the message to the
  // document.
  struct TextParams {
    std::string text;
    std::vector<RawMember> members;
  };
  // On the heap because a short string may keep its characters inside the string object: moving
  // the struct would leave the views behind, moving the pointer does not.
  auto owned = std::make_unique<TextParams>(TextParams{std::string(params), {}});
  owned->members.reserve(param_members.size());
  // Gives the same offset in the copy; view must lie within params. In {"a":1} the key is at
  // offset 2 and the value at 5.
  auto moved = [&](std::string_view view) {
    return std::string_view(owned->text).substr(static_cast<size_t>(view.data() - params.data()), view.size());
  };
  for (const RawMember& m : param_members) owned->members.push_back({moved(m.key), moved(m.value)});
  Json progress_token;
  if (const RawMember* meta = FindRawMember(owned->members, "_meta"); meta != nullptr && meta->value.front() == '{') {
    std::optional<std::vector<RawMember>> meta_members = ReadRawMembers(meta->value);
    if (!meta_members) return false;
    if (const RawMember* token = FindRawMember(*meta_members, "progressToken"); token != nullptr) {
      // A token that cannot be read counts as absent.
      progress_token = ReadJson(token->value).value_or(Json());
    }
  }
  std::optional<Json> id_value = ReadJson(id->value);
  if (!id_value) return false;
  RunRequest(std::move(*id_value), std::move(progress_token),
             [handler = &handler->second, params = std::move(owned)](RequestContext& rc) {
               return CallGuarded(*handler, params->members, rc);
             });
  return true;
}

// answer may be move-only, as ReceiveText's is with its unique_ptr; a std::function could not hold
// it.
template <class Answer>
void Peer::RunRequest(Json id, Json progress_token, Answer answer) {
  Context ctx = Context::WithCancel(Context::Background());
  uint64_t serial;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    serial = next_serial_++;
    // Listed before the handler starts, so that a cancellation arriving right after finds it.
    incoming_.push_back({RequestKey(id), serial, ctx});
    // Counted here and not on the new thread, or FinishRequests could see zero between the two.
    active_handlers_++;
  }
  auto run = [self = shared_from_this(), id = std::move(id), progress_token = std::move(progress_token), serial,
              ctx = std::move(ctx), answer = std::move(answer)]() mutable {
    RequestContext rc{ctx, id, std::move(progress_token), nullptr};
    // A request tells of its progress for as long as it may answer: after
    // the peer's input ended too, until it is cancelled. The request holds
    // the peer while rc lives; two plain pointers keep the notifier in the
    // function's own room, with no allocation.
    rc.notify = [peer = self.get(), &rc](const std::string& m, Json p) -> Status {
      if (rc.ctx.Done()) return rc.ctx.Err();
      return peer->SendNotification(m, std::move(p));
    };
    Result<Reply> result = answer(rc);
    // A request the peer cancelled gets no answer.
    if (!ctx.Done()) (void)self->transport_->SendEncoded(Context::Background(), EncodeResponse(id, std::move(result)));
    std::lock_guard lock(self->mu_);
    std::vector<Incoming>& incoming = self->incoming_;
    // Looked up by serial and not by id, since a repeated id would let one request remove the
    // other's entry.
    auto it = std::find_if(incoming.begin(), incoming.end(), [&](const Incoming& r) { return r.serial == serial; });
    if (it != incoming.end()) {
      // The last entry fills the gap, as order does not matter: removing A from A, B, C leaves C,
      // B. The test avoids moving an entry onto itself.
      if (it != incoming.end() - 1) *it = std::move(incoming.back());
      incoming.pop_back();
    }
    // Lowered after the answer went to the transport, so FinishRequests does not return early with
    // an answer still unsent.
    self->active_handlers_--;
    self->cv_.notify_all();
  };
  // When the transport hands off, Dispatch returns after the request is done. Otherwise the thread
  // is detached, and the self it holds keeps the peer alive.
  if (transport_->HandOffReceiving()) {
    run();
  } else {
    std::thread(std::move(run)).detach();
  }
}

Result<Reply> CallHandler(const RequestHandler& handler, const Json& params, RequestContext& rc) {
  return CallGuarded(handler, params, rc);
}

Result<Json> Peer::Call(const Context& ctx, const std::string& method, Json params, ProgressHandler on_progress) {
  auto pending = std::make_shared<Pending>();
  pending->on_progress = std::move(on_progress);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    // Checked in the same locked section that adds the entry: Closed sets closed_ under mu_, so a
    // call either sees it here or is woken by it later.
    if (closed_) return close_reason_ ? close_reason_->Wrap("connection closed") : Error("connection closed");
    id = next_id_++;
    // Added before sending, because the answer may arrive while Send is still running.
    pending_[id] = pending;
  }
  if (!params.is_object()) params = Json::object();
  // The id doubles as the token, so Dispatch finds the call in pending_ by either. It needs params
  // to be an object, which the line above ensures.
  if (pending->on_progress) params["_meta"]["progressToken"] = id;
  Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  Status sent = transport_->Send(ctx, request);
  if (!sent.ok()) {
    forget();
    // A send cut short by ctx may still have reached the peer, so the cancellation is sent as
    // well.
    if (ctx.Done()) {
      (void)Notify("notifications/cancelled", Json{{"requestId", id}, {"reason", ctx.Err().error().ToString()}});
      return std::move(ctx.Err()).error();
    }
    return std::move(sent).error();
  }
  {
    CancelHook wake = ctx.OnCancel([this] {
      // Taking mu_ keeps the wake-up from falling between the waiter's check and its sleep, where
      // it would be lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    // Declared after wake and so released before it is destroyed; its callback needs mu_.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending->response.has_value() || ctx.Done() || closed_; });
  }
  // Dispatch writes response through the map under mu_, so once the entry is gone nothing changes
  // it and it can be read below without the lock.
  forget();
  // An answer that did arrive wins over a cancellation or a close that came at the same time.
  if (!pending->response) {
    if (ctx.Done()) {
      (void)Notify("notifications/cancelled", Json{{"requestId", id}, {"reason", ctx.Err().error().ToString()}});
      return std::move(ctx.Err()).error();
    }
    std::lock_guard lock(mu_);
    return close_reason_ ? close_reason_->Wrap("connection closed") : Error("connection closed");
  }
  const Json& response = *pending->response;
  if (const Json* e = FindField(response, "error"); e != nullptr && !e->is_null()) {
    const Json* code_field = FindField(*e, "code");
    // A missing or non-integer code counts as an internal error. With code -32602 and message
    // "bad" the caller gets "MCP error -32602: bad" as kInvalidArgument; other codes become
    // kUnknown.
    int code = code_field != nullptr && code_field->is_number_integer() ? code_field->get<int>() : kInternalError;
    std::string message = e->is_string() ? e->get<std::string>() : StringField(*e, "message", "unknown error");
    return Error("MCP error " + std::to_string(code) + ": " + message,
                 code == kInvalidParams ? ErrorCode::kInvalidArgument : ErrorCode::kUnknown);
  }
  const Json* result = FindField(response, "result");
  if (result == nullptr || result->is_null()) return Json::object();
  if (!result->is_object()) return Error("invalid response: result is not an object", ErrorCode::kInvalidArgument);
  return *result;
}

Status Peer::Notify(const std::string& method, Json params) {
  if (closed_) return Error("connection closed");
  return SendNotification(method, std::move(params));
}

Status Peer::SendNotification(const std::string& method, Json params) {
  Json n{{"jsonrpc", "2.0"}, {"method", method}};
  // Null params are left out of the message and not written as null.
  if (!params.is_null()) n["params"] = std::move(params);
  return transport_->Send(Context::Background(), n);
}

void Peer::Closed(const Error& why) {
  // Copied under the lock but called after it is released, since the handler may call methods that
  // take mu_.
  std::function<void(const Error&)> on_close;
  {
    std::lock_guard lock(mu_);
    // The first reason stays. A later call, such as the transport reporting the end that Close
    // caused, does nothing.
    if (closed_) return;
    closed_ = true;
    close_reason_ = why;
    if (!finish_requests_on_close_) {
      for (const Incoming& request : incoming_) request.ctx.Cancel();
    }
    on_close = on_close_;
    cv_.notify_all();
  }
  if (on_close) on_close(why);
}

// Returns right after cancelling, without waiting for the cancelled handlers to end.
void Peer::FinishRequests(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, grace, [&] { return active_handlers_ == 0; });
  for (const Incoming& request : incoming_) request.ctx.Cancel();
}

void Peer::Close() {
  // Closed tests again under mu_, so two threads passing here do no harm. The transport is closed
  // even if the connection ended earlier, and again from the destructor, so its Close must accept
  // repeated calls.
  if (!closed_) Closed(Error("connection closed"));
  transport_->Close();
}

}  // namespace tarnwick::mcp
