/*
 * Starts the interpreter, blocks until its first output line names a port or 20 seconds pass, and
 * ends it on destruction; a failed start is only reported on stderr and leaves the port at 0.
 */
#include "support/python_peer.h"

#include <chrono>
#include <cstdio>

#include "base/line_reader.h"

namespace tarnwick::testing {

PythonPeer::PythonPeer(std::vector<std::string> args) {
  SpawnOptions spawn{.argv = {"/usr/bin/python3"}};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.in = Stdio::kPipe;
  spawn.err = Stdio::kInherit;
  Result<Child> child = Child::Spawn(spawn);
  if (!child.ok()) {
    std::fprintf(stderr, "python peer: %s\n", child.error().ToString().c_str());
    return;
  }
  child_ = std::make_unique<Child>(std::move(*child));
  LineReader lines(child_->stdout_fd().get());
  Result<std::optional<std::string>> line =
      lines.ReadLine(Context::WithTimeout(Context::Background(), std::chrono::seconds(20)));
  if (line.ok() && line->has_value() && (*line)->starts_with("PORT ")) port_ = std::stoi((*line)->substr(5));
  if (port_ == 0) std::fprintf(stderr, "python peer %s did not say its port\n", args.front().c_str());
}

PythonPeer::~PythonPeer() {
  if (!child_) return;
  // Waiting first would block, since the peer runs until its input ends.
  child_->stdin_fd().reset();
  (void)child_->Wait();
}

}  // namespace tarnwick::testing
