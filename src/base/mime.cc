/*
 * Tells image types by their leading signature bytes and wraps bytes as base64 data URLs.
 */
#include "base/mime.h"

#include "base/encoding.h"

namespace tarnwick {

std::string SniffImageMime(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  // Bytes 4 to 7 lie between the two tags and are not checked, hence the need for twelve bytes.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "image/jpeg";
}

std::string DataUrl(std::string_view mime, std::string_view bytes) {
  std::string url = "data:";
  url += mime;
  url += ";base64,";
  url += Base64Encode(bytes);
  return url;
}

std::string ImageDataUrl(std::string_view bytes) { return DataUrl(SniffImageMime(bytes), bytes); }

}  // namespace tarnwick
