// A server-sent event stream from a model endpoint or an MCP server, cut
// into two pieces anywhere: the events must not depend on where it was cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http/sse.h"

using namespace tarnwick;

namespace {

std::vector<std::string> Events(std::string_view a, std::string_view b) {
  std::vector<std::string> out;
  http::SseDecoder decoder([&](const http::SseEvent& e) {
    out.push_back(e.event + "\n" + e.data + "\n" + e.id);
    return true;
  });
  decoder.Feed(a);
  decoder.Feed(b);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = data[0] % (in.size() + 1);
  if (Events(in.substr(0, cut), in.substr(cut)) != Events(in, "")) std::abort();
  return 0;
}
