/*
 * Random bytes from the kernel, and hex strings and bounded integers built on them.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/encoding.h"

namespace tarnwick {

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // May return fewer bytes than asked, so the loop goes on from there.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing secure can be made
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  RandomBytes(bytes.data(), n);
  return HexEncode(bytes);
}

uint64_t RandomBelow(uint64_t bound) {
  if (bound == 0) return 0;
  // A multiple of bound: for 10, the top values ending in 610 to 615 are redrawn.
  uint64_t limit = UINT64_MAX - UINT64_MAX % bound;  // reject the biased tail
  uint64_t v;
  do {
    RandomBytes(&v, sizeof v);
  } while (v >= limit);
  return v % bound;
}

}  // namespace tarnwick
