/*
 * Puts the autopilot page on an HTTP server and links it to the agent. Session events go out
 * through Publish to the open "/events" streams, while posts to "/event" and "/stop" come in and
 * are passed to the callbacks in the options. Start ties these together: it registers the routes
 * on a server local to the call and then serves until ctx is cancelled. The routes capture this
 * object, so it must stay alive until Start returns.
 */
#include "platform/autopilot/server.h"

#include <optional>
#include <sstream>

#include "base/strings.h"
#include "logger/logger.h"
#include "webassets/serve.h"

namespace tarnwick::platform::autopilot {

namespace {
// 1 MiB, or 1,048,576 bytes; a body of exactly that size still passes.
constexpr size_t kMaxEventBody = 1 << 20;

// 202 rather than 200: the request has been handed on, and its outcome shows up on the event
// stream.
void Accepted(http::ResponseWriter& w) { (void)w.Send(202, "application/json", "{\"accepted\":true}\n"); }

// The first JSON value of text and the offset just after it.
std::optional<std::pair<Json, size_t>> FirstJsonValue(const std::string& text) {
  // A stream is used because extraction stops after one value, which lets the caller look at what
  // follows it.
  std::istringstream in(text);
  Json value;
  try {
    in >> value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // tellg gives -1 once the stream has hit its end, which here means that the whole text was used.
  std::streampos end = in.tellg();
  return std::make_pair(std::move(value), end < 0 ? text.size() : static_cast<size_t>(end));
}
}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  // Trimmed before the test, so a host of blanks also falls back to loopback.
  options_.host = std::string(TrimSpace(options_.host));
  if (options_.host.empty()) options_.host = "127.0.0.1";
}

void Server::Publish(const event::Event& event) {
  // The encoder borrows event by reference, so it may run only before this call returns.
  streams_.Publish([&event] { return EncodeJson(event.ToJson()); });
}

// Checks run from method and origin to body and handler, so a malformed body gets 400 even when no
// handler is set.
void Server::HandleEvent(const http::ServerRequest& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    w.SetHeader("Allow", "POST");
    return http::SendError(w, 405, "method not allowed");
  }
  // Needed because the event is marked local below and may therefore carry commands.
  if (!http::SameOrigin(req)) return http::SendError(w, 403, "Forbidden");
  if (req.body.size() > kMaxEventBody) return http::SendError(w, 400, "invalid JSON body");
  // One JSON object and nothing after it but white space.
  std::optional<std::pair<Json, size_t>> first = FirstJsonValue(req.body);
  if (!first || !first->first.is_object()) return http::SendError(w, 400, "invalid JSON body");
  const Json& body = first->first;
  // For the body {"content":"hi"} x the offset is 16, the rest trims to "x", and the post is
  // refused.
  if (!TrimSpace(std::string_view(req.body).substr(first->second)).empty()) {
    return http::SendError(w, 400, "body must contain a single JSON object");
  }
  // A missing or null content ends as "text is required"; a number or list is an invalid body.
  auto it = body.find("content");
  if (it != body.end() && !it->is_string() && !it->is_null()) return http::SendError(w, 400, "invalid JSON body");
  std::string content(TrimSpace(it != body.end() && it->is_string() ? it->get<std::string>() : ""));
  if (content.empty()) return http::SendError(w, 400, "text is required");
  if (!options_.on_agent_event) return http::SendError(w, 503, "agent event handler is not configured");
  event::AgentEvent e;
  e.reply_hint = kPageReplyHint;
  e.content = content;
  e.payload = Json();
  // Typed by the person at this machine's page, so commands such as /newchat work.
  e.local = true;
  // Runs on the request's thread, so the 202 goes out only after the handler returns.
  options_.on_agent_event(e);
  Accepted(w);
}

void Server::HandleStop(const http::ServerRequest& req, http::ResponseWriter& w) {
  if (req.method != "POST") return http::SendError(w, 405, "method not allowed");
  if (!http::SameOrigin(req)) return http::SendError(w, 403, "Forbidden");
  // Without a callback the post is still answered with 202.
  if (options_.on_stop) options_.on_stop();
  Accepted(w);
}

Status Server::Start(const Context& ctx) {
  // Both asset folders are checked before a port is bound, so a build without them fails at once.
  if (!webassets::HasFolder("autopilot")) {
    return Error("autopilot server: failed to load UI assets: not embedded");
  }
  if (!webassets::HasFolder("public")) {
    return Error("autopilot server: failed to load public assets: not embedded");
  }
  std::string agent(TrimSpace(options_.agent_name));
  if (agent.empty()) agent = "Autopilot Monitor";
  http::Server server({.access_token = options_.access_token});
  server.Handle("/events", [this](const http::ServerRequest& req, http::ResponseWriter& w) { streams_.Serve(req, w); });
  server.Handle("/event", [this](const http::ServerRequest& req, http::ResponseWriter& w) { HandleEvent(req, w); });
  server.Handle("/stop", [this](const http::ServerRequest& req, http::ResponseWriter& w) { HandleStop(req, w); });
  webassets::HandlePageRoutes(server, "", "autopilot", {{"AgentName", agent}});
  // The last argument stores the port in an atomic, as BoundPort may be read from another thread
  // while this call blocks.
  return webassets::ListenAndServe(ctx, server,
                                   {.name = "Autopilot",
                                    .host = options_.host,
                                    .port = options_.port,
                                    .access_token = options_.access_token,
                                    .auto_open = options_.auto_open,
                                    .error_prefix = "autopilot server",
                                    .serve_error_prefix = "autopilot server",
                                    .browser_warning = "Autopilot server: failed to open browser: ",
                                    .allowed_hosts = options_.allowed_hosts},
                                   [this](int port) { bound_port_ = port; });
}

}  // namespace tarnwick::platform::autopilot
