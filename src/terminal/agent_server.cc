/*
 * Wraps one session in an MCP server and offers it as a tool. New builds the session and registers
 * the tool's handler, so the tool is in place before Start serves the chosen transport. A tool
 * call reads its arguments, runs a turn in the session and turns the answer or the error into a
 * tool result, with events sent back as progress on the way. ProcessMessage enters the same
 * session directly.
 */
#include "terminal/agent_server.h"

#include "base/version.h"
#include "logger/logger.h"
#include "toolkit/args.h"

namespace tarnwick::terminal {

std::shared_ptr<AgentServerTerminal> AgentServerTerminal::New(const TerminalOptions& options,
                                                              const std::string& transport,
                                                              const std::string& address,
                                                              const std::string& access_token) {
  std::shared_ptr<AgentServerTerminal> t(new AgentServerTerminal());  // the constructor is private
  t->access_token_ = access_token;
  t->session_ = session::Session::New(options.client, options.llm, options.system_prompts);
  t->session_->silent = true;
  t->session_->agent_name = options.agent_name;
  t->session_->terminal_type = "agent-server";
  t->session_->session_key = "default";
  t->transport_ = transport;
  t->address_ = address;
  t->server_ = std::make_unique<mcp::Server>(mcp::ServerInfo{"tarnwick", kVersion});
  mcp::Tool chat{
      "chat",
      "Send a message to the agent and receive its final response. Supports multi-turn conversation (context is "
      "preserved across calls). Send /newchat message to clear the session. Pass a progressToken in the request "
      "`_meta` to receive live progress notifications for LLM/tool events.",
      Json{{"type", "object"},
           {"properties",
            {{"message", {{"type", "string"}, {"description", "The message to send to the agent"}}},
             {"image_urls",
              {{"type", "array"},
               {"items", {{"type", "string"}}},
               {"description", "Optional image URLs to attach to the message"}}}}},
           {"required", {"message"}},
           {"additionalProperties", false}}};
  // The terminal owns the server and the server keeps this handler, so a strong pointer here would
  // form a cycle and neither would be freed.
  std::weak_ptr<AgentServerTerminal> weak = t;
  t->server_->AddTool(chat, [weak](const Json& args, mcp::ToolCall& call) -> Result<mcp::CallToolResult> {
    // The locked pointer keeps the terminal and its session alive until the turn is over.
    auto self = weak.lock();
    if (!self) return toolkit::errorResult("chat failed: the agent is shutting down");
    event::EventFunc progress;
    if (!call.progress_token.is_null()) {
      // Shared, so that copies of the function go on with one sequence: the first notification
      // carries 1, the second 2.
      auto counter = std::make_shared<int64_t>(0);
      // call is only borrowed, so this function must not be used after the handler has returned.
      progress = [&call, counter](const event::Event& e) {
        Status sent = call.progress(static_cast<double>(++*counter), EncodeJson(e.ToJson()));
        // A lost notification does not end the turn; the caller still gets the final answer.
        if (!sent.ok()) logger::Warning("Failed to send progress notification: {}", sent.error());
      };
    }
    Result<std::string> answer = self->session_->ProcessMessage(
        call.ctx, toolkit::getString(args, "message"), toolkit::toStringSlice(args, "image_urls"), std::move(progress));
    if (!answer.ok()) return toolkit::errorResult("chat failed: " + answer.error().ToString());
    return toolkit::textResult(*answer);
  });
  return t;
}

Result<std::string> AgentServerTerminal::ProcessMessage(const Context& ctx, const std::string& message,
                                                        const ProcessOptions&) {
  // The options are ignored, so image URLs or a session key given in them have no effect here.
  return session_->ProcessMessage(ctx, message);
}

Status AgentServerTerminal::Start(const Context& ctx) {
  // The comparison is exact: "HTTP" in capitals would be served over standard input/output. The
  // access token is used in this branch only.
  if (transport_ == "http") {
    logger::Info("Starting MCP Agent server (HTTP mode) on {}", address_);
    return server_->ServeHttp(ctx, address_, access_token_);
  }
  logger::Info("Starting MCP Agent server (stdio mode)");
  return server_->ServeStdio(ctx);
}

}  // namespace tarnwick::terminal
