/*
 * Serves the contact list over HTTP. Install wraps the list, register and unregister handlers in
 * one guard that checks the method and then the request; handlers that pass read or change
 * contacts_. mu_ protects that map and is released before a response is sent. The handlers keep a
 * pointer to the Directory, so it must outlive their use by the server.
 */
#include "contact/directory.h"

#include "logger/logger.h"

namespace tarnwick::contact {

std::vector<Contact> Directory::List() {
  std::lock_guard lock(mu_);
  std::vector<Contact> out;
  for (const auto& [name, c] : contacts_) out.push_back(c);
  return out;
}

void Directory::Install(http::Server& server) {
  // Runs the checks shared with the agents' endpoints, then the route.
  auto guarded = [this](std::string method, auto handle) {
    return [this, method, handle](const http::ServerRequest& req, http::ResponseWriter& w) {
      if (req.method != method) return http::SendError(w, 405, "method not allowed");
      if (std::optional<Refusal> refusal = CheckRequest(req, token_)) return http::SendError(w, refusal->status, refusal->text);
      handle(req, w);
    };
  };
  server.Handle("/listContacts", guarded("GET", [this](const http::ServerRequest&, http::ResponseWriter& w) {
    OrderedJson list = OrderedJson::array();
    for (const Contact& c : List()) list.push_back(ToJson(c));
    OrderedJson body;
    body["contacts"] = std::move(list);
    (void)w.Send(200, "application/json", EncodeJson(body));
  }));
  server.Handle("/register", guarded("POST", [this](const http::ServerRequest& req, http::ResponseWriter& w) {
    Result<Json> doc = ParseJson(req.body);
    // A parse error is carried over as a failed contact, so bad JSON and bad fields share the 400
    // answer below.
    Result<Contact> c = doc.ok() ? ContactFromJson(*doc) : Result<Contact>(doc.error());
    if (!c.ok()) return http::SendError(w, 400, c.error().ToString());
    logger::Info("Contact directory: registered {} at {}", c->name, c->Address());
    {
      std::lock_guard lock(mu_);
      // Registering a known name replaces its entry, so an agent that comes back on another port
      // leaves no stale one.
      contacts_[c->name] = *c;
    }
    (void)w.Send(200, "application/json", "{}");
  }));
  server.Handle("/unregister", guarded("POST", [this](const http::ServerRequest& req, http::ResponseWriter& w) {
    Result<Json> doc = ParseJson(req.body);
    std::string name = doc.ok() ? StringField(*doc, "name") : "";
    if (name.empty()) return http::SendError(w, 400, "\"name\" is required");
    bool known = false;
    {
      std::lock_guard lock(mu_);
      // Erasing an unknown name is no error: the answer is still 200, and just the log line is
      // skipped.
      known = contacts_.erase(name) > 0;
    }
    if (known) logger::Info("Contact directory: unregistered {}", name);
    (void)w.Send(200, "application/json", "{}");
  }));
  // Not guarded: it answers without a token and whatever the method.
  server.Handle("/health", [](const http::ServerRequest&, http::ResponseWriter& w) { (void)w.Send(200, "text/plain", "ok"); });
}

}  // namespace tarnwick::contact
