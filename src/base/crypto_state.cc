#include "base/crypto_state.h"

#include <openssl/crypto.h>

namespace tarnwick {

// The first initialisation decides: a later one that asks for the exit
// handler (libcurl's, say) finds the choice made.
void KeepCryptoStateUntilExit() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace tarnwick
