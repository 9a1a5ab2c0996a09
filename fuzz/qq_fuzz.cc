// What the QQ platform sends: a gateway frame decodes or is refused without
// throwing, and message text with emoticon tags normalises to text no longer
// than the tags allow, never reading past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/qq/content.h"
#include "platform/qq/receiver.h"

using namespace tarnwick;
using namespace tarnwick::platform::qq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (Result<GatewayFrame> frame = ParseGatewayFrame(input); frame.ok()) {
    if (frame->d.is_object()) (void)EventFromMessage(Message{.text = frame->t});
  }
  std::string text = NormalizeInboundContent(input);
  if (input.find("<faceType=") == std::string_view::npos && text != input) std::abort();
  return 0;
}
