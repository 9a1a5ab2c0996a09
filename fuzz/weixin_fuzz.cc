// What the Weixin platform sends: a getupdates answer decodes or is refused
// without throwing; media bytes decrypt or are refused, never yielding more
// than came in; any text splits into chunks within the limit that are valid
// UTF-8 when the text is, and join to the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "platform/weixin/client.h"

using namespace tarnwick;
using namespace tarnwick::platform::weixin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (Result<UpdatesPage> page = ParseUpdates(input); page.ok()) {
    for (const Update& u : page->messages) {
      for (const ImageItem& item : u.images) (void)ImageKey(item);
    }
  }
  if (Result<std::string> plain = DecryptAES128ECB(input, "0123456789abcdef"); plain.ok()) {
    if (size > 0 && plain->size() >= size) std::abort();
  }
  size_t limit = 1 + size % 64;
  std::vector<std::string> chunks = SplitPlainText(input, limit);
  std::string joined;
  bool utf8 = IsValidUtf8(input);
  for (const std::string& chunk : chunks) {
    if (chunk.empty()) std::abort();
    // Only a single character wider than the limit may exceed it.
    if (chunk.size() > limit && chunk.size() > 4) std::abort();
    if (utf8 && !IsValidUtf8(chunk)) std::abort();
    joined += chunk;
  }
  if (joined != input) std::abort();
  return 0;
}
