// The kernel sandbox of a toolkit's children (base/sandbox.h): its settings
// from the toolkit's flags, a private home and temporary directory kept per
// toolkit under the data directory, and the sentence that tells the model
// what the box allows.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "base/sandbox.h"

namespace tarnwick::toolkits {

struct SandboxFlags {
  std::string mode;
  bool network = false;
  bool background = false;
  std::string read_write, read_only;  // comma-separated paths
  // -sandbox off|auto|required, -network, -sandbox-rw, -sandbox-ro,
  // -sandbox-background.
  void Register(FlagSet& flags, bool network_default);
};

struct ToolkitSandbox {
  sandbox::Policy policy;
  std::shared_ptr<const sandbox::Ruleset> ruleset;  // null: children run without a box
  bool active = false;                              // children do run in the box on this kernel
  std::string home, tmp;                            // private to the toolkit (when active)

  // HOME, TMPDIR and the XDG directories beneath the private home, so that
  // toolchains find and fill their caches inside the box.
  std::vector<std::pair<std::string, std::string>> Environment() const;
  // " Runs in a sandbox: ..." for the tool's description; "" when inactive.
  std::string Brief() const;
  // For a failed run: which path the output names that exists but lies
  // outside the box, and the option that opens it; "" when none does.
  std::string Explain(std::string_view output) const;
};

// The sandbox of toolkit `name` whose children may write beneath writable
// and read beneath readable. Without a private home, children keep the
// user's HOME (and may read in it only what readable lists).
Result<ToolkitSandbox> MakeToolkitSandbox(const std::string& name, const SandboxFlags& flags,
                                          std::vector<std::string> writable, std::vector<std::string> readable = {},
                                          bool private_home = true);

}  // namespace tarnwick::toolkits
