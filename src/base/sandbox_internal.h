// What the two mechanisms of base/sandbox.h share; for sandbox*.cc only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/sandbox.h"

namespace tarnwick::sandbox {

struct Ruleset {
  // Landlock: the ruleset the starting thread takes on, and whether it
  // refuses sockets as well.
  UniqueFd landlock;
  bool no_sockets = false;
  // Namespaces: the launcher's command line, put before the program's.
  std::vector<std::string> launcher;
};

// What every program needs to start and run: libraries, tools, settings,
// a few devices.
const std::vector<std::string>& SystemReadOnly();

Result<std::shared_ptr<const Ruleset>> PrepareNamespaces(const Policy& policy);

}  // namespace tarnwick::sandbox
