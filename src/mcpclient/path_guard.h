// Confinement of paths to allowed directories. A path is allowed when it
// lies inside an allowed directory both as written (made absolute and clean)
// and with every symbolic link in it resolved, so that neither ".." nor a
// link can lead outside. With no allowed directory every path is allowed.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwick::mcpclient {

struct SafePath {
  std::string path;   // absolute and clean, as named (used in messages)
  std::string entry;  // the directory part with links resolved, plus the last name (for deletes, moves, lstat)
  std::string real;   // every link resolved, a dangling final link too (for reads and writes)
};

class PathGuard {
 public:
  // Expands "~", makes each directory absolute and clean; the error names the argument.
  static Result<PathGuard> New(const std::vector<std::string>& dirs);

  const std::vector<std::string>& dirs() const { return dirs_; }
  bool unrestricted() const { return dirs_.empty(); }

  // Resolves a path the model named; "access denied: path %q is outside
  // allowed directories" when it, or where its links lead, is outside.
  Result<SafePath> Resolve(const std::string& path) const;
  // True when an absolute, clean path with links resolved is allowed.
  bool Allows(const std::string& real_path) const;

 private:
  std::vector<std::string> dirs_;       // as configured
  std::vector<std::string> real_dirs_;  // with links resolved
};

// Resolves every symbolic link of an absolute clean path, links whose target
// does not exist yet included (a write through a dangling link creates its
// target); names past the first missing entry are kept as written.
std::string ResolveLinks(const std::string& path);

}  // namespace tarnwick::mcpclient
