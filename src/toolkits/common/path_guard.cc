#include "toolkits/common/path_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "base/strings.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

namespace {

// The walk of ResolveLinks: `done` is resolved so far, `todo` holds the
// names still to walk, the next one last; a link's target is pushed in its
// place. It can be resumed with more names.
struct LinkWalk {
  std::string done = "/";
  int hops = 0;

  void Walk(std::string_view path) {
    std::vector<std::string> todo;
    for (const std::string& name : Split(path, "/")) {
      if (!name.empty()) todo.push_back(name);
    }
    std::reverse(todo.begin(), todo.end());
    while (!todo.empty()) {
      std::string name = std::move(todo.back());
      todo.pop_back();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        done = tools::DirName(done);
        continue;
      }
      std::string next = tools::JoinPath(done, name);
      struct stat st;
      if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        done = std::move(next);  // a plain entry, or a missing one: kept as written
        continue;
      }
      char target[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n <= 0 || ++hops > kMaxLinkHops) {
        done = std::move(next);  // a link loop stays unresolved; opening it fails with ELOOP
        continue;
      }
      std::string_view link(target, static_cast<size_t>(n));
      if (link.front() == '/') done = "/";
      std::vector<std::string> parts = Split(link, "/");
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!it->empty()) todo.push_back(std::move(*it));
      }
    }
  }
};

}  // namespace

std::string ResolveLinks(const std::string& path) {
  LinkWalk walk;
  walk.Walk(path);
  return walk.done;
}

Result<PathGuard> PathGuard::New(const std::vector<std::string>& dirs) {
  PathGuard guard;
  for (const std::string& raw : dirs) {
    std::string trimmed(TrimSpace(raw));
    if (trimmed.empty()) continue;
    Result<std::string> abs = tools::ExpandPath(trimmed);
    if (!abs.ok()) return std::move(abs).error().Wrapf("failed to resolve path {}", Quote(raw));
    guard.dirs_.push_back(*abs);
    guard.real_dirs_.push_back(ResolveLinks(*abs));
  }
  guard.NameRoots();
  guard.kept_ = std::make_shared<KeptRoots>();
  guard.kept_->roots.resize(std::max<size_t>(guard.real_dirs_.size(), 1));
  return guard;
}

bool PathGuard::Allows(const std::string& real_path) const {
  if (real_dirs_.empty()) return true;
  for (const std::string& dir : real_dirs_) {
    if (tools::IsWithinCleanDir(dir, real_path)) return true;
  }
  return false;
}

Error PathGuard::Outside(const std::string& path) {
  return Error("access denied: path " + Quote(path) + " is outside allowed directories", ErrorCode::kPermissionDenied);
}

Result<std::string> PathGuard::AbsoluteInside(const std::string& raw) const {
  Result<std::string> abs = tools::ExpandPath(raw);
  if (!abs.ok()) return std::move(abs).error().Wrapf("cannot resolve path {}", Quote(raw));
  if (unrestricted() || Allows(*abs)) return abs;
  for (const std::string& dir : dirs_) {
    if (tools::IsWithinCleanDir(dir, *abs)) return abs;
  }
  return Outside(*abs);
}

Result<SafePath> PathGuard::Resolve(const std::string& raw) const {
  SafePath p;
  p.path = TRY(AbsoluteInside(raw));
  if (p.path == "/") {
    p.entry = p.real = "/";
  } else {
    // One walk gives both: the directory part resolved, then the last name.
    // Beneath a configured directory it starts from the directory's form
    // resolved when the guard was made, the form Allows() compares with.
    std::string parent = tools::DirName(p.path);
    LinkWalk walk;
    size_t longest = 0;
    for (size_t i = 0; i < dirs_.size(); ++i) {
      if (dirs_[i].size() > longest && tools::IsWithinDir(dirs_[i], parent)) {
        longest = dirs_[i].size();
        walk.done = real_dirs_[i];
      }
    }
    walk.Walk(std::string_view(parent).substr(longest));
    p.entry = tools::JoinPath(walk.done, tools::BaseName(p.path));
    walk.Walk(tools::BaseName(p.path));
    p.real = walk.done;
  }
  // The path as named (above), its directory and where a final link leads must all stay inside.
  if (!unrestricted() && (!Allows(p.entry) || !Allows(p.real))) return Outside(p.path);
  return p;
}

}  // namespace tarnwick::toolkits
