// Captures what the process writes to standard output (or another
// descriptor, such as standard error) while it lives.
#pragma once

#include <string>

namespace tarnwick::testing {

class CaptureStdout {
 public:
  explicit CaptureStdout(int fd = 1);
  ~CaptureStdout();
  // Restores standard output and returns what was written.
  std::string Finish();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace tarnwick::testing
