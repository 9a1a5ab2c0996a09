// Image type sniffing and data URLs for images that arrive as bytes.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// "image/png", "image/gif", "image/webp" or "image/jpeg" (also the default)
// from the first bytes of an image.
std::string SniffImageMime(std::string_view bytes);
// "data:<mime>;base64,<data>".
std::string DataUrl(std::string_view mime, std::string_view bytes);
// DataUrl with the sniffed type.
std::string ImageDataUrl(std::string_view bytes);

}  // namespace tarnwick
