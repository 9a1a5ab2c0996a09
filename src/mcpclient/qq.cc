/*
 * Sends messages through a QQ bot and can raise the bot's incoming ones as agent events. New
 * merges flags and environment into one config, builds the tool list and creates the client, which
 * the optional receiver shares. CallTool fetches an access token and then sends to a user or a
 * group. StartReceiver needs a handler set beforehand and passes each non-blank message to
 * whichever handler is current.
 */
#include "mcpclient/qq.h"

#include "base/flags.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "mcpclient/helpers.h"
#include "mcpclient/schema.h"
#include "terminal/qq.h"

namespace tarnwick::mcpclient {

Result<std::unique_ptr<QQClient>> QQClient::New(const std::vector<std::string>& args, const config::StringMap& env,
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
  // Runs after Parse so that flags come first; the user and group filters and the receiver switch
  // have no environment fallback and come from flags alone.
  fillFromEnv(config.app_id, env, "QQ_APP_ID");
  fillFromEnv(config.app_secret, env, "QQ_APP_SECRET");
  fillFromEnv(config.media_proxy_url, env, "QQ_MEDIA_PROXY");
  fillFromEnv(config.base_url, env, "QQ_BASE_URL");
  fillFromEnv(config.token_url, env, "QQ_TOKEN_URL");
  if (config.app_id.empty() || config.app_secret.empty()) {
    return Error("qq client: app-id and app-secret are required (--app-id/--app-secret or QQ_APP_ID/QQ_APP_SECRET env)");
  }

  std::unique_ptr<QQClient> c(new QQClient());
  std::string open_id = "Recipient's openid.";
  if (!config.user_open_id.empty()) open_id += "Default recipient's openid: " + config.user_open_id;
  const Json msg_id = strProp("Optional QQ message id for passive (reply) messages.");
  c->tools_.push_back(mcp::Tool{
      "send_c2c_message", "Send a C2C (private chat) markdown message to a QQ user by openid.",
      objSchema({{"open_id", strProp(open_id)}, {"content", strProp("Markdown message content to send.")}, {"msg_id", msg_id}},
                {"open_id", "content"})});
  c->tools_.push_back(mcp::Tool{"send_group_message", "Send a plain text message to a QQ group by group_openid.",
                                objSchema({{"group_openid", strProp("Target group's openid.")},
                                           {"content", strProp("Message content to send.")},
                                           {"msg_id", msg_id}},
                                          {"group_openid", "content"})});
  // The config is moved away here, so the tool descriptions that read it must be built earlier;
  // later code reads it through client_->config().
  c->client_ = std::make_shared<platform::qq::Client>(platform::qq::WithDefaultHosts(std::move(config)));
  // Without the flag receiver_ stays null, which makes HasReceiver false and StartReceiver return
  // at once with success.
  if (with_receiver) {
    c->receiver_ = std::make_unique<platform::qq::Receiver>(c->client_, std::move(receiver));
    logger::Info("QQ MCP client: Autopilot mode receiver enabled");
  }
  return c;
}

Result<mcp::CallToolResult> QQClient::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(checkCtxDone(ctx));
  // This one flag picks both the argument that names the target and the send call, so the two
  // cannot disagree: send_group_message reads group_openid, send_c2c_message reads open_id.
  bool group = name == "send_group_message";
  if (!group && name != "send_c2c_message") return Error("unknown qq tool: " + name);
  const char* target_key = group ? "group_openid" : "open_id";
  std::string target = getString(args, target_key), content = getString(args, "content");
  if (target.empty() || content.empty()) {
    return errorResult(fmt::format("\"{}\" and \"content\" are required", target_key));
  }
  Result<std::string> token = client_->GetAccessToken(ctx);
  // The text tells the two failures apart: "send_c2c_message failed: get token: ..." means that no
  // send was tried, while without "get token" the send itself failed.
  if (!token.ok()) return errorResult(fmt::format("{} failed: get token: {}", name, token.error()));
  std::string msg_id = getString(args, "msg_id");
  Status sent = group ? client_->SendGroupMessage(ctx, *token, target, content, msg_id)
                      : client_->SendC2CMessage(ctx, *token, target, content, msg_id);
  if (!sent.ok()) return errorResult(fmt::format("{} failed: {}", name, sent.error()));
  return textResult("message sent");
}

Status QQClient::StartReceiver(const Context& ctx) {
  if (!receiver_) return Ok();
  if (!handler_.Get()) return Error("qq receiver: agent event handler is not configured");
  // Two gateway sessions of one bot would each get some of its messages.
  for (const auto& t : terminal::GetAllTerminals()) {
    // The cast gives null for terminals of other kinds, which are skipped; a QQ terminal of
    // another bot is no conflict either.
    auto* qq = dynamic_cast<terminal::QQTerminal*>(t.get());
    if (qq != nullptr && qq->app_id() == client_->config().app_id) {
      return Error::Format("qq receiver: bot {} is already served by the QQ terminal; remove --with-receiver "
                           "(the terminal's agent receives its messages)",
                           qq->app_id());
    }
  }
  const platform::qq::Config& c = client_->config();
  logger::Info("Starting QQ receiver (app_id: {})", c.app_id);
  // Only a warning, as the receiver may run without a filter; either one of the two filters
  // silences it.
  if (c.user_open_id.empty() && c.group_id.empty()) {
    logger::Warning("QQ bot {} has neither --user-open-id nor --group-id: anyone who can message the bot "
                    "raises events for the agent",
                    c.app_id);
  }
  // The callback holds this, so the QQClient must outlive the running receiver.
  return receiver_->Start(ctx, [this](const Context&, const platform::qq::Message& m) {
    if (TrimSpace(m.text).empty()) return;
    // The handler is fetched for each message, so a replacement set while running takes effect
    // with the next one; if it has been cleared, the message is dropped.
    if (event::AgentEventHandler handler = handler_.Get()) handler(platform::qq::EventFromMessage(m));
  });
}

}  // namespace tarnwick::mcpclient
