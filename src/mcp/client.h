// An MCP client session: initialization with version negotiation, tools,
// calls with progress, ping, and the server's log notifications.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/version.h"
#include "mcp/jsonrpc.h"
#include "mcp/types.h"

namespace tarnwick::mcp {

struct ClientOptions {
  std::string name = "tarnwickd";
  std::string version = kVersion;
  // "notifications/message" parameters (level, logger, data).
  std::function<void(const Json&)> on_log;
  std::chrono::milliseconds init_timeout{std::chrono::seconds(30)};
};

class Client {
 public:
  // Starts the transport and initializes the session.
  static Result<std::unique_ptr<Client>> Connect(std::unique_ptr<Transport> transport, ClientOptions options);
  ~Client();

  // Every tool of the server (following nextCursor).
  Result<std::vector<Tool>> ListTools(const Context& ctx);
  Result<CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& arguments,
                                  ProgressHandler on_progress = nullptr);
  Status Ping(const Context& ctx);
  Result<Json> Call(const Context& ctx, const std::string& method, Json params) {
    return peer_->Call(ctx, method, std::move(params));
  }
  void Close();
  bool closed() const { return peer_->closed(); }

  const std::string& protocol_version() const { return protocol_version_; }
  const Json& server_info() const { return server_info_; }

 private:
  Client() = default;
  std::shared_ptr<Peer> peer_;
  std::string protocol_version_;
  Json server_info_;
};

}  // namespace tarnwick::mcp
