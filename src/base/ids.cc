/*
 * Packs a timestamp and 16 bytes into a 20-byte big-endian number and writes that in base 62. The
 * text sorts like the number because its length is fixed and the alphabet is in ASCII order.
 */
#include "base/ids.h"

#include <algorithm>
#include <ctime>

#include "base/random.h"

namespace tarnwick {

namespace {
constexpr int64_t kEpoch = 1400000000;
constexpr int kEncodedLength = 27;
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
}  // namespace

std::string KsuidFromParts(int64_t unix_seconds, const uint8_t payload[16]) {
  uint8_t bytes[20];
  // 32 bits hold about 136 years from kEpoch; the order by time lasts that long.
  uint32_t ts = static_cast<uint32_t>(unix_seconds - kEpoch);
  bytes[0] = static_cast<uint8_t>(ts >> 24);
  bytes[1] = static_cast<uint8_t>(ts >> 16);
  bytes[2] = static_cast<uint8_t>(ts >> 8);
  bytes[3] = static_cast<uint8_t>(ts);
  for (int i = 0; i < 16; ++i) bytes[4 + i] = payload[i];

  // Base-62 conversion of the 160-bit big-endian number by repeated division.
  std::string out(kEncodedLength, '0');
  int pos = kEncodedLength;
  uint8_t num[20];
  std::copy(bytes, bytes + 20, num);
  bool nonzero = true;
  while (nonzero && pos > 0) {
    uint32_t rem = 0;
    nonzero = false;
    // One long division by 62, with the remainder carried into the next byte. For the bytes 1, 0
    // (256) it leaves 0, 4 and the remainder 8, the lowest digit.
    for (uint8_t& b : num) {
      uint32_t acc = rem << 8 | b;
      b = static_cast<uint8_t>(acc / 62);
      rem = acc % 62;
      nonzero = nonzero || b != 0;
    }
    // Digits fill in from the right and places not reached stay "0". 27 are enough, as 62^27
    // exceeds 2^160.
    out[--pos] = kAlphabet[rem];
  }
  return out;
}

std::string NewKsuid() {
  uint8_t payload[16];
  RandomBytes(payload, sizeof payload);
  return KsuidFromParts(static_cast<int64_t>(std::time(nullptr)), payload);
}

}  // namespace tarnwick
