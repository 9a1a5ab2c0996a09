/*
 * Hashes bytes with OpenSSL and compares secrets without an early exit.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include "base/encoding.h"

namespace tarnwick {

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Reads b as zeros past its end; a size difference is already in diff, so this padding cannot
  // produce a match.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

}  // namespace tarnwick
