// A test peer written in Python (Debian's /usr/bin/python3, which sees the
// apt-installed modules): started with its arguments, ready once it prints
// "PORT <n>", stopped by closing its standard input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/subprocess.h"

namespace tarnwick::testing {

class PythonPeer {
 public:
  explicit PythonPeer(std::vector<std::string> args);
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  int port() const { return port_; }  // 0 when it did not start

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace tarnwick::testing
