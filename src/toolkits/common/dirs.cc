/*
 * Chooses the directories a toolkit reads and lists the subdirectories of a given one. The choice
 * stops at the first source that yields a path and does not check that the path exists; listing a
 * missing directory gives an empty result.
 */
#include "toolkits/common/dirs.h"

#include <dirent.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/paths.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

Result<std::vector<std::string>> ToolkitDirs(const std::vector<std::string>& args, const std::string& config_dir,
                                             const std::string& kind) {
  std::vector<std::string> dirs;
  for (const std::string& arg : args) {
    std::string trimmed(TrimSpace(arg));
    if (trimmed.empty()) continue;
    Result<std::string> path = tools::ExpandPath(trimmed);
    // One argument that cannot be resolved fails the whole call instead of being skipped.
    if (!path.ok()) return std::move(path).error().Wrap("failed to resolve " + kind + " path " + Quote(trimmed));
    dirs.push_back(*path);
  }
  if (!dirs.empty()) return dirs;
  // Only config_dir itself is tested; the `kind` folder in it may be missing.
  if (!config_dir.empty() && IsDirectory(config_dir))
    return std::vector<std::string>{tools::JoinPath(config_dir, kind)};
  Result<std::string> base = config::BaseDataDir();
  if (!base.ok()) return std::move(base).error().Wrap("failed to get " + kind + " directory");
  return std::vector<std::string>{tools::JoinPath(*base, kind)};
}

std::vector<std::string> SortedSubdirectories(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Entries are bare names, so they are joined to dir before the test.
    if (name != "." && name != ".." && IsDirectory(tools::JoinPath(dir, name))) names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarnwick::toolkits
