/*
 * Gives an agent a send_message tool for Weixin and, on request, turns the bot's incoming messages
 * into agent events. New settles the configuration and builds the client and perhaps a receiver,
 * but starts no polling. StartReceiver begins that once an event handler is set, and OnMessage
 * then hands incoming messages to the handler. Answers go out through CallTool, over the same
 * client the receiver uses.
 */
#include "toolkits/weixin/weixin.h"

#include "base/flags.h"
#include "logger/logger.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"

namespace tarnwick::toolkits {

Result<std::unique_ptr<WeixinToolkit>> WeixinToolkit::New(const std::vector<std::string>& args,
                                                          const config::StringMap& env, const std::string& agent_name,
                                                          const toolkit::ToolkitHost& host) {
  platform::weixin::Config config;
  bool with_receiver = false;
  FlagSet flags("weixin");
  flags.String("base-url", &config.base_url, "", "Weixin API gateway base URL");
  flags.String("cdn-base-url", &config.cdn_base_url, "", "Weixin CDN base URL for media download");
  flags.String("bot-token", &config.bot_token, "", "Weixin bot_token");
  flags.String("ilink-bot-id", &config.bot_id, "", "Weixin ilink_bot_id");
  flags.String("ilink-user-id", &config.user_id, "", "Optional: only receive messages from this ilink_user_id");
  flags.Bool("with-receiver", &with_receiver, false, "Enable long-poll message receiver for Autopilot mode");
  Status parsed = flags.Parse(args);
  if (!parsed.ok()) return parsed.error().Wrap("weixin client: failed to parse args");
  // Runs after flags.Parse because a value given as a flag takes precedence over the environment.
  toolkit::fillFromEnv(config.base_url, env, "WEIXIN_BASE_URL");
  toolkit::fillFromEnv(config.cdn_base_url, env, "WEIXIN_CDN_BASE_URL");
  toolkit::fillFromEnv(config.bot_token, env, "WEIXIN_BOT_TOKEN");
  toolkit::fillFromEnv(config.bot_id, env, "WEIXIN_BOT_ID");
  toolkit::fillFromEnv(config.user_id, env, "WEIXIN_USER_ID");
  // Only the token and the bot id are mandatory: WithDefaultHosts below deals with the hosts, and
  // an empty user_id is accepted.
  if (config.bot_token.empty() || config.bot_id.empty()) {
    return Error(
        "weixin client: bot-token and bot-id are required (--bot-token/--bot-id or WEIXIN_BOT_TOKEN/WEIXIN_BOT_ID "
        "env)");
  }

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<WeixinToolkit> c(new WeixinToolkit());
  c->serves_bot_ = host.serves_bot;
  std::string user_description = "Recipient's user_id.";
  // The default recipient is only told to the model in the schema text; CallTool still rejects a
  // call with an empty user_id.
  if (!config.user_id.empty()) user_description += "Default recipient's user_id: " + config.user_id;
  c->tools_.push_back(mcp::Tool{"send_message", "Send a text message to a Weixin user by user_id.",
                                toolkit::objSchema({{"user_id", toolkit::strProp(user_description)},
                                                    {"content", toolkit::strProp("Text content to send.")}},
                                                   {"user_id", "content"})});
  // config is moved from here, so later code must read the settings from client_->config().
  c->client_ = std::make_shared<platform::weixin::Client>(platform::weixin::WithDefaultHosts(std::move(config)));
  if (with_receiver) {
    platform::weixin::ReceiverOptions options;
    // Failing to get a state path does not fail New: the receiver is then built with state_file
    // left at its default.
    Result<std::string> state = platform::weixin::StateFilePath(agent_name, "toolkit", c->client_->config().bot_id);
    if (state.ok()) options.state_file = *state;
    c->receiver_ = std::make_unique<platform::weixin::Receiver>(c->client_, std::move(options));
    logger::Info("Weixin MCP client: Autopilot mode receiver enabled");
  }
  return c;
}

// An ended context or an unknown tool name gives an Error, while empty arguments and a failed send
// come back as an error result of the call itself.
Result<mcp::CallToolResult> WeixinToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  if (name != "send_message") return Error("unknown weixin tool: " + name);
  std::string user = toolkit::getString(args, "user_id"), content = toolkit::getString(args, "content");
  if (user.empty() || content.empty()) return toolkit::errorResult("\"user_id\" and \"content\" are required");
  Status sent = client_->SendMessage(ctx, user, content);
  if (!sent.ok()) return toolkit::errorResult(fmt::format("send_message failed: {}", sent.error()));
  return toolkit::textResult("message sent");
}

Status WeixinToolkit::StartReceiver(const Context& ctx) {
  if (!receiver_) return Ok();
  // SetAgentEventHandler must come before this call, or there would be nobody to hand the messages
  // to.
  if (!handler_.Get()) return Error("weixin receiver: agent event handler is not configured");
  // Two pollers of one bot would each get some of its messages.
  const std::string& bot_id = client_->config().bot_id;
  // serves_bot_ is empty when the host supplied no check, and calling an empty std::function would
  // throw.
  if (serves_bot_ && serves_bot_("weixin", bot_id)) {
    return Error::Format(
        "weixin receiver: bot {} is already served by the Weixin terminal; remove --with-receiver "
        "(the terminal's agent receives its messages)",
        bot_id);
  }
  logger::Info("Starting Weixin receiver (bot_id: {})", client_->config().bot_id);
  // The callback holds a bare this, so the toolkit must outlive the receiver's use of it.
  return receiver_->Start(ctx, [this](const Context& c, const platform::weixin::Message& m) { OnMessage(c, m); });
}

void WeixinToolkit::OnMessage(const Context& ctx, const platform::weixin::Message& message) {
  const std::string& to = message.reply_target.empty() ? message.sender_id : message.reply_target;
  // Shown until the model's answer arrives through send_message.
  client_->SendTyping(ctx, to, client_->GetTypingTicket(ctx, to), 1);
  event::AgentEvent e;
  e.reply_hint = "Weixin user sent a message, you MUST use Weixin tool to reply";
  e.content = message.text;
  e.payload = Json{{"sender_id", message.sender_id}, {"reply_target", message.reply_target}};
  e.images = message.images;
  // The local copy makes the test and the call use the same handler even if another is set in
  // between; with none set the event is dropped.
  if (event::AgentEventHandler handler = handler_.Get()) handler(e);
}

}  // namespace tarnwick::toolkits
