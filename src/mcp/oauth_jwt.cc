/*
 * Builds a signed JWT from a PEM key: the key's type picks the algorithm, header and claims are
 * encoded and joined, and OpenSSL signs the result with SHA-256. An EC signature then passes
 * through RawEcSignature, because OpenSSL's form is not the one a JWT uses. OpenSSL objects sit in
 * unique_ptrs with the deleters below, so every early return frees them. Nothing is cached; each
 * call reads the key file again.
 */
#include "mcp/oauth_jwt.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <memory>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/random.h"

namespace tarnwick::mcp {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

// ECDSA signs in DER; a JWT carries r and s as two 32-byte numbers.
Result<std::string> RawEcSignature(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_ECDSA_SIG moves the pointer it is given past what it read, hence the separate `p`.
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return Error("the signature could not be read");
  std::string raw(64, '\0');
  // Padding on the left keeps both numbers at fixed places: an r of 31 bytes gets one leading
  // zero, and s still starts at byte 32. A number too large for 32 bytes makes the call fail.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) != 32) {
    return Error("the signature does not fit P-256");
  }
  return raw;
}

}  // namespace

Result<std::string> ClientAssertion(const std::string& key_file, const std::string& client_id,
                                    const std::string& audience) {
  std::string pem = TRY(ReadRegularFile(key_file, 64 << 10).Wrapf("client key {}", key_file));
  // The BIO reads from pem's memory without copying it, so pem must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error("client key " + key_file + ": not a PEM private key");
  bool ec = EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC;
  // A P-384 key is turned down here, before its numbers could fail to fit the 64-byte signature.
  if (ec && EVP_PKEY_bits(key.get()) != 256) return Error("client key " + key_file + ": an EC key must be P-256");
  if (!ec && EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error("client key " + key_file + ": ES256 (P-256) and RS256 (RSA) keys are supported");
  }

  int64_t now = static_cast<int64_t>(std::time(nullptr));
  OrderedJson header{{"alg", ec ? "ES256" : "RS256"}, {"typ", "JWT"}};
  // Issuer and subject are both the client, which vouches for itself. With now = 1000, exp is
  // 1060. The random jti tells apart two assertions made in the same second.
  OrderedJson claims{{"iss", client_id}, {"sub", client_id}, {"aud", audience},
                     {"iat", now},       {"exp", now + 60},  {"jti", RandomHex(16)}};
  std::string input = Base64UrlEncode(EncodeJson(header)) + "." + Base64UrlEncode(EncodeJson(claims));

  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  size_t size = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    return Error("client key " + key_file + ": signing failed");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Error("client key " + key_file + ": signing failed");
  }
  // A DER signature varies in length: for P-256 the bound is 72 bytes, while the result is often
  // 70 or 71. The unused tail must go before encoding.
  signature.resize(size);
  if (ec) signature = TRY(RawEcSignature(signature));
  return input + "." + Base64UrlEncode(signature);
}

}  // namespace tarnwick::mcp
