/*
 * Builds the Feishu toolkit from flags and environment, runs its tools by name and raises incoming
 * messages as agent events. New creates one client, shared by the tools and the optional receiver,
 * and fills two stores side by side: the descriptions offered to the model and the functions
 * looked up by CallTool. Receiving takes several steps in order: New builds the receiver if asked
 * to, a handler must then be set, and only after that can StartReceiver start it. Each message is
 * then converted by FeishuEventFromMessage and given to the handler.
 */
#include "toolkits/feishu/toolkit.h"

#include "base/flags.h"
#include "logger/logger.h"
#include "toolkit/args.h"
#include "toolkits/feishu/tools.h"

namespace tarnwick::toolkits {

Result<std::unique_ptr<FeishuToolkit>> FeishuToolkit::New(const std::vector<std::string>& args,
                                                          const config::StringMap& env,
                                                          const toolkit::ToolkitHost& host,
                                                          platform::feishu::ReceiverOptions receiver) {
  platform::feishu::Config config;
  bool with_receiver = false, contact = false, im = false, drive = false, docx = false, bitable = false,
       calendar = false, all = false;
  int64_t max_pages = 0, max_result_bytes = 0;
  FlagSet flags("feishu");
  flags.String("app-id", &config.app_id, "", "Feishu app id");
  flags.String("app-secret", &config.app_secret, "", "Feishu app secret");
  flags.String("user-open-id", &config.user_open_id, "", "Optional: default recipient open_id for send_p2p_message");
  flags.String("base-url", &config.base_url, "", "Feishu open platform base URL (default https://open.feishu.cn)");
  flags.Int("max-pages", &max_pages, 50, "Pages one fetch_all call follows at most");
  flags.Int("max-result-bytes", &max_result_bytes, 200 << 10,
            "Bytes of items one fetch_all call collects, and of a document's text one read returns, at most");
  flags.Bool("with-receiver", &with_receiver, false, "Enable WebSocket message receiver for Autopilot mode");
  flags.Bool("with-contact-tools", &contact, false, "Enable Feishu Contact tools");
  flags.Bool("with-im-tools", &im, false, "Enable Feishu IM messaging tools");
  flags.Bool("with-drive-tools", &drive, false, "Enable Feishu Drive, permissions, comments, and Wiki tools");
  flags.Bool("with-docx-tools", &docx, false, "Enable Feishu Docx document tools");
  flags.Bool("with-bitable-tools", &bitable, false, "Enable Feishu Bitable tools");
  flags.Bool("with-calendar-tools", &calendar, false, "Enable Feishu Calendar tools");
  flags.Bool("with-all-tools", &all, false, "Enable all Feishu tools");
  Status parsed = flags.Parse(args);
  if (!parsed.ok()) return parsed.error().Wrap("feishu client: failed to parse args");
  // Must come before the cast to size_t further down, where a negative byte count would turn into
  // an enormous limit.
  if (max_pages < 1 || max_result_bytes < 1) {
    return Error("feishu client: failed to parse args: --max-pages and --max-result-bytes must be above 0");
  }
  toolkit::fillFromEnv(config.app_id, env, "FEISHU_APP_ID");
  toolkit::fillFromEnv(config.app_secret, env, "FEISHU_APP_SECRET");
  toolkit::fillFromEnv(config.user_open_id, env, "FEISHU_USER_OPEN_ID");
  toolkit::fillFromEnv(config.base_url, env, "FEISHU_BASE_URL");
  // Tested only after the environment has filled the gaps, so the id may come from a flag and the
  // secret from a variable.
  if (config.app_id.empty() || config.app_secret.empty()) {
    return Error(
        "feishu client: app-id and app-secret are required (--app-id/--app-secret or FEISHU_APP_ID/FEISHU_APP_SECRET "
        "env)");
  }

  std::unique_ptr<FeishuToolkit> c(new FeishuToolkit());
  c->serves_bot_ = host.serves_bot;
  c->limits_ = {.max_pages = max_pages, .max_result_bytes = static_cast<size_t>(max_result_bytes)};
  // Copied because config is moved into the client on the next line, while MessagingTools still
  // needs the id.
  std::string user_open_id = config.user_open_id;
  c->client_ = std::make_shared<platform::feishu::Client>(std::move(config));
  if (with_receiver) {
    c->receiver_ = std::make_unique<platform::feishu::Receiver>(c->client_, std::move(receiver));
    logger::Info("Feishu MCP client: Autopilot mode receiver enabled");
  }
  // Groups in the order they are offered.
  std::pair<bool, std::vector<feishu::FeishuTool>> groups[] = {
      {contact, feishu::ContactTools()}, {im, feishu::MessagingTools(user_open_id)},
      {drive, feishu::DriveTools()},     {docx, feishu::DocumentTools()},
      {bitable, feishu::BitableTools()}, {calendar, feishu::CalendarTools()},
  };
  // The lists of all groups have been built by now; the switches only decide which are registered.
  // With --with-all-tools a group is taken even if its own switch is off.
  for (auto& [on, tools] : groups) {
    if (!on && !all) continue;
    for (feishu::FeishuTool& t : tools) {
      // The name is read here before the next line moves the tool away, so the two lines cannot be
      // swapped. Names have to be unique across groups: a second use would replace the first
      // function while both descriptions stayed in the list.
      c->runs_[t.tool.name] = std::move(t.run);
      c->tools_.push_back(std::move(t.tool));
    }
  }
  return c;
}

Result<mcp::CallToolResult> FeishuToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  // A group that is off is not there: its writes (deleting files, granting
  // access) cannot be reached by name.
  auto it = runs_.find(name);
  if (it == runs_.end()) return Error("unknown feishu tool: " + name);
  static const Json kNoArguments = Json::object();
  // With a null transport, Request goes through the client's own API. The box refers to the client
  // and lives for this call only.
  feishu::Toolbox box{*client_, limits_, nullptr};
  // Arguments that are not an object, such as null, are replaced by an empty object, so a tool can
  // look up its keys and report the missing ones.
  return it->second(box, ctx, args.is_object() ? args : kNoArguments);
}

Status FeishuToolkit::StartReceiver(const Context& ctx) {
  // Without a receiver this is a success that does nothing, so a caller need not ask HasReceiver
  // first. With one, a missing handler is an error, because messages would have nowhere to go.
  if (!receiver_) return Ok();
  if (!handler_.Get()) return Error("feishu receiver: agent event handler is not configured");
  // The platform hands each event of an app to one of its connections: a
  // terminal and this receiver would each get some of the messages.
  const std::string& app_id = client_->config().app_id;
  if (serves_bot_ && serves_bot_("feishu", app_id)) {
    return Error::Format(
        "feishu receiver: app {} is already served by the Feishu terminal; remove --with-receiver "
        "(the terminal's agent receives its messages)",
        app_id);
  }
  logger::Info("Starting Feishu receiver (app_id: {})", client_->config().app_id);
  return receiver_->Start(ctx, [this](const Context&, const platform::feishu::Message& m) {
    // The handler is fetched anew for each message, so one set later takes effect without a
    // restart; if there is none, the message is dropped. The lambda keeps this, so the toolkit has
    // to be alive whenever a message comes in.
    if (event::AgentEventHandler handler = handler_.Get()) handler(FeishuEventFromMessage(m));
  });
}

// Splits a message into the text the agent reads, a hint on how to reply, and a payload with the
// ids needed for that reply. The payload's message_id is taken from raw_message_id. The key names
// are part of the event's format, so renaming one affects whoever reads the event.
event::AgentEvent FeishuEventFromMessage(const platform::feishu::Message& m) {
  event::AgentEvent e;
  e.reply_hint = "Feishu user sent a message, you MUST use Feishu tool to reply";
  e.content = m.text;
  e.payload = Json{{"chat_type", m.chat_type},        {"sender_id", m.sender_id},   {"sender_name", m.sender_name},
                   {"reply_target", m.reply_target},  {"reply_type", m.reply_type}, {"message_id", m.raw_message_id},
                   {"group_history", m.group_history}};
  e.images = m.images;
  return e;
}

}  // namespace tarnwick::toolkits
