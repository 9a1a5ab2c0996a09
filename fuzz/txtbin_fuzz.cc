// Browser WebSocket messages in the txtbin framing; a decoded message
// encodes back to the same text and binary parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "txtbin/txtbin.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Result<txtbin::Decoded> d = txtbin::Decode(in);
  if (!d.ok()) return 0;
  Result<txtbin::Decoded> again = txtbin::Decode(txtbin::Encode(d->text, d->binary));
  if (!again.ok() || again->text != d->text || again->binary != d->binary) std::abort();
  return 0;
}
