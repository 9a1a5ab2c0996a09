// The text of inbound QQ messages: the platform's emoticon tags
// ("<faceType=...,faceId=\"13\",ext=\"<base64 JSON>\">") become readable text.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform::qq {

// A text without emoticon tags comes back unchanged. Otherwise each tag
// becomes the "text" its ext attribute carries, else "[表情:<faceId>]", else
// "[表情]", and the result is trimmed.
std::string NormalizeInboundContent(std::string_view content);

}  // namespace tarnwick::platform::qq
