/*
 * Runs the process as an MCP server in one of three forms: a hub over the configured servers, a
 * flat tools server or the agent server. The first two build their server, check the transport
 * name and share Serve, which blocks until the serving ends, then close their toolkits. The agent
 * mode instead works on a Runtime that the caller has filled and leaves the closing to it. SIGINT
 * and SIGTERM cancel a context, so the code after the serving call still runs, whereas a failure
 * goes through Fatal and skips it.
 */
#include "app/mcp_modes.h"

#include <signal.h>

#include "app/startup.h"
#include "base/signals.h"
#include "config/paths.h"
#include "hub/hub.h"
#include "logger/logger.h"
#include "terminal/agent_server.h"

namespace tarnwick::app {

namespace {

// The access token HTTP clients must send, "" when the option turns it off;
// says at start what a client needs.
std::string HttpAccessToken(const CommandLineOptions& options) {
  // runAgentServerMode calls this whatever the transport, so a stdio run has to leave here, before
  // a token is made or a client is told to send one.
  if (options.mcp_transport != "http") return "";
  if (!options.mcp_require_token) {
    logger::Warning("MCP server: --mcp-require-token=false: any process on this machine can call its tools");
    return "";
  }
  Result<std::string> token = config::AccessToken();
  if (!token.ok()) Fatal("MCP server: cannot make its access token: " + token.error().ToString());
  // Logs where the token is kept and not the token itself, so the log does not give it away.
  logger::Info("MCP clients send \"Authorization: Bearer <token>\" with the token kept in {}",
               config::AccessTokenPath().value_or("the data directory"));
  return *token;
}

// Serves until the client ends the stream (stdio), serving fails, or a signal arrives.
int Serve(mcp::Server& server, const CommandLineOptions& options, const char* what, const char* label) {
  Context ctx = Context::WithCancel(Context::Background());
  // The handler holds a copy of ctx, and cancelling that copy is what ends the serving call below.
  auto stop = signals::Subscribe({SIGINT, SIGTERM}, [ctx](int) { ctx.Cancel(); });
  if (options.mcp_transport == "stdio") {
    logger::Info("Starting MCP {} server (stdio mode)", what);
    Status s = server.ServeStdio(ctx);
    if (!s.ok()) Fatal(std::string(label) + " stdio server error: " + s.error().ToString());
    return 0;
  }
  logger::Info("Starting MCP {} server (HTTP mode) on {}", what, options.mcp_address);
  Status s = server.ServeHttp(ctx, options.mcp_address, HttpAccessToken(options));
  if (!s.ok()) Fatal(std::string(label) + " HTTP server error: " + s.error().ToString());
  return 0;
}

// Serve takes any name other than "stdio" as HTTP, so without this check a misspelt "stdoi" would
// open a listener.
void CheckTransport(const CommandLineOptions& options) {
  if (options.mcp_transport != "stdio" && options.mcp_transport != "http") {
    Fatal("Unknown mcp-transport: " + options.mcp_transport);
  }
}

}  // namespace

int runToolkitsMode(const std::vector<config::MCPServerInfo>& servers, const std::string& system_prompt,
                    const CommandLineOptions& options) {
  Result<std::unique_ptr<hub::Hub>> hub = hub::Hub::New(servers, system_prompt, ProgramToolkits());
  if (!hub.ok()) Fatal("Failed to initialize toolkits: " + hub.error().ToString());
  // Declared after the hub, so it is destroyed first and does not outlive the hub that made it.
  std::unique_ptr<mcp::Server> server = (*hub)->NewServer();
  CheckTransport(options);
  int status = Serve(*server, options, "Hub", "Toolkits");
  (*hub)->Close();
  return status;
}

int runToolsMode(const std::vector<config::MCPServerInfo>& servers, const std::string& system_prompt,
                 const CommandLineOptions& options) {
  std::shared_ptr<toolkit::ToolkitSet> client = toolkit::NewToolkitSet(servers, ProgramToolkits());
  client->WaitForSignIns(kSignInWait);  // the server offers the tools it has at its start
  std::unique_ptr<mcp::Server> server = hub::NewToolsServer(client, system_prompt);
  CheckTransport(options);
  // The status is held back so that the toolkits close after the serving has ended and before the
  // function returns.
  int status = Serve(*server, options, "Tools", "Tools");
  client->Close();
  return status;
}

int runAgentServerMode(Runtime& rt, const CommandLineOptions& options) {
  std::shared_ptr<terminal::AgentServerTerminal> agent = terminal::AgentServerTerminal::New(
      rt.TerminalOptions(), options.mcp_transport, options.mcp_address, HttpAccessToken(options));
  terminal::RegisterTerminal(agent);
  // Signals end the serving and run the normal end, as in the other modes.
  auto stop = signals::Subscribe({SIGINT, SIGTERM}, [root = rt.root](int) { root.Cancel(); });
  // Serving runs on the Runtime's own root, so a signal also cancels other work started on that
  // root.
  Status s = agent->Start(rt.root);
  if (!s.ok()) Fatal("Agent server error: " + s.error().ToString());
  return 0;
}

}  // namespace tarnwick::app
