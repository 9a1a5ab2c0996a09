// Child processes, started without a shell. Every child runs in its own
// process group so that a kill reaches its children too, inherits no file
// descriptor but the three it is given, and starts with default signal
// handling. Two ways to use it:
//   - RunProcess: start, feed standard input, capture both outputs (bounded), wait;
//     a time-out or a cancelled context kills the whole group.
//   - Child::Spawn: a long-running child with pipes the caller reads and
//     writes (servers spoken to over standard input/output).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "base/sandbox.h"

namespace tarnwick {

enum class Stdio { kNull, kInherit, kPipe };

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH unless it has a "/"
  std::string dir;                // working directory; empty: ours
  // The complete environment as NAME=value entries; none: ours less our own
  // secrets (base/child_env.h).
  std::optional<std::vector<std::string>> env;
  // Runs the child in a kernel sandbox (base/sandbox.h) unless null.
  std::shared_ptr<const sandbox::Ruleset> sandbox;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
};

struct ExitStatus {
  int code = 0;    // exit code when the child exited
  int signal = 0;  // the signal that ended it, else 0
  bool ok() const { return code == 0 && signal == 0; }
};

class Child {
 public:
  static Result<Child> Spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();  // kills the group and reaps the child unless Wait or Detach ran

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for (invalid otherwise).
  UniqueFd& stdin_fd() { return in_; }
  UniqueFd& stdout_fd() { return out_; }
  UniqueFd& stderr_fd() { return err_; }

  // Sends sig to the child's whole process group.
  void Kill(int sig = 9);
  // Blocks until the child ends and reaps it.
  Result<ExitStatus> Wait();
  // Non-blocking: the status when the child has ended, else none.
  std::optional<ExitStatus> TryWait();
  // Lets the child run on alone; a background thread reaps it when it ends.
  void Detach();

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool reaped_ = true;
  UniqueFd in_, out_, err_;
};

struct RunOptions {
  std::string input;                          // written to standard input, then closed
  std::optional<std::chrono::milliseconds> timeout;
  size_t max_capture = 1 << 20;               // bytes kept per stream; the rest is counted
};

struct RunResult {
  ExitStatus status;
  std::string out, err;              // at most max_capture bytes each
  size_t out_total = 0, err_total = 0;  // bytes the child wrote in all
  bool timed_out = false;
};

// Runs a child to its end. Fails only when it cannot be started, or with the
// context's error when ctx is cancelled (the group is killed and reaped
// first). A time-out is not an error: the result says timed_out. Once the
// child has exited, output still held open by processes it left behind is
// read for a short grace period only.
Result<RunResult> RunProcess(const Context& ctx, SpawnOptions options, const RunOptions& run = {});

// The current environment less our own secrets, with overrides applied.
std::vector<std::string> EnvironWith(const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace tarnwick
