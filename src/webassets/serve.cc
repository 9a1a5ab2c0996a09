/*
 * Answers requests from the embedded assets and runs a page server from listening to shutdown. The
 * handlers of HandlePageRoutes cut the base off the request path and pass on the rest. ServePage
 * renders the folder's index.html and leaves other paths to ServeFromFolder, which finds the asset
 * and lets ServeAsset settle method, caching, ranges and encoding. ListenAndServe adds no routes
 * itself; it works with the server it is given.
 */
#include "webassets/serve.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/strings.h"
#include "logger/logger.h"
#include "tools/browser.h"
#include "tools/listen.h"
#include "tools/path.h"
#include "tools/title.h"

namespace tarnwick::webassets {

// Works in a single pass, so the ampersands it adds are not escaped again. Both kinds of quote are
// covered, which lets a value stand inside a quoted attribute.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

std::optional<uint64_t> ParseUint(std::string_view text) {
  uint64_t value = 0;
  // from_chars takes no leading blank or sign for an unsigned value and reports overflow in ec.
  // The check on end refuses trailing text such as "5x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One range of a "bytes=" Range header, as first and last offsets; none when
// it is malformed, names several ranges or lies beyond the content.
std::optional<std::pair<size_t, size_t>> ParseRange(std::string_view header, size_t size) {
  // An empty asset is refused here because size - 1 below would wrap around.
  if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos || size == 0) return std::nullopt;
  std::string_view spec = header.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Either side may be missing or bad at this point; the cases below decide whether that matters.
  std::optional<uint64_t> first = ParseUint(spec.substr(0, dash));
  std::optional<uint64_t> last = ParseUint(spec.substr(dash + 1));
  if (dash == 0) {  // the last n bytes
    if (!last || *last == 0) return std::nullopt;
    // For 2000 bytes, "bytes=-500" gives 1500 to 1999. A count above the size is cut to it, which
    // gives the whole content.
    return std::pair<size_t, size_t>(size - std::min<size_t>(*last, size), size - 1);
  }
  if (!first || *first >= size) return std::nullopt;
  // An open end such as "bytes=500-" must be caught before the next check, since last is unset
  // here too.
  if (dash + 1 == spec.size()) return std::pair<size_t, size_t>(*first, size - 1);
  if (!last || *last < *first) return std::nullopt;
  // An end past the content is cut to the last byte: "bytes=0-9999" of 2000 gives 0 to 1999.
  return std::pair<size_t, size_t>(*first, std::min<size_t>(*last, size - 1));
}

}  // namespace

void SetPagePolicy(http::ResponseWriter& w) {
  w.SetHeader("Content-Security-Policy", kPagePolicy);
}

void ServeAsset(const http::ServerRequest& req, http::ResponseWriter& w, const Asset& asset) {
  if (req.method != "GET" && req.method != "HEAD") {
    w.SetHeader("Allow", "GET, HEAD");
    return http::SendError(w, 405, "method not allowed");
  }
  // These headers are set before the If-None-Match check so that a 304 carries them too.
  w.SetHeader("ETag", asset.etag);
  w.SetHeader("Cache-Control", "no-cache");
  if (std::string_view(asset.content_type).starts_with("text/html")) SetPagePolicy(w);
  w.SetHeader("Vary", "Accept-Encoding");
  if (req.Header("If-None-Match") == asset.etag) {
    (void)w.Send(304, "", "");
    return;
  }
  w.SetHeader("Accept-Ranges", "bytes");
  std::string range = req.Header("Range");
  std::string if_range = req.Header("If-Range");
  // If-Range asks for the part only while the ETag is unchanged. On a mismatch the whole asset
  // goes out, so the client does not join pieces of two versions.
  if (!range.empty() && (if_range.empty() || if_range == asset.etag)) {
    // Offsets count uncompressed bytes, so the asset is unpacked first and the part is sent
    // without a Content-Encoding.
    Result<std::string> raw = Read(asset);
    if (!raw.ok()) return http::SendError(w, 500, raw.error().ToString());
    std::optional<std::pair<size_t, size_t>> span = ParseRange(range, raw->size());
    if (!span) {
      w.SetHeader("Content-Range", "bytes */" + std::to_string(raw->size()));
      return http::SendError(w, 416, "requested range not satisfiable");
    }
    // Both offsets are inclusive, hence the + 1 in the length: 1500 to 1999 is 500 bytes.
    auto [first, last] = *span;
    w.SetHeader("Content-Range",
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(raw->size()));
    (void)w.Send(206, asset.content_type, std::string_view(*raw).substr(first, last - first + 1));
    return;
  }
  // The stored bytes go out as they are, without inflating; other clients get the unpacked copy
  // below.
  if (req.Header("Accept-Encoding").find("gzip") != std::string::npos) {
    w.SetHeader("Content-Encoding", "gzip");
    (void)w.Send(200, asset.content_type, std::string_view(asset.gzip, asset.gzip_size));
    return;
  }
  Result<std::string> raw = Read(asset);
  if (!raw.ok()) return http::SendError(w, 500, raw.error().ToString());
  (void)w.Send(200, asset.content_type, *raw);
}

void ServeFromFolder(const http::ServerRequest& req, http::ResponseWriter& w, std::string_view folder,
                     std::string_view path) {
  // The path is rooted before cleaning, and its leading slash then joins it to the folder:
  // "public" and "chat.css" give "public/chat.css".
  std::string clean = tools::CleanPath("/" + std::string(path));
  const Asset* asset = Find(std::string(folder) + clean);
  if (asset == nullptr || clean == "/") return http::SendError(w, 404, "404 page not found");
  ServeAsset(req, w, *asset);
}

void ServePage(const http::ServerRequest& req, http::ResponseWriter& w, std::string_view folder, std::string_view path,
               const std::map<std::string, std::string>& fields) {
  if (path == "/" || path == "/index.html") {
    Result<std::string> tmpl = Read(std::string(folder) + "/index.html");
    // A folder without a readable index.html falls through to ServeFromFolder, which answers "/"
    // with 404.
    if (tmpl.ok()) {
      w.SetHeader("Cache-Control", "no-cache");
      SetPagePolicy(w);
      (void)w.Send(200, "text/html; charset=utf-8", RenderTemplate(*tmpl, fields));
      return;
    }
  }
  ServeFromFolder(req, w, folder, path);
}

void HandlePageRoutes(http::Server& server, const std::string& base, const std::string& folder,
                      std::map<std::string, std::string> fields) {
  server.HandleOpen(base + "/public/", [prefix = base + "/public"](const http::ServerRequest& req, http::ResponseWriter& w) {
    // The prefix leaves out the final slash, so the rest still starts with one: with base "/x",
    // "/x/public/chat.css" becomes "/chat.css".
    ServeFromFolder(req, w, "public", std::string_view(req.path).substr(prefix.size()));
  });
  server.HandleSignIn(base + "/auth");
  // The handler outlives this call, so it owns copies of base and folder and takes over the
  // fields.
  server.HandleOpen(base + "/", [base, folder, fields = std::move(fields)](const http::ServerRequest& req,
                                                                      http::ResponseWriter& w) {
    ServePage(req, w, folder, std::string_view(req.path).substr(base.size()), fields);
  });
}

Status ListenAndServe(const Context& ctx, http::Server& server, const PageServer& page,
                      const std::function<void(int port)>& on_listening) {
  Result<tools::Listener> listener = tools::ListenOnPort(page.host, page.port);
  if (!listener.ok()) return std::move(listener).error().Wrap(page.error_prefix);
  // Reports the port actually bound, which the caller cannot know in advance when page.port is 0.
  if (on_listening) on_listening(listener->port);
  std::string path = page.path;
  // Browsers do not send the part after "#" to the server, so the token stays out of the request
  // line.
  if (!page.access_token.empty()) path += "/#token=" + page.access_token;
  logger::LogListening(page.name, page.host, listener->port, path);
  // An empty host counts as loopback here and gives no warning.
  if (!http::IsLoopbackHost(page.host.empty() ? "127.0.0.1" : page.host)) {
    logger::WarnExposed(page.name, tools::ListenAddr(page.host, listener->port));
  }
  server.AllowHosts(page.allowed_hosts);
  if (page.auto_open) {
    Status opened = tools::OpenBrowser(tools::ListenURL(page.host, listener->port, path));
    // A browser that fails to open is only a warning; the address has already been logged for
    // opening by hand.
    if (!opened.ok()) logger::Warning("{}{}", page.browser_warning, opened.error());
  }
  // The listener is handed over here, so its port has to be read before this call.
  Status served = server.Serve(ctx, std::move(listener).value(), page.grace);
  if (!served.ok()) return std::move(served).error().Wrap(page.serve_error_prefix);
  return Ok();
}

// Reads the template once from left to right. Values go straight to the output, so a "{{" inside
// one is not expanded. With Name set to "A&B", "Hi {{.Name}}!" gives "Hi A&amp;B!".
std::string RenderTemplate(std::string_view tmpl, const std::map<std::string, std::string>& fields) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("}}", open + 2);
    // An opening without a close ends the loop, and the text from there on is copied unchanged.
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    std::vector<std::string> words = Fields(tmpl.substr(open + 2, close - open - 2));
    // Stays empty for an unknown field or another form of placeholder, which then vanishes from
    // the page.
    std::string value;
    if (words.size() == 1 && words[0].starts_with(".")) {
      auto it = fields.find(words[0].substr(1));
      if (it != fields.end()) value = it->second;
    } else if (words.size() == 2 && words[0] == "title" && words[1].starts_with(".")) {
      auto it = fields.find(words[1].substr(1));
      if (it != fields.end()) value = tools::NormalizeToTitle(it->second);
    }
    // Escaping comes last, so the title conversion above works on the raw text and not on
    // entities.
    out += EscapeHtml(value);
    pos = close + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace tarnwick::webassets
