/*
 * Links an agent to the console: typed lines become agent events, and the send_message tool prints
 * text through the client. New settles both directions at once, picking the output descriptor and
 * whether there is a line reader. That reader decides whether a receiver exists, so without one
 * StartReceiver returns at once. With one, SetAgentEventHandler has to be called before
 * StartReceiver, which otherwise fails; mu_ guards the handler the two share.
 */
#include "toolkits/console/console.h"

#include <unistd.h>

#include "base/flags.h"
#include "logger/logger.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "ui/line_editor.h"

namespace tarnwick::toolkits {

Result<std::unique_ptr<ConsoleToolkit>> ConsoleToolkit::New(const std::vector<std::string>& args) {
  // Silent mode: standard input and output are the protocol's.
  if (logger::SilentMode) return New(args, STDERR_FILENO, nullptr);
  return New(args, STDOUT_FILENO,
             [](const Context& ctx, size_t max_bytes) { return ui::Stdin::Get().ReadLine(ctx, max_bytes); });
}

Result<std::unique_ptr<ConsoleToolkit>> ConsoleToolkit::New(const std::vector<std::string>& args, int out_fd,
                                                            platform::console::ReadLineFn read_line) {
  bool with_receiver = true;
  FlagSet flags("console");
  flags.Bool("with-receiver", &with_receiver, true, "Enable stdin message receiver for Autopilot mode");
  Status parsed = flags.Parse(args);
  if (!parsed.ok()) return parsed.error().Wrap("console client: failed to parse args");
  std::unique_ptr<ConsoleToolkit> c(new ConsoleToolkit());
  c->client_ = std::make_unique<platform::console::Client>(STDIN_FILENO, out_fd);
  // Both the flag and a reader are needed. Otherwise read_line_ stays null, which is what
  // HasReceiver and StartReceiver test.
  if (with_receiver && read_line) {
    c->read_line_ = std::move(read_line);
    logger::Info("Console MCP client: Autopilot mode receiver enabled");
  }
  c->tools_.push_back(
      mcp::Tool{"send_message",
                "Print a message to the console (stdout). Use this to deliver agent output to the human "
                "operator in Autopilot mode.",
                toolkit::objSchema({{"content", toolkit::strProp("Text content to print to stdout.")}}, {"content"})});
  return c;
}

Result<mcp::CallToolResult> ConsoleToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  // An unknown name fails the call itself, while empty content comes back as an error result of
  // the tool.
  if (name != "send_message") return Error("unknown console tool: " + name);
  std::string content = toolkit::getString(args, "content");
  if (content.empty()) return toolkit::errorResult("\"content\" is required");
  client_->SendMessage(content);
  return toolkit::textResult("message sent");
}

void ConsoleToolkit::SetAgentEventHandler(event::AgentEventHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

Status ConsoleToolkit::StartReceiver(const Context& ctx) {
  if (!read_line_) return Ok();
  event::AgentEventHandler handler;
  {
    std::lock_guard lock(mu_);
    // The copy lets the handler run without the lock held. A handler set after this point is not
    // seen by a receiver already running.
    handler = handler_;
  }
  if (!handler) return Error("console receiver: agent event handler is not configured");
  Status s = platform::console::ReceiveLines(ctx, read_line_, [&](const Context&, const platform::console::Message& m) {
    handler(platform::console::EventFromMessage(m));
  });
  // Once the context is done its error takes precedence over whatever ReceiveLines returned.
  if (ctx.Done()) return ctx.Err();
  return s;
}

}  // namespace tarnwick::toolkits
