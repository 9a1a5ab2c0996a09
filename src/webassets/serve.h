// Serving the embedded assets over the HTTP server kit, and the small page
// templates ({{.Name}} and {{title .Name}}, HTML-escaped).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/server.h"
#include "webassets/assets.h"

namespace tarnwick::webassets {

// Answers with the asset: gzipped when the client accepts it, 304 when its
// ETag matches If-None-Match, revalidated on every use (no-cache).
void ServeAsset(const http::ServerRequest& req, http::ResponseWriter& w, const Asset& asset);

// Serves path (relative to the folder) from the folder, or 404.
void ServeFromFolder(const http::ServerRequest& req, http::ResponseWriter& w, std::string_view folder,
                     std::string_view path);

// A page folder: "/" and "/index.html" give its index.html rendered with
// the fields (no-cache), any other path the folder's file of that name.
void ServePage(const http::ServerRequest& req, http::ResponseWriter& w, std::string_view folder, std::string_view path,
               const std::map<std::string, std::string>& fields);

// Fills {{.Field}} and {{title .Field}} with HTML-escaped values.
std::string RenderTemplate(std::string_view tmpl, const std::map<std::string, std::string>& fields);
std::string EscapeHtml(std::string_view text);

}  // namespace tarnwick::webassets
