// Where a toolkit finds the folders the user prepared (skills, sub-agents).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwick::toolkits {

// The arguments, trimmed (blanks skipped), "~" expanded and made absolute;
// without any, `kind` beside the configuration file when its directory
// exists, else under the base data directory. Errors read "failed to
// resolve <kind> path ..." and "failed to get <kind> directory: ...".
Result<std::vector<std::string>> ToolkitDirs(const std::vector<std::string>& args, const std::string& config_dir,
                                             const std::string& kind);

// The names of the directories in dir, sorted; none when it cannot be read.
std::vector<std::string> SortedSubdirectories(const std::string& dir);

}  // namespace tarnwick::toolkits
