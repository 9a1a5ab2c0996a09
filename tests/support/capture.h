// Captures what the process writes to standard output while it lives.
#pragma once

#include <string>

namespace tarnwick::testing {

class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  // Restores standard output and returns what was written.
  std::string Finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace tarnwick::testing
