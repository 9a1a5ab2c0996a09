/*
 * Serves a browser editor for one configuration file: reading, previewing and saving under /api/,
 * static assets everywhere else. An API request passes the token check, then the method and origin
 * checks, before its body is parsed. New text is parsed the way the program would load it before
 * it replaces the file, and one mutex spans the read, merge and write of a form save. Start checks
 * its preconditions, settles the token, registers the routes and hands over to ListenAndServe.
 */
#include "configweb/server.h"

#include <mutex>

#include "base/digest.h"
#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "config/config.h"
#include "configweb/document.h"
#include "http/server.h"
#include "logger/logger.h"
#include "webassets/assets.h"
#include "webassets/serve.h"

namespace tarnwick::configweb {

namespace {

// 4 MiB for a request, 16 MiB for the file on disk, so a file can be readable here and yet too
// large to post back.
constexpr size_t kMaxBodyBytes = 4 << 20;
constexpr size_t kMaxFileBytes = 16 << 20;

void SendJson(http::ResponseWriter& w, int status, const OrderedJson& body) {
  // A browser has to revalidate before it reuses an answer, since the file may have changed in the
  // meantime.
  w.SetHeader("Cache-Control", "no-cache");
  (void)w.Send(status, "application/json; charset=utf-8", EncodeJson(body) + "\n");
}

// The routes under /api/: reading, checking and writing one file.
class Api {
 public:
  Api(std::string path, std::string token) : path_(std::move(path)), token_(std::move(token)) {}

  // The file as the program reads it: placeholders filled in from this
  // process's environment first, so that `port = ${WEB_PORT}` is accepted
  // where the program would accept it.
  Result<config::Config> ParseAsLoaded(const std::string& text) const {
    Result<std::string> expanded = config::ExpandPlaceholders(text);
    if (!expanded.ok()) return std::move(expanded).error();
    return config::Parse(*expanded, path_);
  }

  void Config(const http::ServerRequest& req, http::ResponseWriter& w) {
    if (!Allowed(req, w, "GET, POST")) return;
    if (req.method == "GET") {
      Result<std::string> text = Read();
      if (!text.ok()) return http::SendError(w, 500, "failed to read config file: " + text.error().ToString());
      Json record = Json::object();
      // A missing or empty file is no error: the form starts from an empty record.
      if (!text->empty()) {
        Result<config::Config> parsed = ParseAsLoaded(*text);
        // Parsed twice on purpose: the expanded text shows whether the program would accept the
        // file, while the record comes from the text as written, so the form shows ${NAME} and not
        // the value from the environment.
        Result<Json> r = parsed.ok() ? RecordOf(*text) : Result<Json>(parsed.error());
        if (!r.ok()) return http::SendError(w, 500, "failed to parse config file: " + r.error().ToString());
        record = std::move(r).value();
      }
      return SendJson(w, 200, OrderedJson{{"path", path_}, {"raw", *text}, {"cfg", ToOrderedJson(record)}});
    }
    Result<Json> body = ParseJson(req.body);
    if (!body.ok()) return http::SendError(w, 400, "invalid JSON body: " + body.error().ToString());
    if (!body->is_object()) return http::SendError(w, 400, "invalid JSON body: not an object");
    const Json* raw = FindField(*body, "raw");
    if (raw != nullptr && !raw->is_string() && !raw->is_null()) {
      return http::SendError(w, 400, "invalid JSON body: raw must be a string");
    }
    // A raw text that is not empty wins over cfg. An empty or null one falls through, so {"raw":
    // "", "cfg": {...}} is a save of the form.
    if (raw != nullptr && raw->is_string() && !raw->get_ref<const std::string&>().empty()) {
      return Save(w, raw->get_ref<const std::string&>());
    }
    const Json* cfg = FindField(*body, "cfg");
    if (cfg == nullptr || cfg->is_null()) {
      return http::SendError(w, 400, "body must contain either 'raw' or 'cfg'");
    }
    std::lock_guard lock(write_mu_);  // the merge reads what the last save wrote
    std::optional<std::string> merged = Merge(w, *cfg);
    // Write is called directly, not Save, which would lock the same non-recursive mutex again.
    if (merged) Write(w, *merged);
  }

  // What a save of the form would write, for the page to show first.
  void Preview(const http::ServerRequest& req, http::ResponseWriter& w) {
    if (!Allowed(req, w, "POST")) return;
    Result<Json> body = ParseJson(req.body);
    if (!body.ok()) return http::SendError(w, 400, "invalid JSON body: " + body.error().ToString());
    const Json* cfg = FindField(*body, "cfg");
    if (cfg == nullptr || cfg->is_null()) return http::SendError(w, 400, "body must contain 'cfg'");
    std::lock_guard lock(write_mu_);
    // The same Merge as a real save, so the preview fails with the same answers and shows the same
    // text for the same file.
    std::optional<std::string> merged = Merge(w, *cfg);
    if (merged) SendJson(w, 200, OrderedJson{{"path", path_}, {"raw", *merged}});
  }

  void Raw(const http::ServerRequest& req, http::ResponseWriter& w) {
    if (!Allowed(req, w, "GET, POST")) return;
    if (req.method == "GET") {
      Result<std::string> text = Read();
      if (!text.ok()) return http::SendError(w, 500, "failed to read config file: " + text.error().ToString());
      w.SetHeader("Cache-Control", "no-cache");
      (void)w.Send(200, "text/plain; charset=utf-8", *text);
      return;
    }
    // The body is the file's text itself, not JSON, and replaces the file whole without a merge.
    Save(w, req.body);
  }

  // Any other path under /api/.
  void Unknown(const http::ServerRequest& req, http::ResponseWriter& w) {
    // Checked before the 404, so without the token an unknown path answers 403 just like a real
    // one.
    if (!Authorized(req, w)) return;
    http::SendError(w, 404, "404 page not found");
  }

 private:
  bool Authorized(const http::ServerRequest& req, http::ResponseWriter& w) {
    // The token travels in a header of its own, which a browser does not attach by itself as it
    // does a cookie.
    if (SameSecret(req.Header(kTokenHeader), token_)) return true;
    http::SendError(w, 403, "Forbidden: this editor's access token is missing or wrong");
    return false;
  }

  // The token, the method, and for a change the origin rule: a page of
  // another site may not post to the editor.
  bool Allowed(const http::ServerRequest& req, http::ResponseWriter& w, const char* methods) {
    // On false the answer has already been sent, here and in the checks below, so the caller must
    // return without writing another.
    if (!Authorized(req, w)) return false;
    if (req.method != "GET" && req.method != "POST") {
      w.SetHeader("Allow", methods);
      http::SendError(w, 405, "method not allowed");
      return false;
    }
    // methods is both the text of the Allow header and the rule: exactly "POST" turns GET away.
    // The string_view makes this compare the characters and not the pointers.
    if (req.method == "GET" && std::string_view(methods) == "POST") {
      w.SetHeader("Allow", methods);
      http::SendError(w, 405, "method not allowed");
      return false;
    }
    if (req.method == "POST" && !http::SameOrigin(req)) {
      http::SendError(w, 403, "Forbidden");
      return false;
    }
    return true;
  }

  Result<std::string> Read() const {
    Result<std::string> text = ReadRegularFile(path_, kMaxFileBytes);
    // A missing file reads as empty text, so the first save can create it. Other errors are passed
    // on, since treating them as empty would let a save drop the existing content.
    if (!text.ok() && text.error().code() == ErrorCode::kNotFound) return std::string();
    return text;
  }

  // The file with the form's record saved into it; none after an error answer.
  std::optional<std::string> Merge(http::ResponseWriter& w, const Json& cfg) {
    // The caller holds write_mu_, so the text read here is still current when the result is
    // written.
    Result<std::string> current = Read();
    if (!current.ok()) {
      http::SendError(w, 500, "failed to read config file: " + current.error().ToString());
      return std::nullopt;
    }
    if (!current->empty()) {
      Result<config::Config> parsed = ParseAsLoaded(*current);
      if (!parsed.ok()) {
        // 500, because the fault lies in the file on disk; a bad record below gets 400. A file
        // that does not parse is left alone and not merged into.
        http::SendError(w, 500, "failed to parse config file: " + parsed.error().ToString());
        return std::nullopt;
      }
    }
    Result<std::string> text = SaveRecord(*current, cfg);
    if (!text.ok()) {
      http::SendError(w, 400, "invalid JSON body: " + text.error().ToString());
      return std::nullopt;
    }
    // The record can have the right shape and still hold values the program refuses, so the merged
    // text is checked as a whole before anyone writes it.
    Result<config::Config> valid = ParseAsLoaded(*text);
    if (!valid.ok()) {
      SendJson(w, 400, OrderedJson{{"error", "invalid TOML: " + valid.error().ToString()}});
      return std::nullopt;
    }
    return std::move(text).value();
  }

  void Save(http::ResponseWriter& w, const std::string& text) {
    // Depends on the new text and not on the file, so it is done before the lock is taken.
    Result<config::Config> valid = ParseAsLoaded(text);
    if (!valid.ok()) return SendJson(w, 400, OrderedJson{{"error", "invalid TOML: " + valid.error().ToString()}});
    std::lock_guard lock(write_mu_);
    Write(w, text);
  }

  // Replaces the file whole: a crash leaves the old or the new text. A new
  // file is readable by its owner only, since it holds keys; an existing
  // one keeps its permission bits.
  void Write(http::ResponseWriter& w, const std::string& text) {
    Status written = WriteFileAtomic(path_, text, kPrivateFileMode);
    if (!written.ok()) return http::SendError(w, 500, "failed to write config file: " + written.error().ToString());
    logger::Info("Config web: saved {} ({} bytes)", path_, text.size());
    SendJson(w, 200, OrderedJson{{"ok", true}, {"path", path_}, {"bytes", text.size()}});
  }

  const std::string path_;
  const std::string token_;
  // Guards the file at path_ and no member. Config, Preview and Save take it; Merge and Write rely
  // on their caller holding it.
  std::mutex write_mu_;
};

}  // namespace

Status Server::Start(const Context& ctx, const std::function<void(int port)>& on_listening) {
  if (!http::IsLoopbackHost(host)) {
    return Error("config web server: refusing to listen on " + host +
                 ": the editor shows and writes secrets, so it serves loopback addresses only",
                 ErrorCode::kInvalidArgument);
  }
  // Checked up front so that a build without the assets fails at start and not at the first page
  // load.
  if (!webassets::HasFolder("config")) return Error("config web server: failed to load UI assets: not embedded");
  if (!webassets::HasFolder("public")) return Error("config web server: failed to load public assets: not embedded");
  // Kept in the member, so starting the same object again reuses the token and an open page can go
  // on.
  if (access_token.empty()) access_token = RandomHex(16);

  // The handlers hold a reference to it. Declared before the server, it is destroyed after it.
  Api api(config_path, access_token);
  http::Server server({.max_body_bytes = kMaxBodyBytes,
                       .body_too_large_status = 400,
                       .body_too_large_text = "failed to read body: http: request body too large"});
  server.Handle("/api/config", [&api](const http::ServerRequest& req, http::ResponseWriter& w) { api.Config(req, w); });
  server.Handle("/api/config/raw", [&api](const http::ServerRequest& req, http::ResponseWriter& w) { api.Raw(req, w); });
  server.Handle("/api/config/preview",
                [&api](const http::ServerRequest& req, http::ResponseWriter& w) { api.Preview(req, w); });
  // Takes the rest of /api/, so a mistyped API path gets an API error and not an asset lookup.
  server.Handle("/api/", [&api](const http::ServerRequest& req, http::ResponseWriter& w) { api.Unknown(req, w); });
  server.Handle("/public/", [](const http::ServerRequest& req, http::ResponseWriter& w) {
    // Only "/public" is cut off and the slash stays: /public/app.css is looked up as /app.css.
    webassets::ServeFromFolder(req, w, "public", std::string_view(req.path).substr(std::string_view("/public").size()));
  });
  // The asset routes ask for no token, since the page has to load before it can send one.
  server.Handle("/", [](const http::ServerRequest& req, http::ResponseWriter& w) {
    webassets::ServeFromFolder(req, w, "config", req.path == "/" ? "/index.html" : req.path);
  });
  // The token follows the # in the address. Browsers do not send that part to the server, so it
  // stays out of the page request and has to come back in the token header.
  return webassets::ListenAndServe(ctx, server,
                                   {.name = "Config web",
                                    .host = host,
                                    .port = port,
                                    .path = "/#token=" + access_token,
                                    .auto_open = open_browser,
                                    .error_prefix = "config web server",
                                    .serve_error_prefix = "config web server",
                                    .browser_warning = "Config web: failed to open browser: "},
                                   on_listening);
}

}  // namespace tarnwick::configweb
