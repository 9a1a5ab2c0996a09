// A sandbox for children: a child may read and write beneath the
// directories it is given, read and run what lies beneath the system
// directories, and touch nothing else; with network access off it reaches
// no network of any kind.
//
// Two mechanisms, the stronger where the machine has it:
//   - namespaces (bubblewrap, unprivileged with user namespaces): the child
//     sees only the allowed directories, never the paths hidden from every
//     box (HideFromBoxes) even beneath an allowed one, has a network
//     namespace of its own when network is off, and every process it starts
//     ends with it unless the policy allows background processes;
//   - Landlock alone: the same file rules, TCP refused from Landlock 4, and
//     every socket refused by a seccomp filter when network is off; hidden
//     paths beneath an allowed directory stay reachable and started
//     processes may outlive the child (Guarantees() says so).
// The restriction is applied on a short-lived thread that then starts the
// child, which inherits it; our own threads stay unrestricted.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwick::sandbox {

enum class Mode {
  kOff,       // no sandbox
  kAuto,      // a sandbox where the kernel offers one; a warning once where not
  kRequired,  // refuse to start a child without one
};

// "off", "auto" or "required".
Result<Mode> ParseMode(std::string_view text);

struct Policy {
  Mode mode = Mode::kAuto;
  bool network = false;                 // network allowed
  std::vector<std::string> read_write;  // the child's working directory is not added by itself
  std::vector<std::string> read_only;   // besides the system directories
  bool background = false;              // processes the child starts may outlive it
};

// Paths no box may read or write, whatever its policy: the agent's
// configuration, the .env files it read, its data directory. Registered at
// start; a path that does not exist then is left out.
void HideFromBoxes(const std::string& path);
std::vector<std::string> HiddenPaths();
// True when the entry with this identity (st_dev, st_ino) is one of the
// hidden paths. A walk that stats each directory it enters checks them so.
bool IsHiddenEntry(const struct stat& st);
// True when the entry `name` of the directory dir_fd is one of the hidden
// paths; it costs a stat only while some path is hidden. Listings of
// directories leave such entries out, so that no walk beneath an allowed
// directory reads, copies or lists them.
bool IsHiddenAt(int dir_fd, const char* name);
// True when one of the hidden paths lies beneath the directory `name` of
// dir_fd (by identity): moving that directory would move them.
bool HoldsHidden(int dir_fd, const char* name);
// True when the directory at dir_fd (st: its stat) is one of the hidden
// paths or lies in a hidden directory (by identity, not by name); true too
// when it is no directory, whose parents cannot be found from it. The
// answer for a directory is remembered until the hidden paths change: the
// model's tools cannot move a directory beneath a hidden one, which would
// change it.
bool IsHiddenDirectory(int dir_fd, const struct stat& st);

// The Landlock ABI version the kernel offers; 0 without Landlock.
int SupportedAbi();
// Whether children can be given namespaces of their own (bubblewrap works).
bool NamespacesAvailable();
// Tests of older kernels: Landlock reports at most abi (0: none), and
// namespaces are reported missing.
void PretendUnsupportedForTesting(bool pretend);
void PretendAbiForTesting(int abi);  // -1: the kernel's own
void PretendNoNamespacesForTesting(bool pretend);

// A prepared box, made once and used for any number of children.
struct Ruleset;

// Whether children under the policy will run sandboxed on this machine.
bool Active(const Policy& policy);

// What a box of this policy does not enforce on this machine, as a clause
// for the model ("" when everything holds).
std::string Gaps(const Policy& policy);

// The box of a policy: null when the mode is off, or auto where no
// mechanism works (warned about once); an error when it is required there
// or the kernel refuses the rules. Paths that do not exist (yet) are left out.
Result<std::shared_ptr<const Ruleset>> Prepare(const Policy& policy);

// The command line that starts argv in the box, in dir ("" for ours): argv
// itself under Landlock, the namespace launcher's before it otherwise. A
// program that cannot be found is the error posix_spawnp would give.
Result<std::vector<std::string>> Command(const Ruleset& ruleset, const std::vector<std::string>& argv,
                                         const std::string& dir);

// Runs fn on a new thread restricted by the ruleset (where the ruleset
// restricts threads), and waits for it. Processes fn starts inherit it.
Status RunRestricted(const Ruleset& ruleset, const std::function<Status()>& fn);

}  // namespace tarnwick::sandbox
