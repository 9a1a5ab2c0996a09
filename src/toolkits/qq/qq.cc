/*
 * Sends messages through a QQ bot for two tools and, when asked to, raises the bot's incoming
 * messages as agent events. New gathers the settings and builds one client, which the send calls
 * and the optional receiver share. CallTool handles both tools on one path that differs only in
 * the target key and the send method. Receiving starts separately: a handler must be set before
 * StartReceiver is called, and the call is refused if a terminal already serves the bot.
 */
#include "toolkits/qq/qq.h"

#include "base/flags.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"

namespace tarnwick::toolkits {

Result<std::unique_ptr<QQToolkit>> QQToolkit::New(const std::vector<std::string>& args, const config::StringMap& env,
                                                  const toolkit::ToolkitHost& host,
                                                  platform::qq::ReceiverOptions receiver) {
  platform::qq::Config config;
  bool with_receiver = false;
  FlagSet flags("qq");
  flags.String("app-id", &config.app_id, "", "QQ bot app id");
  flags.String("app-secret", &config.app_secret, "", "QQ bot app secret");
  flags.String("media-proxy-url", &config.media_proxy_url, "",
               "Optional media download proxy, e.g. socks5://127.0.0.1:1080");
  flags.String("user-open-id", &config.user_open_id, "", "Optional: only receive C2C messages from this user");
  flags.String("group-id", &config.group_id, "", "Optional: only receive group messages from this group");
  flags.String("base-url", &config.base_url, "", "QQ bot API base URL");
  flags.String("token-url", &config.token_url, "", "QQ app access token endpoint");
  flags.Bool("with-receiver", &with_receiver, false, "Enable WebSocket message receiver for Autopilot mode");
  Status parsed = flags.Parse(args);
  if (!parsed.ok()) return parsed.error().Wrap("qq client: failed to parse args");
  // Runs after the flags are parsed, since a flag outranks the environment. The user and group
  // filters have no variable here and can be set by flag only.
  toolkit::fillFromEnv(config.app_id, env, "QQ_APP_ID");
  toolkit::fillFromEnv(config.app_secret, env, "QQ_APP_SECRET");
  toolkit::fillFromEnv(config.media_proxy_url, env, "QQ_MEDIA_PROXY");
  toolkit::fillFromEnv(config.base_url, env, "QQ_BASE_URL");
  toolkit::fillFromEnv(config.token_url, env, "QQ_TOKEN_URL");
  // Checked only now because either value may have come from the environment instead of a flag.
  if (config.app_id.empty() || config.app_secret.empty()) {
    return Error(
        "qq client: app-id and app-secret are required (--app-id/--app-secret or QQ_APP_ID/QQ_APP_SECRET env)");
  }

  std::unique_ptr<QQToolkit> c(new QQToolkit());
  // Kept for StartReceiver, which asks it whether the bot is taken; it may be empty when the host
  // supplies none.
  c->serves_bot_ = host.serves_bot;
  // The default recipient is only shown to the model. open_id stays required, and CallTool does
  // not fill it in.
  std::string open_id = "Recipient's openid.";
  if (!config.user_open_id.empty()) open_id += "Default recipient's openid: " + config.user_open_id;
  const Json msg_id = toolkit::strProp("Optional QQ message id for passive (reply) messages.");
  c->tools_.push_back(mcp::Tool{"send_c2c_message",
                                "Send a C2C (private chat) markdown message to a QQ user by openid.",
                                toolkit::objSchema({{"open_id", toolkit::strProp(open_id)},
                                                    {"content", toolkit::strProp("Markdown message content to send.")},
                                                    {"msg_id", msg_id}},
                                                   {"open_id", "content"})});
  c->tools_.push_back(mcp::Tool{"send_group_message", "Send a plain text message to a QQ group by group_openid.",
                                toolkit::objSchema({{"group_openid", toolkit::strProp("Target group's openid.")},
                                                    {"content", toolkit::strProp("Message content to send.")},
                                                    {"msg_id", msg_id}},
                                                   {"group_openid", "content"})});
  // config is moved from here and must not be read afterwards; later code asks client_->config(),
  // which also has the default hosts filled in.
  c->client_ = std::make_shared<platform::qq::Client>(platform::qq::WithDefaultHosts(std::move(config)));
  // Without the flag receiver_ stays null, which HasReceiver reports and StartReceiver takes as
  // nothing to do.
  if (with_receiver) {
    c->receiver_ = std::make_unique<platform::qq::Receiver>(c->client_, std::move(receiver));
    logger::Info("QQ MCP client: Autopilot mode receiver enabled");
  }
  return c;
}

Result<mcp::CallToolResult> QQToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  // One flag carries the whole difference between the tools: it selects the argument that names
  // the target, here, and the send method below.
  bool group = name == "send_group_message";
  if (!group && name != "send_c2c_message") return Error("unknown qq tool: " + name);
  const char* target_key = group ? "group_openid" : "open_id";
  std::string target = toolkit::getString(args, target_key), content = toolkit::getString(args, "content");
  // Refused before a token is requested, so an incomplete call costs no request. The message names
  // the key this tool expects, such as "group_openid".
  if (target.empty() || content.empty()) {
    return toolkit::errorResult(fmt::format("\"{}\" and \"content\" are required", target_key));
  }
  // The client is asked for a token on each call rather than the toolkit keeping one. A failure
  // here reads "send_c2c_message failed: get token: ...", which sets it apart from a failed send.
  Result<std::string> token = client_->GetAccessToken(ctx);
  if (!token.ok()) return toolkit::errorResult(fmt::format("{} failed: get token: {}", name, token.error()));
  std::string msg_id = toolkit::getString(args, "msg_id");
  Status sent = group ? client_->SendGroupMessage(ctx, *token, target, content, msg_id)
                      : client_->SendC2CMessage(ctx, *token, target, content, msg_id);
  if (!sent.ok()) return toolkit::errorResult(fmt::format("{} failed: {}", name, sent.error()));
  return toolkit::textResult("message sent");
}

// Succeeds without doing anything when no receiver was enabled, so a caller need not ask
// HasReceiver first.
Status QQToolkit::StartReceiver(const Context& ctx) {
  if (!receiver_) return Ok();
  if (!handler_.Get()) return Error("qq receiver: agent event handler is not configured");
  // Two gateway sessions of one bot would each get some of its messages.
  const std::string& app_id = client_->config().app_id;
  // The function is tested before it is called, because calling an empty std::function throws.
  if (serves_bot_ && serves_bot_("qq", app_id)) {
    return Error::Format(
        "qq receiver: bot {} is already served by the QQ terminal; remove --with-receiver "
        "(the terminal's agent receives its messages)",
        app_id);
  }
  const platform::qq::Config& c = client_->config();
  logger::Info("Starting QQ receiver (app_id: {})", c.app_id);
  // Either filter alone is enough to silence the warning, and the receiver starts in both cases.
  if (c.user_open_id.empty() && c.group_id.empty()) {
    logger::Warning(
        "QQ bot {} has neither --user-open-id nor --group-id: anyone who can message the bot "
        "raises events for the agent",
        c.app_id);
  }
  return receiver_->Start(ctx, [this](const Context&, const platform::qq::Message& m) {
    // A message without text, or with blanks only, raises no event.
    if (TrimSpace(m.text).empty()) return;
    // The handler is fetched anew for each message, so one set later takes effect from the next
    // message on; while none is set, messages are dropped.
    if (event::AgentEventHandler handler = handler_.Get()) handler(platform::qq::EventFromMessage(m));
  });
}

}  // namespace tarnwick::toolkits
