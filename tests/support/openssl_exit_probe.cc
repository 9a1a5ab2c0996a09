// Preloaded into the program by a test, in place of OpenSSL's cleanup: it
// says on standard error when it is called, as it is at exit from the
// handler the library registers unless told not to. It frees nothing.
#include <unistd.h>

extern "C" void OPENSSL_cleanup() {
  static constexpr char kSaid[] = "OPENSSL_cleanup called\n";
  [[maybe_unused]] ssize_t n = ::write(2, kSaid, sizeof kSaid - 1);
}
