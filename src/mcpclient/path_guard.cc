/*
 * Resolves paths named by the model and refuses those outside the allowed directories. New
 * prepares each directory in two forms, as configured and with links resolved, and Resolve derives
 * three forms of a path and compares them with those lists. Empty lists mean no restriction.
 */
#include "mcpclient/path_guard.h"

#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "tools/path.h"

namespace tarnwick::mcpclient {

namespace {

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

// Strips last names until realpath succeeds, then puts them back: if /data links to /mnt/d and new
// is missing, /data/new/x becomes /mnt/d/new/x.
std::string ResolveExistingPrefix(const std::string& path) {
  std::string prefix = path;
  std::string rest;
  for (;;) {
    std::string real = RealPath(prefix);
    if (!real.empty()) return rest.empty() ? real : tools::JoinPath(real, rest);
    if (prefix == "/" || prefix.empty()) return path;
    std::string base = tools::BaseName(prefix);
    rest = rest.empty() ? base : base + "/" + rest;
    prefix = tools::DirName(prefix);
  }
}

Result<PathGuard> PathGuard::New(const std::vector<std::string>& dirs) {
  PathGuard guard;
  for (const std::string& raw : dirs) {
    std::string trimmed(TrimSpace(raw));
    // Blank arguments add nothing, so a list of only blanks leaves the guard unrestricted.
    if (trimmed.empty()) continue;
    Result<std::string> abs = tools::ExpandPath(trimmed);
    if (!abs.ok()) return std::move(abs).error().Wrapf("failed to resolve path {}", Quote(raw));
    // Both lists grow together, so Allows and unrestricted agree on when there is no restriction.
    guard.dirs_.push_back(*abs);
    guard.real_dirs_.push_back(ResolveExistingPrefix(*abs));
  }
  return guard;
}

bool PathGuard::Allows(const std::string& real_path) const {
  if (real_dirs_.empty()) return true;
  for (const std::string& dir : real_dirs_) {
    if (tools::IsWithinDir(dir, real_path)) return true;
  }
  return false;
}

Result<SafePath> PathGuard::Resolve(const std::string& raw) const {
  Result<std::string> abs = tools::ExpandPath(raw);
  if (!abs.ok()) return std::move(abs).error().Wrapf("cannot resolve path {}", Quote(raw));
  SafePath p;
  p.path = *abs;
  std::string parent = tools::DirName(p.path);
  p.entry = p.path == "/" ? "/" : tools::JoinPath(ResolveExistingPrefix(parent), tools::BaseName(p.path));
  p.real = ResolveExistingPrefix(p.path);
  if (unrestricted()) return p;
  // With /work linking to /mnt/w, /work/a passes by its configured name and /mnt/w/a through
  // Allows.
  bool named_inside = false;
  for (const std::string& dir : dirs_) named_inside = named_inside || tools::IsWithinDir(dir, p.path);
  // The path as named, its directory and where a final link leads must all stay inside.
  if (!(named_inside || Allows(p.path)) || !Allows(p.entry) || !Allows(p.real)) {
    return Error("access denied: path " + Quote(p.path) + " is outside allowed directories",
                 ErrorCode::kPermissionDenied);
  }
  return p;
}

}  // namespace tarnwick::mcpclient
