// Model output rendered for the terminal, at a width and style from the input.
#include <cstddef>
#include <cstdint>

#include "markdown/render.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  markdown::RenderOptions options;
  options.width = static_cast<int>(data[0]) - 20;  // narrow, none and wide
  options.style = static_cast<markdown::Style>(data[1] % 3);
  (void)markdown::Render(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), options);
  return 0;
}
