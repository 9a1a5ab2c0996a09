// An MCP server: tools and prompts, served over standard input/output or as
// streamable HTTP on the program's HTTP server kit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "mcp/argument_check.h"
#include "mcp/jsonrpc.h"
#include "mcp/types.h"

namespace tarnwick::mcp {

struct ServerInfo {
  std::string name;
  std::string version;
};

// What a tool handler gets besides its arguments.
struct ToolCall {
  Context ctx;         // cancelled when the client cancels the request or goes away
  Json progress_token;  // null when the client asked for no progress
  // Sends "notifications/progress" with the token (only when there is one).
  std::function<Status(double progress, const std::string& message)> progress;
};

using ToolHandler = std::function<Result<CallToolResult>(const Json& arguments, ToolCall& call)>;
// The "prompts/get" result: {"description"?, "messages": [...]}.
using PromptHandler = std::function<Result<Json>(const Json& arguments)>;

class Server {
 public:
  explicit Server(ServerInfo info) : info_(std::move(info)) {}

  void AddTool(Tool tool, ToolHandler handler);
  void AddPrompt(std::string name, std::string description, PromptHandler handler);

  // Serves one client over the descriptors until it closes its stream.
  Status ServeStdio(const Context& ctx, int in_fd = 0, int out_fd = 1);
  // Serves streamable HTTP at path.
  void MountHttp(http::Server& server, const std::string& path);
  // Listens on address ("host:port", used as given) and serves "/mcp" until
  // ctx is cancelled or serving fails; with an access token, only to
  // clients that send it (http/server.h).
  Status ServeHttp(const Context& ctx, const std::string& address, const std::string& access_token = "");

  // Answers one request (the methods of the protocol).
  Result<Reply> Dispatch(const std::string& method, const Json& params, RequestContext& rc);

 private:
  struct HttpSession;
  // "tools/call" with its params' "name" (none: absent or not a text) and
  // "arguments" (null: absent).
  Result<Reply> CallTool(std::optional<std::string_view> name, const Json* args_field, RequestContext& rc);
  // The same, from the params' members as text.
  Result<Reply> CallToolFromText(const std::vector<RawMember>& params, RequestContext& rc);
  void ServeHttpPost(const http::ServerRequest& req, http::ResponseWriter& w);

  ServerInfo info_;
  struct ServedTool {
    Tool tool;
    ArgumentCheck check;  // from tool.input_schema
    ToolHandler handler;
  };
  std::vector<ServedTool> tools_;
  std::vector<std::pair<Json, PromptHandler>> prompts_;

  std::mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<HttpSession>> sessions_;
};

}  // namespace tarnwick::mcp
