// A kernel sandbox for children (Landlock): a child may read and write
// beneath the directories it is given and its working directory, read and
// run what lies beneath the system directories, and touch nothing else; with
// network access off it may not connect or bind TCP sockets either. The
// restriction is applied on a short-lived thread that then starts the child,
// which inherits it; our own threads stay unrestricted.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace tarnwick::sandbox {

enum class Mode {
  kOff,       // no sandbox
  kAuto,      // a sandbox where the kernel has Landlock; a warning once where not
  kRequired,  // refuse to start a child without one
};

// "off", "auto" or "required".
Result<Mode> ParseMode(std::string_view text);

struct Policy {
  Mode mode = Mode::kAuto;
  bool network = false;                 // TCP connect and bind allowed
  std::vector<std::string> read_write;  // the child's working directory is not added by itself
  std::vector<std::string> read_only;   // besides the system directories
};

// The Landlock ABI version the kernel offers; 0 without Landlock.
int SupportedAbi();
// Makes SupportedAbi() report 0 (tests of the kernels without Landlock).
void PretendUnsupportedForTesting(bool pretend);

// A ruleset ready to restrict a thread.
struct Ruleset {
  UniqueFd fd;
};

// Whether children under the policy will run sandboxed on this kernel.
bool Active(const Policy& policy);

// The ruleset of a policy, made once and used for any number of children:
// null when the mode is off, or auto on a kernel without Landlock (warned
// about once); an error when it is required there or the kernel refuses the
// rules. Paths that do not exist (yet) are left out.
Result<std::shared_ptr<const Ruleset>> Prepare(const Policy& policy);

// Runs fn on a new thread restricted by the ruleset, and waits for it.
// Processes fn starts inherit the restriction.
Status RunRestricted(const Ruleset& ruleset, const std::function<Status()>& fn);

}  // namespace tarnwick::sandbox
