// Frames of the Feishu long connection as the platform (or anyone on the
// path) may send them: decoding never fails but with an error, and a frame
// that decodes encodes to bytes that decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/feishu/frame.h"

using namespace tarnwick;
using namespace tarnwick::platform::feishu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<Frame> f = DecodeFrame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!f.ok()) return 0;
  Result<Frame> again = DecodeFrame(EncodeFrame(*f));
  if (!again.ok() || again->seq_id != f->seq_id || again->log_id != f->log_id || again->service != f->service ||
      again->method != f->method || again->headers != f->headers || again->payload != f->payload ||
      again->payload_type != f->payload_type || again->payload_encoding != f->payload_encoding ||
      again->log_id_new != f->log_id_new) {
    std::abort();
  }
  return 0;
}
