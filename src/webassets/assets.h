// The browser pages and their libraries, compiled into the binary (gzipped).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::webassets {

struct Asset {
  const char* path;  // "public/chat.css"
  const char* gzip;  // the gzipped bytes
  size_t gzip_size;
  size_t size;  // uncompressed
  const char* etag;  // quoted
  const char* content_type;
};

// The asset at a path relative to the tree ("webchat/index.html"), or null.
const Asset* Find(std::string_view path);
// True when some asset lies below the folder ("public").
bool HasFolder(std::string_view folder);
// The uncompressed content.
Result<std::string> Read(const Asset& asset);
Result<std::string> Read(std::string_view path);

}  // namespace tarnwick::webassets
