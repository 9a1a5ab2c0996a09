/*
 * Answers the protocol's requests from a table of tools and a table of prompts, over standard
 * input/output or HTTP. Both transports lead to Dispatch, which hands "tools/call" to CallTool to
 * check the arguments and run the handler; over stdio a call may reach CallTool straight from its
 * text instead. HTTP adds sessions, which outlive a single POST and let one POST cancel a request
 * that another is still running. The session map and each session's running requests have their
 * own mutexes, but the tool and prompt tables have none, so they must be filled before serving
 * starts.
 */
#include "mcp/server.h"

#include "base/format.h"
#include "base/ids.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "mcp/stdio.h"

namespace tarnwick::mcp {

namespace {

// How long requests read before the end of input may still run.
constexpr std::chrono::seconds kFinishGrace{5};

}  // namespace

void Server::AddTool(Tool tool, ToolHandler handler) {
  // The check is compiled before the push_back below moves the tool, and its schema with it, away.
  ArgumentCheck check = CompileArgumentCheck(tool.input_schema);
  tools_.push_back({std::move(tool), std::move(check), std::move(handler)});
}

void Server::AddPrompt(std::string name, std::string description, PromptHandler handler) {
  // The JSON object is stored in the form "prompts/list" sends, so listing copies it and
  // "prompts/get" compares its "name" member.
  prompts_.emplace_back(Json{{"name", std::move(name)}, {"description", std::move(description)}}, std::move(handler));
}

Result<Reply> Server::Dispatch(const std::string& method, const Json& params, RequestContext& rc) {
  if (method == "initialize") {
    std::string asked = StringField(params, "protocolVersion");
    Json caps{{"tools", Json::object()}, {"logging", Json::object()}};
    // Prompts are announced only if one is registered by the time the client initializes; tools
    // are announced even when there are none.
    if (!prompts_.empty()) caps["prompts"] = Json::object();
    // A supported version is echoed and any other is answered with our latest: asked for
    // "2025-03-26" we answer the same, asked for "1999-01-01" we answer kLatestProtocolVersion and
    // leave the client to decide whether to go on.
    return Json{{"protocolVersion", IsSupportedProtocolVersion(asked) ? asked : kLatestProtocolVersion},
                {"capabilities", caps},
                {"serverInfo", {{"name", info_.name}, {"version", info_.version}}}};
  }
  if (method == "ping" || method == "logging/setLevel") return Json::object();
  if (method == "tools/list") {
    Json list = Json::array();
    for (const ServedTool& served : tools_) list.push_back(ToJson(served.tool));
    return Json{{"tools", std::move(list)}};
  }
  if (method == "tools/call") {
    const Json* name = FindField(params, "name");
    // Stays empty for an absent or non-string name, so that CallTool can tell a malformed request
    // from an unknown tool. The view points into params, which outlives the call.
    std::optional<std::string_view> name_text;
    if (name != nullptr && name->is_string()) name_text = name->get_ref<const std::string&>();
    return CallTool(name_text, FindField(params, "arguments"), rc);
  }
  if (method == "prompts/list") {
    Json list = Json::array();
    for (const auto& [prompt, handler] : prompts_) list.push_back(prompt);
    return Json{{"prompts", std::move(list)}};
  }
  if (method == "prompts/get") {
    std::string name = StringField(params, "name");
    for (const auto& [prompt, handler] : prompts_) {
      // The first prompt registered under the name answers. TRY returns the handler's error as the
      // error of the request.
      if (prompt["name"] == name) return Reply(TRY(handler(ObjectField(params, "arguments"))));
    }
    return Error("unknown prompt: " + name, ErrorCode::kInvalidArgument);
  }
  return Error("Method not found: " + method, ErrorCode::kNotFound);
}

Result<Reply> Server::CallTool(std::optional<std::string_view> name, const Json* args_field, RequestContext& rc) {
  if (!name) return Error("Invalid params: name must be a string", ErrorCode::kInvalidArgument);
  // An explicit null passes here and counts as absent below; an array, text or number is refused.
  if (args_field != nullptr && !args_field->is_object() && !args_field->is_null()) {
    return Error("Invalid params: arguments must be an object", ErrorCode::kInvalidArgument);
  }
  // Static, so that args can refer to either object without copying and the reference holds for
  // the whole call.
  static const Json kNoArguments = Json::object();
  const Json& args = args_field != nullptr && args_field->is_object() ? *args_field : kNoArguments;
  for (const ServedTool& served : tools_) {
    if (served.tool.name != *name) continue;
    // Runs before the handler, so a handler sees only arguments that passed the check made from
    // its tool's schema.
    TRY(CheckArguments(served.check, args));
    ToolCall call{rc.ctx, rc.progress_token, nullptr};
    // Captures rc by reference, so a handler must not keep call.progress for use after it has
    // returned.
    call.progress = [&rc](double progress, const std::string& message) -> Status {
      // Without a token there is nothing to tie the progress to, so the report is dropped and
      // counts as success; handlers need not test for a token themselves.
      if (rc.progress_token.is_null()) return Ok();
      Json p{{"progressToken", rc.progress_token}, {"progress", progress}};
      if (!message.empty()) p["message"] = message;
      return rc.notify("notifications/progress", std::move(p));
    };
    // A handler that returns an Error fails the whole request, while a result with is_error set is
    // still a normal reply that carries the flag.
    CallToolResult result = TRY(served.handler(args, call));
    return Reply::Encoded(EncodeCallToolResult(result));
  }
  return Error("unknown tool: " + std::string(*name), ErrorCode::kInvalidArgument);
}

Result<Reply> Server::CallToolFromText(const std::vector<RawMember>& params, RequestContext& rc) {
  // A view into either the params' text or name_document, which is why name_document is declared
  // outside the loop: it must live until CallTool has run.
  std::optional<std::string_view> name;
  std::optional<Json> name_document, args;
  for (const RawMember& m : params) {
    if (m.key == "name") {
      // A text with no escape is its bytes between the quotes.
      if (m.value.front() == '"' && m.value.find('\\') == std::string_view::npos) {
        // Drops the two quotes: for "echo", six bytes with them, this takes four bytes from
        // position 1.
        name = m.value.substr(1, m.value.size() - 2);
      } else if (name_document = ReadJson(m.value); name_document && name_document->is_string()) {
        name = name_document->get_ref<const std::string&>();
      }
    }
    if (m.key == "arguments") args = ReadJson(m.value);
  }
  Result<Reply> reply = CallTool(name, args ? &*args : nullptr, rc);
  // The library's destructor first moves a container's members into a list
  // it allocates; emptied beforehand, the usual flat arguments need none.
  if (args && args->is_object()) args->get_ref<Json::object_t&>().clear();
  return reply;
}

Status Server::ServeStdio(const Context& ctx, int in_fd, int out_fd) {
  auto transport = std::make_unique<LineTransport>(in_fd, out_fd);
  transport->set_answer_parse_errors(true);
  auto peer = std::make_shared<Peer>(std::move(transport));
  peer->set_finish_requests_on_close(true);
  for (const char* method : {"initialize", "ping", "logging/setLevel", "tools/list", "tools/call", "prompts/list",
                             "prompts/get"}) {
    // Each handler keeps its own copy of its method name and forwards to Dispatch, so these
    // methods behave as they do over HTTP.
    peer->OnRequest(method, [this, m = std::string(method)](const Json& params, RequestContext& rc) {
      return Dispatch(m, params, rc);
    });
  }
  // A tool call in the usual form is answered from its text: only its
  // arguments become a document.
  peer->OnRequestText("tools/call", [this](const std::vector<RawMember>& params, RequestContext& rc) {
    return CallToolFromText(params, rc);
  });
  // Nothing waits for this notice: Dispatch answers requests whether or not it has come.
  peer->OnNotification("notifications/initialized", [](const Json&) {});
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  peer->OnClose([&](const Error&) {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  TRY(peer->Start());
  {
    // Taking mu before notifying closes the gap between the waiter's test of ctx.Done() and its
    // sleep; without it a cancellation in that gap could go unnoticed. The hook is set before this
    // thread locks mu, and mu is released before the hook is destroyed, so the callback can't be
    // blocked by either step.
    CancelHook wake = ctx.OnCancel([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended || ctx.Done(); });
  }
  // The client closed its end: answer what it asked before it did.
  if (!ctx.Done()) peer->FinishRequests(kFinishGrace);
  // On cancellation this is reached at once, with no grace for running requests.
  peer->Close();
  return Ok();
}

Status Server::ServeHttp(const Context& ctx, const std::string& address, const std::string& access_token) {
  // The last colon splits off the port, so an IPv6 host keeps its own: "[::1]:8080" gives "[::1]",
  // then "::1" without the brackets, and port 8080.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("invalid address " + Quote(address) + ": missing port");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = std::atoi(address.substr(colon + 1).c_str());
  if (!http::IsLoopbackHost(host.empty() ? "0.0.0.0" : host)) {
    logger::WarnExposed("MCP server", address);
  }
  tools::Listener listener = TRY(tools::ListenExactly(host, port));
  // Said once the port is taken, so that a client that waits for it can connect.
  logger::LogListening("MCP server", host, listener.port, "/mcp");
  http::Server server({.access_token = access_token});
  MountHttp(server, "/mcp");
  return server.Serve(ctx, std::move(listener));
}

// ---- streamable HTTP ----

struct Server::HttpSession {
  std::mutex mu;
  std::map<std::string, Context> in_flight;  // by request id JSON
};

void Server::MountHttp(http::Server& server, const std::string& path) {
  server.Handle(path, [this](const http::ServerRequest& req, http::ResponseWriter& w) {
    if (req.method == "POST") return ServeHttpPost(req, w);
    if (req.method == "DELETE") {
      std::lock_guard lock(sessions_mu_);
      // Only the map's reference goes. A POST still running holds its own shared_ptr, so its
      // session stays valid until it finishes.
      bool known = sessions_.erase(req.Header("Mcp-Session-Id")) > 0;
      return http::SendError(w, known ? 200 : 404, known ? "session ended" : "Session not found");
    }
    // No stream of the server's own: every message answers a request.
    w.SetHeader("Allow", "POST, DELETE");
    http::SendError(w, 405, "Method Not Allowed");
  });
}

void Server::ServeHttpPost(const http::ServerRequest& req, http::ResponseWriter& w) {
  auto reply_error = [&](int status, int code, const std::string& message) {
    (void)w.Send(status, "application/json", EncodeJson(ErrorResponse(Json(), code, message)));
  };
  Result<Json> body = ParseJson(req.body);
  if (!body.ok()) return reply_error(400, kParseError, "Parse error: " + body.error().ToString());
  std::vector<Json> messages;
  if (body->is_array()) {
    // Moves out the elements but leaves body an array, which the end of this method tests to
    // choose between a single answer and a batch.
    for (Json& m : *body) messages.push_back(std::move(m));
  } else {
    messages.push_back(std::move(body).value());
  }
  // Every message is checked before any is acted on, so one malformed message refuses the whole
  // batch with nothing run.
  for (const Json& m : messages) {
    if (StringField(m, "jsonrpc") != "2.0") return reply_error(400, kInvalidRequest, "Invalid Request");
    if (!ParamsAreObject(m)) return reply_error(400, kInvalidParams, "Invalid params: params must be an object");
    const Json* method = FindField(m, "method");
    if (method != nullptr && !method->is_string()) return reply_error(400, kInvalidRequest, "Invalid Request");
  }
  // A request without the header is accepted; only a version that is named and unsupported is
  // refused.
  if (std::string v = req.Header("Mcp-Protocol-Version"); !v.empty() && !IsSupportedProtocolVersion(v)) {
    return reply_error(400, kInvalidRequest, "Unsupported protocol version: " + v);
  }

  // Only an initialize sent alone opens a session. Inside a batch it needs an existing session ID
  // like other messages.
  bool initialize = messages.size() == 1 && StringField(messages[0], "method") == "initialize";
  std::shared_ptr<HttpSession> session;
  std::string session_id = req.Header("Mcp-Session-Id");
  {
    std::lock_guard lock(sessions_mu_);
    if (initialize) {
      session_id = NewKsuid();
      session = std::make_shared<HttpSession>();
      if (sessions_.size() >= 10000) sessions_.erase(sessions_.begin());  // bounded: the oldest key goes
      sessions_[session_id] = session;
    } else if (session_id.empty()) {
      return reply_error(400, kInvalidRequest, "Bad Request: missing session ID");
    } else if (auto it = sessions_.find(session_id); it != sessions_.end()) {
      session = it->second;
    } else {
      return reply_error(404, kInvalidRequest, "Session not found");
    }
  }
  w.SetHeader("Mcp-Session-Id", session_id);

  // Points into messages, which must not change from here on.
  std::vector<const Json*> requests;
  for (const Json& m : messages) {
    bool has_method = m.contains("method") && m["method"].is_string();
    // A null id counts as none, so such a message is not answered.
    bool has_id = m.contains("id") && !m["id"].is_null();
    if (has_method && has_id) {
      requests.push_back(&m);
    } else if (has_method && m["method"] == "notifications/cancelled") {
      Json params = ObjectField(m, "params");
      const Json* request_id = FindField(params, "requestId");
      std::lock_guard lock(session->mu);
      // The key is the id's JSON text, as stored below, so the number 7 and the text "7" stay
      // distinct. A missing requestId looks up "null", which is never a key because requests with
      // a null id aren't run. An unknown or finished id is ignored.
      if (auto it = session->in_flight.find(request_id != nullptr ? request_id->dump() : "null");
          it != session->in_flight.end()) {
        it->second.Cancel();
      }
    }
  }
  if (requests.empty()) {
    (void)w.Send(202, "", "");
    return;
  }

  // Answers go back as JSON; once a request sends a notification first, the
  // answer becomes an event stream.
  std::mutex out_mu;
  bool streaming = false;
  std::vector<std::string> answers;
  // Call with out_mu held: it guards both streaming and the writes to w, and a handler may notify
  // from another thread.
  auto stream_event = [&](std::string_view m) -> Status {
    if (!streaming) {
      w.SetHeader("Content-Type", "text/event-stream");
      w.SetHeader("Cache-Control", "no-cache");
      TRY(w.BeginStream(200));
      streaming = true;
    }
    return w.Write(std::string("event: message\ndata: ").append(m).append("\n\n"));
  };
  for (const Json* m : requests) {
    Json id = (*m)["id"];
    std::string method = StringField(*m, "method");
    Json params = ObjectField(*m, "params");
    Context ctx = Context::WithCancel(w.context());
    {
      std::lock_guard lock(session->mu);
      // Registered before the handler starts, so that a cancellation arriving in another POST of
      // this session can find it.
      session->in_flight[id.dump()] = ctx;
    }
    RequestContext rc{ctx, id, Json(), nullptr};
    Json meta = ObjectField(params, "_meta");
    if (const Json* token = FindField(meta, "progressToken"); token != nullptr) rc.progress_token = *token;
    rc.notify = [&](const std::string& nm, Json np) -> Status {
      std::lock_guard lock(out_mu);
      return stream_event(EncodeJson(Json{{"jsonrpc", "2.0"}, {"method", nm}, {"params", std::move(np)}}));
    };
    Result<Reply> result = CallHandler(
        [this, &method](const Json& p, RequestContext& r) { return Dispatch(method, p, r); }, params, rc);
    {
      std::lock_guard lock(session->mu);
      // Removed as soon as the handler is done; a later cancellation finds nothing to cancel.
      session->in_flight.erase(id.dump());
    }
    std::string answer = EncodeResponse(id, std::move(result));
    std::lock_guard lock(out_mu);
    if (streaming) {
      (void)stream_event(answer);
    } else {
      answers.push_back(std::move(answer));
    }
  }
  if (streaming) return;
  // A batch is answered with a batch, in compact form like each answer.
  std::string reply = answers.size() == 1 && !body->is_array() ? std::move(answers[0]) : "[" + Join(answers, ",") + "]";
  (void)w.Send(200, "application/json", reply);
}

}  // namespace tarnwick::mcp
