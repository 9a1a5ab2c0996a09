// Serving the embedded assets over the HTTP server kit, and the small page
// templates ({{.Name}} and {{title .Name}}, HTML-escaped).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/server.h"
#include "webassets/assets.h"

namespace tarnwick::webassets {

// What a page of ours may load and talk to: its own server only, no frames
// around it, no plugins; images from elsewhere are never fetched (an answer's
// Markdown could otherwise carry data away in an image address). Inline
// styles stay allowed: the math and diagram renderers set them.
inline constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'";
// Sets the page policy on a response that is a page.
void SetPagePolicy(http::ResponseWriter& w);

// Answers with the asset: gzipped when the client accepts it, 304 when its
// ETag matches If-None-Match, revalidated on every use (no-cache); a page
// gets the page policy.
void ServeAsset(const http::ServerRequest& req, http::ResponseWriter& w, const Asset& asset);

// Serves path (relative to the folder) from the folder, or 404.
void ServeFromFolder(const http::ServerRequest& req, http::ResponseWriter& w, std::string_view folder,
                     std::string_view path);

// A page folder: "/" and "/index.html" give its index.html rendered with
// the fields (no-cache), any other path the folder's file of that name.
void ServePage(const http::ServerRequest& req, http::ResponseWriter& w, std::string_view folder, std::string_view path,
               const std::map<std::string, std::string>& fields);

// Routes base + "/public/" to the shared page kit and every other path
// under base + "/" to the page folder (see ServePage), all open, and the
// sign-in route base + "/auth" (http/server.h).
void HandlePageRoutes(http::Server& server, const std::string& base, const std::string& folder,
                      std::map<std::string, std::string> fields);

// How one of the program's page servers listens and announces itself.
struct PageServer {
  std::string name;  // of the listening line: "Autopilot"
  std::string host;
  int port = 0;
  std::string path;  // shown after the address, and opened
  // The server's access token: the address shown and opened carries it
  // ("/#token=...") for the page to trade for its cookie.
  std::string access_token;
  bool auto_open = false;
  std::string error_prefix;        // wraps a listening failure: "autopilot server"
  std::string serve_error_prefix;  // wraps a serving failure
  std::string browser_warning;     // before a browser failure: "Autopilot server: failed to open browser: "
  std::chrono::milliseconds grace = std::chrono::seconds(5);
  std::vector<std::string> allowed_hosts;  // Host names a reverse proxy sends
};

// Listens on the configured port (or a free one), reports the bound port,
// announces the address, opens the page when asked, and serves until ctx
// ends; no error after a shutdown.
Status ListenAndServe(const Context& ctx, http::Server& server, const PageServer& page,
                      const std::function<void(int port)>& on_listening);

// Fills {{.Field}} and {{title .Field}} with HTML-escaped values.
std::string RenderTemplate(std::string_view tmpl, const std::map<std::string, std::string>& fields);
std::string EscapeHtml(std::string_view text);

}  // namespace tarnwick::webassets
