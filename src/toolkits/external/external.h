// A toolkit served by an external MCP server: a child process over standard
// input/output, a streamable HTTP endpoint, or an older SSE endpoint ("sse
// <url>"). Its log notifications of the logger "agent_event" become agent events.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "mcp/client.h"
#include "mcp/oauth.h"
#include "toolkit/toolkit.h"

namespace tarnwick::toolkits {

struct ExternalOptions {
  std::string command;  // an executable, a URL, or "sse"
  std::vector<std::string> args;
  config::StringMap env;
  config::StringMap http_headers;
  std::string work_dir;
  int attempts = 3;
  std::chrono::milliseconds retry_delay{std::chrono::seconds(2)};
  // Bounds the handshake and the tool listing of each attempt.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A process server may run in the kernel sandbox, writing only beneath
  // its working directory and the listed paths, with a private home named
  // after it.
  config::SandboxSettings sandbox;
  std::string name;
  // A server over HTTP that asks for a sign-in gets one; none: its 401 is an error.
  std::optional<mcp::OAuthOptions> oauth;
  // A sign-in that needs a person runs after the request that met the
  // challenge, not inside its deadline: on_sign_in_wait is called once the
  // address is shown, and a cancelled ctx ends the wait.
  Context ctx = Context::Background();
  std::function<void()> on_sign_in_wait;
};

// The sign-in of a server over streamable HTTP whose entry sets no
// Authorization header, its tokens kept beneath the data directory; none for
// other servers.
std::optional<mcp::OAuthOptions> SignInOptions(const std::string& url, const config::StringMap& http_headers,
                                               const config::OAuthSettings& settings, const std::string& config_dir);

class ExternalToolkit : public toolkit::Toolkit {
 public:
  // Connects (up to options.attempts tries) and fetches the tools.
  static Result<std::unique_ptr<ExternalToolkit>> New(ExternalOptions options);
  ~ExternalToolkit() override;

  // Pings first; a dropped session is reconnected once before the call.
  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override;
  void Close() override;
  void SetAgentEventHandler(event::AgentEventHandler handler) override;

 private:
  ExternalToolkit() = default;
  // A new session and its tools; replaces the current one.
  Status Connect();
  // The session after a failed ping of `seen`: one reconnect at a time.
  Result<std::shared_ptr<mcp::Client>> Reconnect(const std::shared_ptr<mcp::Client>& seen);
  void OnLog(const Json& params);

  ExternalOptions options_;
  std::mutex mu_;  // session_, tools_, handler_
  std::shared_ptr<mcp::Client> session_;
  std::vector<mcp::Tool> tools_;
  event::AgentEventHandler handler_;
  std::mutex reconnect_mu_;
  // Shared by the sessions of one server: a reconnect keeps the sign-in.
  std::shared_ptr<mcp::OAuth> oauth_;
};

}  // namespace tarnwick::toolkits
