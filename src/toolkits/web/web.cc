/*
 * Runs a browser chat server whose incoming texts and stop commands are raised as agent events,
 * and gives the model tools to show messages in those browsers. New parses the settings and builds
 * the server, but nothing is served until StartReceiver, which needs an event handler set
 * beforehand. Server callbacks, tool calls and the idle sweep share the handler and the last-seen
 * times, both guarded by mu_. Browsers are tracked by cookie id inside, while events and tools use
 * only its digest.
 */
#include "toolkits/web/web.h"

#include <algorithm>
#include <thread>

#include "base/flags.h"
#include "base/format.h"
#include "config/paths.h"
#include "event/session_event.h"
#include "logger/logger.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"

namespace tarnwick::toolkits {

namespace {

// Shows content as a finished assistant turn in every tab of the browser.
void Show(platform::webchat::UserSession& user, const std::string& content) {
  // The order matters: the start opens the turn, the response carries the whole content at once,
  // and the done event closes it.
  user.Broadcast(event::Event{.type = event::EventType::kLLMStart, .data = event::LLMStartData("", 0, 0)});
  user.Broadcast(
      event::Event{.type = event::EventType::kLLMResponse, .data = event::LLMResponseData(content, 0, 0, 0)});
  user.Broadcast(event::Event{.type = event::EventType::kDone, .data = event::DoneData("")});
}

}  // namespace

Result<std::unique_ptr<WebToolkit>> WebToolkit::New(const std::vector<std::string>& args, const std::string& agent_name,
                                                    const std::string& locale_name) {
  std::unique_ptr<WebToolkit> c(new WebToolkit());
  platform::webchat::ManagerOptions options;
  int64_t port = 0;
  std::string idle;
  FlagSet flags("web");
  flags.String("host", &options.host, "127.0.0.1", "Web server listen host");
  flags.Int("port", &port, 0, "Web server listen port");
  flags.String("base-url", &options.base_url, "", "Web server base URL path prefix (e.g. '')");
  flags.Bool("auto-open", &options.auto_open, false, "Open the browser automatically");
  // Bound straight to the member, which HasReceiver and StartReceiver read later; the flag's
  // default matches the member's initial value.
  flags.Bool("with-receiver", &c->with_receiver_, true,
             "Enable the HTTP/WebSocket server and push inbound browser messages to the Inbox (Autopilot mode)");
  flags.String("session-idle", &idle, "24h", "Forget browsers without an open tab idle this long");
  bool require_token = true;
  flags.Bool("require-token", &require_token, true,
             "Require the access token of the data directory from browsers (false: any local process)");
  Status parsed = flags.Parse(args);
  if (!parsed.ok()) return parsed.error().Wrap("web client: failed to parse args");
  // When a token is required and cannot be made, the toolkit is refused instead of starting
  // without one.
  if (require_token) {
    Result<std::string> token = config::AccessToken();
    if (!token.ok()) return token.error().Wrap("web client: cannot make the access token");
    options.access_token = *token;
  } else {
    logger::Warning("Web messaging: -require-token=false: any process on this machine can use its page");
  }
  // Checked while still 64 bits wide, so a huge number cannot wrap into a valid port when it is
  // narrowed to int below.
  if (port < 0 || port > 65535) return Error::Format("web client: invalid port {}", port);
  std::optional<std::chrono::nanoseconds> limit = ParseDuration(idle);
  // Zero and negative limits are refused as well as text that does not parse, since with them a
  // browser would count as idle at once.
  if (!limit || limit->count() <= 0) return Error::Format("web client: invalid -session-idle {}", Quote(idle));
  c->idle_limit_ = *limit;
  options.port = static_cast<int>(port);
  options.agent_name = agent_name;
  options.locale_name = locale_name;
  options.display_name = "Web messaging";
  options.one_message_at_a_time = false;  // messages only become events
  // Built even when the receiver is off, because the tools and the idle sweep use server_ without
  // a null check. The options are moved in, so they must be complete by here.
  c->server_ = std::make_unique<platform::webchat::Manager>(std::move(options));

  c->tools_.push_back(mcp::Tool{
      "send_message",
      "Send a markdown message to a specific Web (browser) session by its session_id. The message is broadcast to "
      "every connected browser tab for that session.",
      toolkit::objSchema(
          {{"session_id", toolkit::strProp("The target browser session_id (as given with the browser's message).")},
           {"content", toolkit::strProp("Markdown message content to send.")}},
          {"session_id", "content"})});
  c->tools_.push_back(mcp::Tool{
      "broadcast_message", "Broadcast a markdown message to every connected Web (browser) session.",
      toolkit::objSchema({{"content", toolkit::strProp("Markdown message content to broadcast.")}}, {"content"})});
  return c;
}

void WebToolkit::SetAgentEventHandler(event::AgentEventHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// The handler is copied under the lock and called outside it, so a slow handler does not hold up
// other threads and one that calls back into this toolkit does not deadlock. With no handler set
// the event is dropped.
void WebToolkit::Raise(event::AgentEvent e) {
  event::AgentEventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (handler) handler(e);
}

void WebToolkit::Touch(const std::string& id) {
  std::lock_guard lock(mu_);
  // The steady clock keeps a change of the system time from ageing browsers or making them look
  // fresh.
  last_seen_[id] = std::chrono::steady_clock::now();
}

void WebToolkit::DropIdleSessions() {
  auto now = std::chrono::steady_clock::now();
  for (const auto& user : server_->AllUserSessions()) {
    if (user->outbox()->HasReaders()) {
      // Must come before the lock below: Touch takes mu_ itself, and a std::mutex cannot be locked
      // twice by one thread. Being stamped on each sweep, a browser starts to idle only once its
      // last tab has closed.
      Touch(user->ID());
      continue;
    }
    std::lock_guard lock(mu_);
    auto it = last_seen_.find(user->ID());
    if (it == last_seen_.end()) {
      // A browser without a stamp starts its idle time now and is not dropped on first sight.
      last_seen_[user->ID()] = now;
    } else if (now - it->second > idle_limit_) {
      server_->DropUserSession(user->ID());
      // Erased together with the session, so the map does not keep growing with browsers that are
      // gone.
      last_seen_.erase(it);
    }
  }
}

std::shared_ptr<platform::webchat::UserSession> WebToolkit::UserByPublicId(const std::string& id) {
  for (auto& user : server_->AllUserSessions()) {
    // The sessions are keyed by cookie and a digest cannot be turned back into one, so each is
    // hashed and compared. Null means no match.
    if (platform::webchat::CookieDigest(user->ID()) == id) return user;
  }
  return nullptr;
}

Result<mcp::CallToolResult> WebToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  // Runs before the lookup, so a browser idle past the limit is reported as having no active
  // session.
  DropIdleSessions();
  std::string content = toolkit::getString(args, "content");
  if (name == "send_message") {
    std::string id = toolkit::getString(args, "session_id");
    if (id.empty() || content.empty()) return toolkit::errorResult("\"session_id\" and \"content\" are required");
    std::shared_ptr<platform::webchat::UserSession> user = UserByPublicId(id);
    if (!user) return toolkit::errorResult("no active web session for session_id: " + id);
    // Nobody would see it: say so rather than report it sent.
    if (!user->outbox()->HasReaders()) return toolkit::errorResult("no open browser tab for session_id: " + id);
    Show(*user, content);
    // Uses the session's own id: last_seen_ is keyed by cookie, while the id argument here is the
    // digest.
    Touch(user->ID());
    return toolkit::textResult("message sent");
  }
  if (name == "broadcast_message") {
    if (content.empty()) return toolkit::errorResult("\"content\" is required");
    std::vector<std::shared_ptr<platform::webchat::UserSession>> users = server_->AllUserSessions();
    if (users.empty()) return toolkit::errorResult("no active web sessions to broadcast to");
    for (const auto& user : users) Show(*user, content);
    // Counts sessions, not tabs.
    return toolkit::textResult(fmt::format("message broadcast to {} session(s)", users.size()));
  }
  return Error("unknown web tool: " + name);
}

platform::webchat::ConnectionHandler WebToolkit::Handler() {
  platform::webchat::ConnectionHandler h;
  // Stamped before the session is created, so a sweep running at the same time does not judge a
  // returning browser by an old stamp.
  h.GetOrCreate = [this](const std::string& id) {
    Touch(id);
    return server_->Spawn(id);
  };
  h.IsBusy = [](platform::webchat::UserSession& user) { return user.IsBusy(); };
  // Nothing to reset, since no conversation is kept for these browsers.
  h.OnNewChat = [](const Context&, platform::webchat::UserSession&) {};
  h.OnStop = [this](const Context&, platform::webchat::UserSession& user) {
    Touch(user.ID());
    // A stop reaches the agent as the text "/stop", with no payload to say which browser sent it.
    Raise(event::AgentEvent{.source = "", .reply_hint = "Stop command", .content = "/stop"});
  };
  h.OnText = [this](const Context&, platform::webchat::Connection&, const std::string& id,
                    platform::webchat::UserSession&, const std::string& text) {
    Touch(id);
    if (logger::VerboseMode) logger::Info("[web-mcp] Received message: {}", text);
    // The payload's session_id is the digest that send_message looks up, so the model can pass it
    // back unchanged to answer this browser.
    Raise(event::AgentEvent{.source = "",
                            .reply_hint = "Web Message, please via Web tools",
                            .content = text,
                            .payload = Json{{"session_id", platform::webchat::CookieDigest(id)}}});
  };
  return h;
}

Status WebToolkit::StartReceiver(const Context& ctx) {
  if (!with_receiver_) return Ok();
  {
    std::lock_guard lock(mu_);
    // Checked up front because Raise would otherwise drop every incoming message without a word.
    if (!handler_) return Error("web receiver: agent event handler is not configured");
  }
  logger::Info("Web MCP client: starting HTTP/WebSocket server (host: {}, port: {})", server_->Host(), server_->Port());
  // Browsers long gone are forgotten on a timer too, not only when a tool
  // happens to be called.
  Context serving = Context::WithCancel(ctx);
  std::thread sweeper([this, serving] {
    // Half the limit, kept between 50 ms and one minute: the default 24h sweeps every minute, a
    // limit of 60s every 30 seconds.
    auto period =
        std::clamp<std::chrono::nanoseconds>(idle_limit_ / 2, std::chrono::milliseconds(50), std::chrono::minutes(1));
    while (!serving.WaitFor(period)) DropIdleSessions();
  });
  Status served = server_->Start(ctx, Handler());
  // Start can also return on its own, for instance with an error, while ctx is still live. Without
  // this cancel the sweeper would keep looping and the join would hang; the join itself must come
  // before returning, since destroying a joinable std::thread ends the process.
  serving.Cancel();
  sweeper.join();
  return served;
}

}  // namespace tarnwick::toolkits
