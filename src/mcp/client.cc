/*
 * Runs an MCP session over a Peer, which carries the requests, replies and notifications. Connect
 * must finish the handshake before a Client exists for callers: initialize, version check, then
 * the initialized notice. The later calls are thin wrappers that build parameters, wait on the
 * peer and convert the JSON result.
 */
#include "mcp/client.h"

#include "mcp/http_transport.h"

namespace tarnwick::mcp {

Result<std::unique_ptr<Client>> Client::Connect(std::unique_ptr<Transport> transport, ClientOptions options) {
  std::unique_ptr<Client> c(new Client());  // the constructor is private
  // Taken before the move empties `transport`; the version step below needs the concrete type.
  Transport* raw = transport.get();
  c->peer_ = std::make_shared<Peer>(std::move(transport));
  // Handlers are registered before Start so that a message arriving at once finds them.
  c->peer_->OnRequest("ping", [](const Json&, RequestContext&) -> Result<Reply> { return Reply(); });
  if (options.on_log) c->peer_->OnNotification("notifications/message", options.on_log);
  TRY(c->peer_->Start());

  Json params{{"protocolVersion", kLatestProtocolVersion},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", options.name}, {"version", options.version}}}};
  // A server that never answers must not hang start-up.
  Context init = Context::WithTimeout(Context::Background(), options.init_timeout);
  Result<Json> result = c->peer_->Call(init, "initialize", params);
  if (!result.ok()) {
    c->peer_->Close();
    // An expired context tells a timeout from a refusal or a broken connection; 30000 ms is
    // reported as "30s".
    if (init.Done()) {
      return Error("initialize: no answer within " + std::to_string(options.init_timeout.count() / 1000) + "s",
                   ErrorCode::kDeadlineExceeded);
    }
    return std::move(result).error().Wrap("initialize");
  }
  std::string version = StringField(*result, "protocolVersion");
  // The server may answer with a version other than the one offered; any supported one is
  // accepted.
  if (!IsSupportedProtocolVersion(version)) {
    c->peer_->Close();
    return Error("server speaks unsupported protocol version " + version);
  }
  c->protocol_version_ = version;
  c->server_info_ = ObjectField(*result, "serverInfo");
  // Must precede the notice below, whose POST, and the GET stream it opens, already carry the
  // version header.
  if (auto* http = dynamic_cast<StreamableHttpTransport*>(raw)) http->SetProtocolVersion(version);
  TRY(c->peer_->Notify("notifications/initialized", Json::object()));
  return c;
}

// Also cleans up when Connect returns early, since the half-built Client is destroyed then.
Client::~Client() { Close(); }

Result<std::vector<Tool>> Client::ListTools(const Context& ctx) {
  std::vector<Tool> tools;
  std::string cursor;
  // The page limit ends the loop even if a server keeps returning cursors; the tools gathered so
  // far are then returned.
  for (int page = 0; page < 1000; ++page) {
    Json params = Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    Json result = TRY(peer_->Call(ctx, "tools/list", params));
    if (result.contains("tools") && result["tools"].is_array()) {
      for (const Json& t : result["tools"]) {
        Result<Tool> tool = ToolFromJson(t);
        // A malformed entry is skipped, while a failed page request fails the whole listing.
        if (tool.ok()) tools.push_back(std::move(tool).value());
      }
    }
    cursor = result.contains("nextCursor") && result["nextCursor"].is_string() ? result["nextCursor"].get<std::string>() : "";
    if (cursor.empty()) break;
  }
  return tools;
}

Result<CallToolResult> Client::CallTool(const Context& ctx, const std::string& name, const Json& arguments,
                                        ProgressHandler on_progress) {
  // Arguments that are not an object, null included, are sent as {}.
  Json params{{"name", name}, {"arguments", arguments.is_object() ? arguments : Json::object()}};
  Json result = TRY(peer_->Call(ctx, "tools/call", params, std::move(on_progress)));
  return CallToolResultFromJson(result);
}

Status Client::Ping(const Context& ctx) {
  TRY(peer_->Call(ctx, "ping", Json::object()));
  return Ok();
}

void Client::Close() {
  if (peer_) peer_->Close();
}

}  // namespace tarnwick::mcp
