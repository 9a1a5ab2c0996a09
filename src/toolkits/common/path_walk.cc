// PathGuard::Locate: a path walked one name at a time beneath an allowed
// directory's descriptor (see path_guard.h for why).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <array>
#include <memory>
#include <memory_resource>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/sandbox.h"
#include "toolkits/common/name_watch.h"
#include "toolkits/common/path_guard.h"

namespace tarnwick::toolkits {

namespace {

// The names of a path, as views into it, in place of those in `names`.
template <class Vector>
void Names(std::string_view path, Vector& names) {
  names.clear();
  size_t start = 0;
  while (start < path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string> OwnNames(std::string_view path) {
  std::vector<std::string_view> names;
  Names(path, names);
  return {names.begin(), names.end()};
}

// How many leading names of path are the names of dir; none when dir is
// not a prefix of path (the root "/" is one, of no names).
std::optional<size_t> PrefixNames(const std::vector<std::string>& dir, const std::pmr::vector<std::string_view>& path) {
  if (dir.size() > path.size()) return std::nullopt;
  for (size_t i = 0; i < dir.size(); ++i) {
    if (dir[i] != path[i]) return std::nullopt;
  }
  return dir.size();
}

}  // namespace

void PathGuard::NameRoots() {
  root_names_.clear();
  for (size_t i = 0; i < dirs_.size(); ++i) root_names_.push_back({OwnNames(real_dirs_[i]), OwnNames(dirs_[i])});
  if (root_names_.empty()) root_names_.emplace_back();  // "/", of no names
}

Result<OpenDir> PathGuard::OpenRoot(size_t i, const std::string& path, struct stat& st) const {
  auto open_anew = [&]() -> Result<std::shared_ptr<const UniqueFd>> {
    auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd->valid()) return Error::FromErrno(errno, "open " + path);
    if (::fstat(fd->get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
    return std::shared_ptr<const UniqueFd>(std::move(fd));
  };
  if (!kept_) return OpenDir(TRY(open_anew()));
  NameWatch* watch = NameWatch::Process();
  std::lock_guard lock(kept_->mu);
  KeptRoots::Root& kept = kept_->roots[i];
  uint64_t generation = watch ? watch->Generation() : 0;
  if (kept.fd && kept.vouched != 0 && kept.vouched == generation) {
    st = kept.st;
    return OpenDir(kept.fd);
  }
  // Watched before the lookup, so that any change after it is told.
  bool watched = watch && kept.watchable && watch->Watch(path);
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "open " + path);
  bool anew = !kept.fd || kept.st.st_dev != st.st_dev || kept.st.st_ino != st.st_ino;
  if (anew) kept.fd = TRY(open_anew());
  kept.st = st;
  kept.vouched = watched ? generation : 0;
  // A name that cannot be watched is only looked up from then on, until it leads elsewhere.
  kept.watchable = watched || anew;
  return OpenDir(kept.fd);
}

Result<Located> PathGuard::Locate(const std::string& path, Follow follow, Parents parents) const {
  Walked walked = TRY(Walk(path, follow, parents));
  Located& at = walked.at;
  // The agent's own configuration and data are out of reach whatever the
  // allowed directories (base/sandbox.h): the entry, or where it would be
  // made, or any directory it lies in.
  bool hidden = walked.in_hidden;
  if (!hidden && at.name != ".") {
    hidden = at.stat ? sandbox::IsHiddenEntry(*at.stat) : sandbox::IsHiddenAt(at.dir.get(), at.name.c_str());
  }
  if (hidden) {
    return Error("access denied: path " + Quote(path) + " holds the agent's own configuration or data",
                 ErrorCode::kPermissionDenied);
  }
  return std::move(at);
}

Result<PathGuard::Walked> PathGuard::Walk(const std::string& path, Follow follow, Parents parents) const {
  auto denied = [&] { return Outside(path); };

  // The directories walked into, the current one last, each with whether it
  // is or lies in a hidden directory (judged from the stat the walk makes
  // anyway; above the allowed directory by sandbox::IsHiddenDirectory).
  struct Dir {
    OpenDir fd;
    bool hidden;
  };
  // The walk's lists live on the stack while they fit, as a usual walk's do.
  std::array<std::byte, 2048> room;
  std::pmr::monotonic_buffer_resource arena(room.data(), room.size());
  std::pmr::vector<Dir> stack(&arena);
  stack.reserve(8);
  // The names still to walk, the next one last.
  std::pmr::vector<std::string> todo(&arena);
  todo.reserve(16);
  std::pmr::vector<std::string_view> names(&arena);
  names.reserve(16);
  // Starts over at the allowed directory that holds an absolute path.
  auto enter = [&](std::string_view absolute) -> Status {
    Names(absolute, names);
    std::optional<size_t> best;
    size_t root = 0;
    for (size_t i = 0; i < root_names_.size(); ++i) {
      for (const std::vector<std::string>* dir : {&root_names_[i].real, &root_names_[i].named}) {
        std::optional<size_t> n = PrefixNames(*dir, names);
        if (n && (!best || *n > *best)) {
          best = n;
          root = i;
        }
      }
    }
    if (!best) return denied();
    struct stat st;
    OpenDir fd = TRY(OpenRoot(root, unrestricted() ? "/" : real_dirs_[root], st));
    bool hidden = sandbox::IsHiddenDirectory(fd.get(), st);
    stack.clear();
    stack.push_back({std::move(fd), hidden});
    todo.insert(todo.end(), names.rbegin(), names.rend() - static_cast<std::ptrdiff_t>(*best));
    return Ok();
  };
  auto stop_at = [&](std::string name, std::optional<struct stat> st = std::nullopt) {
    return Walked{Located{std::move(stack.back().fd), std::move(name), st}, stack.back().hidden};
  };
  if (path.empty() || path.front() != '/')
    return Error("not an absolute path: " + Quote(path), ErrorCode::kInvalidArgument);
  TRY(enter(path));

  int hops = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (stack.size() == 1) {
        if (unrestricted()) continue;  // "/.." is "/"
        return denied();
      }
      stack.pop_back();
      continue;
    }
    bool last = todo.empty();
    int dir = stack.back().fd.get();
    if (last && follow == Follow::kNo) return stop_at(std::move(name));
    struct stat st;
    UniqueFd fd;
    if (last) {
      // The last name needs no descriptor of its own: a link found here is
      // read by name, and a link swapped in meanwhile is walked like any other.
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return stop_at(std::move(name));
        return Error::FromErrno(errno, "open " + path);
      }
    } else {
      fd = UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid() && errno == ENOENT) {
        if (parents == Parents::kExisting) return Error::FromErrno(ENOENT, "open " + path);
        if (stack.back().hidden) return denied();  // nothing is made in the agent's own directories
        if (::mkdirat(dir, name.c_str(), kDirMode) != 0 && errno != EEXIST) {
          return Error::FromErrno(errno, "create " + path);
        }
        fd = UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
      if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return Error::FromErrno(ELOOP, "open " + path);
      char target[PATH_MAX];
      ssize_t n = fd.valid() ? ::readlinkat(fd.get(), "", target, sizeof target)
                             : ::readlinkat(dir, name.c_str(), target, sizeof target);
      if (n < 0 && errno == EINVAL) {  // no longer a link: look again
        todo.push_back(std::move(name));
        continue;
      }
      if (n <= 0) return Error::FromErrno(n < 0 ? errno : ENOENT, "readlink " + path);
      std::string_view link(target, static_cast<size_t>(n));
      if (link.front() == '/') {
        TRY(enter(link));
      } else {
        Names(link, names);
        todo.insert(todo.end(), names.rbegin(), names.rend());
      }
      continue;
    }
    if (last) return stop_at(std::move(name), st);
    if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "open " + path);
    bool hidden = stack.back().hidden || sandbox::IsHiddenEntry(st);
    stack.push_back({OpenDir(std::make_shared<const UniqueFd>(std::move(fd))), hidden});
  }
  return stop_at(".");
}

}  // namespace tarnwick::toolkits
