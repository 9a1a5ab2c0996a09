// What a model endpoint sends back: a whole answer, a stream chunk or an
// error body. A bad one is an error value, never a crash.
#include <cstddef>
#include <cstdint>

#include "openai/client.h"
#include "openai/types.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (Result<Json> parsed = ParseJson(text); parsed.ok()) (void)openai::ResponseFromJson(*parsed);
  bool has_error = false;
  (void)openai::ParseStreamChunk(text, &has_error);
  (void)openai::HttpError(400, text);
  (void)openai::IsContextLengthError(text);
  return 0;
}
