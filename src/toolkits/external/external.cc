/*
 * Connects to an MCP server as a child process or over HTTP and offers its tools as a toolkit. New
 * tries Connect several times, signing in when the server demands it; CallTool pings the session
 * first and goes through Reconnect when the ping fails. Connect swaps in a new session together
 * with its tool list, under mu_, while slow work such as pings, calls and closing runs outside
 * that lock. Log notifications come back through OnLog to the registered handler.
 */
#include "toolkits/external/external.h"

#include <thread>

#include "base/digest.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "mcp/http_transport.h"
#include "mcp/oauth_discovery.h"
#include "mcp/stdio.h"
#include "toolkit/toolkit_set.h"
#include "toolkits/common/sandbox.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

namespace {

Result<std::unique_ptr<mcp::Transport>> MakeTransport(const ExternalOptions& o, std::shared_ptr<mcp::OAuth> oauth) {
  // The lowered copy serves only to choose the transport. The URL itself is passed on with its
  // case kept, since paths may be case-sensitive.
  std::string lower = ToLower(o.command);
  if (lower == "sse") {
    return std::unique_ptr<mcp::Transport>(std::make_unique<mcp::SseTransport>(Join(o.args, " "), o.http_headers));
  }
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    return std::unique_ptr<mcp::Transport>(
        std::make_unique<mcp::StreamableHttpTransport>(o.command, o.http_headers, std::move(oauth)));
  }
  if (o.command.empty()) return Error("invalid empty command");
  SpawnOptions spawn;
  spawn.argv.push_back(o.command);
  spawn.argv.insert(spawn.argv.end(), o.args.begin(), o.args.end());
  spawn.dir = o.work_dir;
  // A configured variable replaces an inherited one of the same name.
  std::vector<std::pair<std::string, std::string>> overrides;
  // An empty mode means the same as "off": the process starts without a sandbox.
  if (!o.sandbox.mode.empty() && o.sandbox.mode != "off") {
    SandboxFlags flags{.mode = o.sandbox.mode,
                       .network = o.sandbox.network,
                       .read_write = Join(o.sandbox.read_write, ","),
                       .read_only = Join(o.sandbox.read_only, ",")};
    std::string dir = o.work_dir;
    // The sandbox needs a concrete directory, so an unset work_dir becomes the current one, or "."
    // when that cannot be determined.
    if (dir.empty()) dir = tools::CurrentDir().value_or(".");
    std::string name = "external-" + toolkit::SanitizeToolName(o.name.empty() ? o.command : o.name);
    ToolkitSandbox box = TRY(MakeToolkitSandbox(name, flags, {dir}));
    overrides = box.Environment();
    spawn.sandbox = box.ruleset;
  }
  overrides.insert(overrides.end(), o.env.begin(), o.env.end());
  spawn.env = EnvironWith(overrides);
  if (logger::VerboseMode) {
    // Only the names of the variables are logged, as the values may be secrets.
    for (const auto& [k, v] : o.env) logger::Info("  env: {}=****", k);
  }
  std::unique_ptr<mcp::ProcessTransport> t = TRY(mcp::ProcessTransport::Spawn(spawn));
  return std::unique_ptr<mcp::Transport>(std::move(t));
}

// Must make the same choice as MakeTransport: New uses it to refuse an empty command early, and
// Reconnect to decide whether the old session has to close first. An empty command counts as a
// process.
bool IsProcess(const ExternalOptions& o) {
  std::string lower = ToLower(o.command);
  return lower != "sse" && !lower.starts_with("http://") && !lower.starts_with("https://");
}

}  // namespace

std::optional<mcp::OAuthOptions> SignInOptions(const std::string& url, const config::StringMap& http_headers,
                                               const config::OAuthSettings& settings, const std::string& config_dir) {
  std::string lower = ToLower(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return std::nullopt;
  // HTTP header names ignore case, so "AUTHORIZATION" counts here too.
  for (const auto& [name, value] : http_headers) {
    if (ToLower(name) == "authorization") return std::nullopt;  // the entry brings its own credential
  }
  mcp::OAuthOptions o;
  o.client_id = settings.client_id;
  o.client_secret = settings.client_secret;
  o.private_key_file = settings.private_key;
  // An empty setting leaves the default grant of OAuthOptions in place.
  if (!settings.grant.empty()) o.grant = settings.grant;
  o.scope = settings.scope;
  o.server_name = url;
  Result<std::string> dir = config::DefaultDataDir(config_dir, "mcp-auth");
  // The file name is the first 16 hex digits of the hash of the canonical URL, so each server gets
  // its own file and spellings with the same canonical form share one. Without a data directory
  // token_file stays as it was, and the options are still returned.
  if (dir.ok()) o.token_file = tools::JoinPath(*dir, Sha256Hex(mcp::CanonicalResourceUrl(url)).substr(0, 16) + ".json");
  return o;
}

Result<std::unique_ptr<ExternalToolkit>> ExternalToolkit::New(ExternalOptions options) {
  if (IsProcess(options) && options.command.empty()) return Error("invalid empty command");  // retrying cannot help
  std::unique_ptr<ExternalToolkit> c(new ExternalToolkit());  // the constructor is private
  c->options_ = std::move(options);
  if (c->options_.oauth) {
    c->options_.oauth->on_waiting = c->options_.on_sign_in_wait;
    c->oauth_ = std::make_shared<mcp::OAuth>(c->options_.command, *c->options_.oauth);
    c->oauth_->DeferSignIns(true);
  }
  Status connected = Ok();
  for (int attempt = 1; attempt <= c->options_.attempts; ++attempt) {
    connected = c->Connect();
    // A sign-in and the connect after it belong to the same attempt, so signing in does not use up
    // a try. If that second connect fails, the normal retry handling below applies.
    if (!connected.ok() && connected.error().Is(ErrorCode::kUnauthenticated) && c->oauth_) {
      connected = c->oauth_->SignIn(c->options_.ctx);
      if (connected.ok()) connected = c->Connect();
    }
    if (connected.ok()) {
      if (c->oauth_) c->oauth_->DeferSignIns(false);
      return c;
    }
    if (connected.error().Is(ErrorCode::kRejected)) break;  // a failed sign-in
    // There is no wait after the last attempt: with the defaults, three tries have two pauses of
    // two seconds.
    if (attempt < c->options_.attempts) {
      logger::Warning("MCP connect attempt {}/{} failed: {}, retrying in {}...", attempt, c->options_.attempts,
                      connected.error(), FormatDuration(c->options_.retry_delay));
      std::this_thread::sleep_for(c->options_.retry_delay);
    }
  }
  return std::move(connected).error();
}

ExternalToolkit::~ExternalToolkit() { Close(); }

// Everything that can fail comes before the swap, so a failed call leaves session_ and tools_ as
// they were. Callers must not hold mu_, because it is taken here and is not recursive.
Status ExternalToolkit::Connect() {
  std::unique_ptr<mcp::Transport> transport = TRY(MakeTransport(options_, oauth_));
  mcp::ClientOptions client_options;
  client_options.on_log = [this](const Json& params) { OnLog(params); };
  client_options.init_timeout = options_.connect_timeout;
  Result<std::unique_ptr<mcp::Client>> client = mcp::Client::Connect(std::move(transport), std::move(client_options));
  if (!client.ok()) return std::move(client).error().Wrap("failed to connect to MCP server");
  // Shared ownership lets a running CallTool keep its session alive while another thread replaces
  // it.
  std::shared_ptr<mcp::Client> session = std::move(client).value();
  // A server that answers the handshake but never lists its tools must not hang start-up.
  Context listing = Context::WithTimeout(Context::Background(), options_.connect_timeout);
  Result<std::vector<mcp::Tool>> tools = session->ListTools(listing);
  if (!tools.ok()) {
    session->Close();
    if (listing.Done()) {
      return Error("failed to fetch tools: no answer within " + FormatDuration(options_.connect_timeout),
                   ErrorCode::kDeadlineExceeded);
    }
    return std::move(tools).error().Wrap("failed to fetch tools");
  }
  std::shared_ptr<mcp::Client> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(session_);
    session_ = std::move(session);
    tools_ = std::move(tools).value();
  }
  // Closing happens after mu_ is released, so OnLog and other callers are not held up by it.
  if (old) old->Close();
  return Ok();
}

Result<std::shared_ptr<mcp::Client>> ExternalToolkit::Reconnect(const std::shared_ptr<mcp::Client>& seen) {
  std::lock_guard one_at_a_time(reconnect_mu_);
  {
    std::lock_guard lock(mu_);
    // If two calls both saw session A fail, the first one connects B. The second then finds B in
    // place of A and uses it instead of connecting again.
    if (session_ != seen && session_) return session_;  // another call reconnected meanwhile
  }
  // A broken child process goes before a new one starts: never two per entry.
  if (IsProcess(options_) && seen) seen->Close();
  Status connected = Connect();
  if (!connected.ok()) return std::move(connected).error();
  std::lock_guard lock(mu_);
  return session_;
}

Result<mcp::CallToolResult> ExternalToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  std::shared_ptr<mcp::Client> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (!session) return Error("no MCP session available");
  if (!session->Ping(ctx).ok()) {
    // A ping also fails when the caller's own context has ended; that is reported as such and does
    // not trigger a reconnect.
    TRY(ctx.Err());
    Result<std::shared_ptr<mcp::Client>> fresh = Reconnect(session);
    if (!fresh.ok()) return std::move(fresh).error().Wrap("MCP session lost, reconnect failed");
    session = *fresh;
    Status ping = session->Ping(ctx);
    if (!ping.ok()) return std::move(ping).error().Wrap("MCP session lost after reconnect");
    if (logger::VerboseMode) logger::Success("MCP session reconnect success");
  }
  Result<mcp::CallToolResult> result = session->CallTool(ctx, name, args);
  // A failed call is not repeated, since the tool may already have done its work on the server.
  if (!result.ok()) {
    if (ctx.Done()) return std::move(ctx.Err()).error();
    return std::move(result).error().Wrap("MCP tool call failed");
  }
  return result;
}

std::vector<mcp::Tool> ExternalToolkit::GetTools() {
  std::lock_guard lock(mu_);
  return tools_;
}

void ExternalToolkit::Close() {
  std::shared_ptr<mcp::Client> session;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out leaves session_ null, so a second Close, such as the one from the
    // destructor, does nothing. tools_ is kept.
    session = std::move(session_);
  }
  if (session) session->Close();
}

void ExternalToolkit::SetAgentEventHandler(event::AgentEventHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void ExternalToolkit::OnLog(const Json& params) {
  event::AgentEventHandler handler;
  {
    std::lock_guard lock(mu_);
    // The handler is copied so that it runs without mu_ held; it may then call back into this
    // toolkit without a deadlock.
    handler = handler_;
  }
  if (!handler || StringField(params, "logger") != "agent_event") return;
  const Json* data_field = FindField(params, "data");
  // Missing data becomes a null value, which fails the object test below and is logged like any
  // other malformed event.
  Json data = data_field != nullptr ? *data_field : Json();
  if (!data.is_object()) {
    logger::Warning("agent_event: failed to decode AgentEvent: {} is not an object", EncodeJson(data));
    return;
  }
  event::AgentEvent e;
  e.source = StringField(data, "source");
  e.reply_hint = StringField(data, "reply_hint");
  e.content = StringField(data, "content");
  // A payload that is not an object is dropped, but the event is still delivered.
  if (data.contains("payload") && data["payload"].is_object()) e.payload = data["payload"];
  handler(e);
}

}  // namespace tarnwick::toolkits
