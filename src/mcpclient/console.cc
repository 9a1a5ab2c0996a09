/*
 * Prints the agent's messages to a console and, where a line reader was given, turns typed lines
 * into agent events. New chooses the streams and offers one tool, CallTool writes its content out,
 * and StartReceiver feeds lines to the handler stored by SetAgentEventHandler. That handler must
 * be set before StartReceiver, and mu_ guards it.
 */
#include "mcpclient/console.h"

#include <unistd.h>

#include "base/flags.h"
#include "logger/logger.h"
#include "mcpclient/helpers.h"
#include "mcpclient/schema.h"
#include "ui/line_editor.h"

namespace tarnwick::mcpclient {

// With no reader passed, read_line_ stays empty, so silent mode has no receiver whatever the flag
// says; messages then go to standard error.
Result<std::unique_ptr<ConsoleClient>> ConsoleClient::New(const std::vector<std::string>& args) {
  // Silent mode: standard input and output are the protocol's.
  if (logger::SilentMode) return New(args, STDERR_FILENO, nullptr);
  return New(args, STDOUT_FILENO,
             [](const Context& ctx, size_t max_bytes) { return ui::Stdin::Get().ReadLine(ctx, max_bytes); });
}

Result<std::unique_ptr<ConsoleClient>> ConsoleClient::New(const std::vector<std::string>& args, int out_fd,
                                                          platform::console::ReadLineFn read_line) {
  bool with_receiver = true;
  FlagSet flags("console");
  flags.Bool("with-receiver", &with_receiver, true, "Enable stdin message receiver for Autopilot mode");
  Status parsed = flags.Parse(args);
  if (!parsed.ok()) return parsed.error().Wrap("console client: failed to parse args");
  std::unique_ptr<ConsoleClient> c(new ConsoleClient());
  c->client_ = std::make_unique<platform::console::Client>(STDIN_FILENO, out_fd);
  if (with_receiver && read_line) {
    c->read_line_ = std::move(read_line);
    logger::Info("Console MCP client: Autopilot mode receiver enabled");
  }
  c->tools_.push_back(mcp::Tool{"send_message",
                                "Print a message to the console (stdout). Use this to deliver agent output to the human "
                                "operator in Autopilot mode.",
                                objSchema({{"content", strProp("Text content to print to stdout.")}}, {"content"})});
  return c;
}

Result<mcp::CallToolResult> ConsoleClient::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(checkCtxDone(ctx));
  if (name != "send_message") return Error("unknown console tool: " + name);
  std::string content = getString(args, "content");
  if (content.empty()) return errorResult("\"content\" is required");
  client_->SendMessage(content);
  return textResult("message sent");
}

void ConsoleClient::SetAgentEventHandler(event::AgentEventHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

Status ConsoleClient::StartReceiver(const Context& ctx) {
  // Without a reader there is nothing to receive, which counts as success, not as an error.
  if (!read_line_) return Ok();
  event::AgentEventHandler handler;
  {
    // The handler is copied so that mu_ is free while lines are read; a handler set later is not
    // seen by a receiver already running.
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (!handler) return Error("console receiver: agent event handler is not configured");
  Status s = platform::console::ReceiveLines(ctx, read_line_, [&](const Context&, const platform::console::Message& m) {
    handler(platform::console::EventFromMessage(m));
  });
  // Once the context is done its own error is returned, whatever ReceiveLines reported.
  if (ctx.Done()) return ctx.Err();
  return s;
}

}  // namespace tarnwick::mcpclient
