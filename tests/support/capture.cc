/*
 * Points a descriptor at an unlinked temporary file with dup2, then points it back and reads the
 * file; saved_ stays non-negative while the swap is in force.
 */
#include "support/capture.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick::testing {

CaptureStdout::CaptureStdout(int fd) : fd_(fd) {
  // Output buffered earlier must leave now, or it would land in the capture.
  std::fflush(nullptr);
  char name[] = "/tmp/tarnwick-stdout-XXXXXX";
  file_ = ::mkstemp(name);
  ::unlink(name);
  saved_ = ::dup(fd_);
  ::dup2(file_, fd_);
}

CaptureStdout::~CaptureStdout() { Finish(); }

std::string CaptureStdout::Finish() {
  // The destructor's call after an explicit Finish ends here.
  if (saved_ < 0) return "";
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
  std::string out;
  ::lseek(file_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(file_);
  return out;
}

}  // namespace tarnwick::testing
