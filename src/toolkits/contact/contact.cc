/*
 * Lets agents in separate processes message each other over HTTP, with a directory to find one
 * another by name. ContactSettings gathers the configuration, and New then sets up the directory
 * client and its tools, starts the endpoint and registers the agent, in that order. A message
 * posted to the endpoint passes its checks and reaches the agent through the handler; an outgoing
 * one is addressed by looking the recipient up in the directory. Shutdown goes the other way,
 * withdrawing the registration before the endpoint stops. The handler is shared with the server's
 * side and guarded by mu_.
 */
#include "toolkits/contact/contact.h"

#include <cstdlib>

#include "base/strings.h"
#include "config/paths.h"
#include "http/server.h"
#include "logger/logger.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "tools/listen.h"

namespace tarnwick::toolkits {

namespace {

// The value of the first "--key=value" word, "" when there is none.
std::string OptionValue(const std::vector<std::string>& args, const std::string& key) {
  // The "=" belongs to the prefix, so key "host" does not match "--hostname=x". A word such as
  // "--name=" gives "", the same as no word at all.
  std::string prefix = "--" + key + "=";
  for (const std::string& a : args) {
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return "";
}

// Only digits are accepted, so a sign or a trailing letter gives nullopt. The limit of five digits
// keeps stoi within an int, and the last test turns away what still exceeds a port: "70000" passes
// the first check and fails there.
std::optional<int> Port(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int port = std::stoi(std::string(text));
  return port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

}  // namespace

Result<ContactClientConfig> ContactSettings(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env,
                                            const std::string& agent_name) {
  ContactClientConfig cfg;
  auto setting = [&](const std::string& option, const std::string& variable) {
    std::string value = OptionValue(args, option);
    toolkit::fillFromEnv(value, env, variable);
    return value;
  };
  // An empty value leaves the default host of the config in place.
  if (std::string host = setting("host", "CONTACT_HOST"); !host.empty()) cfg.host = host;
  // A port that does not parse counts as absent instead of failing: with "--port=abc" and
  // CONTACT_PORT set to 9000 the result is 9000, and if neither parses the default 8001 stays.
  std::optional<int> port = Port(OptionValue(args, "port"));
  if (!port) {
    std::string text;
    toolkit::fillFromEnv(text, env, "CONTACT_PORT");
    port = Port(text);
  }
  if (port) cfg.port = *port;
  cfg.name = setting("name", "CONTACT_NAME");
  // The name is what peers look up in the directory and what they see as the sender, so there is
  // no going on without one.
  if (cfg.name.empty()) cfg.name = agent_name;
  if (cfg.name.empty()) {
    return Error("contact client: agent name is required (--name, CONTACT_NAME env, or [agent].name in config)");
  }
  cfg.description = setting("description", "CONTACT_DESCRIPTION");
  cfg.contact_directory = std::string(TrimSpace(setting("contact_directory", "CONTACT_DIRECTORY")));
  while (!cfg.contact_directory.empty() && cfg.contact_directory.back() == '/') cfg.contact_directory.pop_back();
  toolkit::fillFromEnv(cfg.token, env, "CONTACT_TOKEN");
  if (cfg.token.empty()) {
    // The agents of one user (and the directory they start) share the data
    // directory's access token.
    Result<std::string> token = config::AccessToken();
    if (!token.ok()) return token.error().Wrap("contact client: no CONTACT_TOKEN and no access token");
    cfg.token = *token;
  }
  // Blank pieces are dropped, so an unset or empty setting gives no further hosts.
  for (const std::string& host : Split(setting("token_hosts", "CONTACT_TOKEN_HOSTS"), ",")) {
    if (!TrimSpace(host).empty()) cfg.token_hosts.emplace_back(TrimSpace(host));
  }
  return cfg;
}

Result<std::unique_ptr<ContactToolkit>> ContactToolkit::New(const std::vector<std::string>& args,
                                                            const std::map<std::string, std::string>& env,
                                                            const std::string& agent_name) {
  return New(TRY(ContactSettings(args, env, agent_name)));
}

std::unique_ptr<ContactToolkit> ContactToolkit::New(ContactClientConfig config) {
  std::unique_ptr<ContactToolkit> c(new ContactToolkit());
  c->cfg_ = std::move(config);
  // Without a directory the tools list stays empty, yet the endpoint below is still started and
  // can take messages.
  if (!c->cfg_.contact_directory.empty()) {
    c->directory_ =
        std::make_unique<contact::DirectoryClient>(c->cfg_.contact_directory, c->cfg_.token, c->cfg_.token_hosts);
    c->tools_.push_back(mcp::Tool{
        "listContacts",
        "List all registered contacts (agents) in the contact directory. Returns each contact's name, description, "
        "host, and port. Use this to discover other agents you can message.",
        toolkit::objSchema(Json::object(), {})});
    c->tools_.push_back(mcp::Tool{
        "sendMessage",
        "Send a message to another contact (agent) by name. The message is delivered to the recipient's contact MCP "
        "listener asynchronously. The recipient will receive an ContactMessage notification.",
        toolkit::objSchema({{"to", toolkit::strProp("Name of the recipient contact (as returned by listContacts).")},
                            {"message", toolkit::strProp("The message content to send.")}},
                           {"to", "message"})});
  }
  c->Serve();
  // Only an agent that can be reached is announced: two agents configured
  // with one port must not both register it.
  if (c->directory_ && c->bound_port_ != 0) {
    // The port announced is the one Serve bound, so Serve has to run first.
    contact::Contact self{c->cfg_.name, c->cfg_.description, c->cfg_.host, c->bound_port_};
    // A failed registration is only logged: the toolkit is still returned and its endpoint keeps
    // running. As registered_ stays false, Unregister will not try to withdraw it.
    Status s = c->directory_->Register(Context::Background(), self);
    if (!s.ok()) {
      logger::Warning("contact client: failed to register with directory {}: {}", c->cfg_.contact_directory, s.error());
    } else {
      c->registered_ = true;
      logger::Success("contact client: registered '{}' with directory ({})", c->cfg_.name, c->cfg_.contact_directory);
    }
  }
  return c;
}

// The server thread has to be joined before the members go: destroying a joinable std::thread ends
// the program, and the message route uses this object.
ContactToolkit::~ContactToolkit() { Close(); }

void ContactToolkit::Serve() {
  // The endpoint starts turns: never open to whoever finds the port.
  if (cfg_.token.empty()) {
    logger::Error("contact client: no token (CONTACT_TOKEN): the contact endpoint is not started");
    return;
  }
  // Listening happens here and not on the server thread, so bound_port_ is settled when Serve
  // returns. On failure it stays 0, which keeps New from registering.
  Result<tools::Listener> listener = tools::ListenExactly(cfg_.host, cfg_.port);
  if (!listener.ok()) {
    logger::Error("contact client: HTTP server error: {}", listener.error());
    return;
  }
  bound_port_ = listener->port;
  logger::LogListening("Contact client", cfg_.host, bound_port_, "");
  http::ServerOptions options;
  options.max_body_bytes = contact::kMaxBodyBytes;
  auto server = std::make_shared<http::Server>(options);
  server->Handle("/message", [this](const http::ServerRequest& req, http::ResponseWriter& w) {
    if (req.method != "POST") return http::SendError(w, 405, "method not allowed");
    // The request is checked against the token before its body is parsed, so a refused sender gets
    // no further.
    if (auto refusal = contact::CheckRequest(req, cfg_.token))
      return http::SendError(w, refusal->status, refusal->text);
    Result<Json> doc = ParseJson(req.body);
    if (!doc.ok() || !doc->is_object()) return http::SendError(w, 400, "invalid JSON");
    std::string from = StringField(*doc, "from"), message = StringField(*doc, "message");
    event::AgentEventHandler handler;
    {
      // The handler is copied under the lock and called after its release, so a long-running
      // handler does not block SetAgentEventHandler.
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    // Not yet able to take it: the sender learns so instead of losing it.
    if (!handler) {
      logger::Info("contact client: received message from {}: {} (no handler registered)", from, message);
      return http::SendError(w, 503, "not ready to take messages yet");
    }
    (void)w.Send(200, "text/plain", "");
    // The reply has been sent by now, so the sender's 200 means the message was accepted, not that
    // the agent has dealt with it.
    handler(event::AgentEvent{.source = "",
                              .reply_hint = "Contract message, you could use contact tools to reply",
                              .content = message,
                              .payload = Json{{"from", from}}});
  });
  server->Handle("/health",
                 [](const http::ServerRequest&, http::ResponseWriter& w) { (void)w.Send(200, "text/plain", "ok"); });
  // The thread shares ownership of the server and takes over the listener, so both outlive this
  // call. Its copy of the context is how Close ends it.
  server_ =
      std::thread([server, ctx = server_ctx_, l = std::make_shared<tools::Listener>(std::move(*listener))]() mutable {
        Status s = server->Serve(ctx, std::move(*l), std::chrono::seconds(2));
        // An error that comes once the context is cancelled belongs to the shutdown and is not
        // logged.
        if (!s.ok() && !ctx.Done()) logger::Error("contact client: HTTP server error: {}", s.error());
      });
}

void ContactToolkit::SetAgentEventHandler(event::AgentEventHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void ContactToolkit::Unregister() {
  // StartReceiver and Close both come here, possibly from different threads. The exchange lets
  // just one of them see true, so a registration is withdrawn once.
  if (!directory_ || !registered_.exchange(false)) return;
  // A fresh context is used because the receiver's own is already done at shutdown; the five
  // seconds keep an unresponsive directory from holding up the exit.
  Status s = directory_->Unregister(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)), cfg_.name);
  if (!s.ok()) logger::Warning("contact client: failed to unregister: {}", s.error());
}

// Reads nothing itself, since messages arrive on the server thread. It only waits for the context
// to end, and the endpoint runs on until Close.
Status ContactToolkit::StartReceiver(const Context& ctx) {
  ctx.Wait();
  Unregister();
  return ctx.Err();
}

// Unregistering comes first, so that the directory is asked to drop this agent while its endpoint
// still answers. The destructor calls this again after an explicit Close and then finds no
// registration to withdraw and no thread to join.
void ContactToolkit::Close() {
  Unregister();
  server_ctx_.Cancel();
  if (server_.joinable()) server_.join();
}

// Failures of a known tool come back as error results with a text for the caller; only a finished
// context or an unknown name fails the call itself.
Result<mcp::CallToolResult> ContactToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  if (name == "listContacts") {
    if (!directory_) return toolkit::errorResult("no contact_directory configured; cannot list contacts");
    Result<std::vector<contact::Contact>> list = directory_->ListContacts(ctx);
    if (!list.ok()) return toolkit::errorResult("failed to list contacts: " + list.error().ToString());
    OrderedJson out = OrderedJson::array();
    for (const contact::Contact& c : *list) out.push_back(contact::ToJson(c));
    return toolkit::textResult(EncodeJsonIndent(out));
  }
  if (name == "sendMessage") {
    std::string to = toolkit::getString(args, "to"), message = toolkit::getString(args, "message");
    if (to.empty()) return toolkit::errorResult("'to' is required");
    if (message.empty()) return toolkit::errorResult("'message' is required");
    if (!directory_) return toolkit::errorResult("no contact_directory configured; cannot resolve recipient");
    // The directory is asked anew for each message, so a recipient that has registered again on
    // another port is reached there.
    Result<std::vector<contact::Contact>> list = directory_->ListContacts(ctx);
    if (!list.ok()) return toolkit::errorResult("failed to query directory: " + list.error().ToString());
    // Entries whose host or port could change the address were left out.
    auto it = std::find_if(list->begin(), list->end(), [&](const contact::Contact& c) { return c.name == to; });
    // Names are compared exactly, and if two entries share one the first in the list is taken.
    if (it == list->end()) return toolkit::errorResult("contact '" + to + "' not found in directory");
    OrderedJson body;
    body["from"] = cfg_.name;
    body["message"] = message;
    Result<int> status = directory_->PostJson(ctx, "http://" + it->Address() + "/message", EncodeJson(body));
    if (!status.ok()) return toolkit::errorResult("failed to send message to " + to + ": " + status.error().ToString());
    // Reaching the recipient is not enough: a peer with no handler yet answers 503, and that is
    // reported as a failure instead of a sent message.
    if (*status != 200) return toolkit::errorResult(fmt::format("recipient {} returned status {}", to, *status));
    return toolkit::textResult("message sent to " + to);
  }
  return Error("unknown contact tool: " + name);
}

}  // namespace tarnwick::toolkits
