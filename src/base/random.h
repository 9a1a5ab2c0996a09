// Cryptographically secure random bytes from the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick {

void RandomBytes(void* out, size_t n);
// n random bytes as 2n lower-case hex digits.
std::string RandomHex(size_t n);
// A uniformly distributed value in [0, bound).
uint64_t RandomBelow(uint64_t bound);

}  // namespace tarnwick
