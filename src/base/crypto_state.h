// OpenSSL's shared state, kept for the life of the process.
#pragma once

namespace tarnwick {

// By default the library frees its shared state from an exit handler, while
// threads that have not ended may still be using it: a hash or a TLS read
// under way then runs on freed memory and the exit crashes, and a thread on
// its way out loses the keys that would have freed its own state. Called
// first thing at start, before any thread: the exit then leaves the state to
// the system, like the rest of the process's memory.
void KeepCryptoStateUntilExit();

}  // namespace tarnwick
