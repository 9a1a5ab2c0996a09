// The namespace mechanism of base/sandbox.h: children started through
// bubblewrap with a file system view of the allowed directories only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/sandbox_internal.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace tarnwick::sandbox {

namespace {

std::atomic<bool> pretend_no_namespaces{false};

struct Hidden {
  std::mutex mu;
  std::vector<std::string> paths;
  std::set<std::pair<dev_t, ino_t>> ids;
  // Directories found hidden or not by IsHiddenDirectory; cleared when a
  // path is added, and when it grows past kMaxVerdicts.
  std::map<std::pair<dev_t, ino_t>, bool> verdicts;
};

constexpr size_t kMaxVerdicts = 256;

Hidden& HiddenRegistry() {
  static Hidden* hidden = new Hidden();  // lives to the end of the process
  return *hidden;
}

// The program found in PATH, as posix_spawnp would find it; "" when none.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  for (const std::string& dir : Split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

bool Exists(const std::string& path, bool* dir = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (dir != nullptr) *dir = S_ISDIR(st.st_mode);
  return true;
}

bool Within(const std::string& dir, const std::string& path) {
  return path == dir || (path.starts_with(dir) && (dir.ends_with("/") || path[dir.size()] == '/'));
}

// The launcher with which a trial run succeeds; "" where user namespaces
// are not to be had.
const std::string& Launcher() {
  static const std::string launcher = [] {
    std::string bwrap = FindProgram("bwrap");
    if (bwrap.empty()) return std::string();
    SpawnOptions trial{.argv = {bwrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "true"},
                       .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                       .out = Stdio::kNull,
                       .err = Stdio::kNull};
    Result<RunResult> r = RunProcess(Context::Background(), trial, {.timeout = std::chrono::seconds(5)});
    return r.ok() && r->status.ok() ? bwrap : std::string();
  }();
  return launcher;
}

}  // namespace

void HideFromBoxes(const std::string& path) {
  struct stat st;
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0) return;
  Hidden& hidden = HiddenRegistry();
  std::lock_guard lock(hidden.mu);
  if (std::find(hidden.paths.begin(), hidden.paths.end(), path) != hidden.paths.end()) return;
  hidden.paths.push_back(path);
  hidden.ids.insert({st.st_dev, st.st_ino});
  hidden.verdicts.clear();
}

std::vector<std::string> HiddenPaths() {
  Hidden& hidden = HiddenRegistry();
  std::lock_guard lock(hidden.mu);
  return hidden.paths;
}

bool IsHiddenEntry(const struct stat& st) {
  Hidden& hidden = HiddenRegistry();
  std::lock_guard lock(hidden.mu);
  return hidden.ids.contains({st.st_dev, st.st_ino});
}

bool IsHiddenAt(int dir_fd, const char* name) {
  {
    Hidden& hidden = HiddenRegistry();
    std::lock_guard lock(hidden.mu);
    if (hidden.ids.empty()) return false;
  }
  struct stat st;  // taken without the lock: walks on other threads go on meanwhile
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IsHiddenEntry(st);
}

namespace {

// Whether `found` holds for the directory at fd or for one above it, up to
// the root; it is given each one's identity.
template <typename Found>
bool AnyFromHereUp(int fd, Found found) {
  UniqueFd at(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  struct stat here;
  if (!at.valid() || ::fstat(at.get(), &here) != 0) return false;
  for (int depth = 0; depth < 256; ++depth) {
    if (found(here)) return true;
    UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!up.valid() || ::fstat(up.get(), &above) != 0) return false;
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;  // the root
    at = std::move(up);
    here = above;
  }
  return false;
}

bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool HoldsHidden(int dir_fd, const char* name) {
  struct stat dir;
  if (::fstatat(dir_fd, name, &dir, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(dir.st_mode)) return false;
  for (const std::string& path : HiddenPaths()) {
    // Up from the directory that holds the hidden path.
    UniqueFd parent(::open(path.substr(0, std::max<size_t>(path.rfind('/'), 1)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid() && AnyFromHereUp(parent.get(), [&](const struct stat& st) { return SameEntry(st, dir); })) {
      return true;
    }
  }
  return false;
}

bool IsHiddenDirectory(int dir_fd, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return true;
  Hidden& hidden = HiddenRegistry();
  std::set<std::pair<dev_t, ino_t>> ids;
  {
    std::lock_guard lock(hidden.mu);
    if (hidden.ids.empty()) return false;
    if (auto known = hidden.verdicts.find({st.st_dev, st.st_ino}); known != hidden.verdicts.end()) return known->second;
    ids = hidden.ids;
  }
  bool found = AnyFromHereUp(dir_fd, [&](const struct stat& here) { return ids.contains({here.st_dev, here.st_ino}); });
  std::lock_guard lock(hidden.mu);
  if (hidden.ids == ids) {
    if (hidden.verdicts.size() >= kMaxVerdicts) hidden.verdicts.clear();
    hidden.verdicts[{st.st_dev, st.st_ino}] = found;
  }
  return found;
}

bool NamespacesAvailable() { return !pretend_no_namespaces && !Launcher().empty(); }

void PretendNoNamespacesForTesting(bool pretend) { pretend_no_namespaces = pretend; }

Result<std::shared_ptr<const Ruleset>> PrepareNamespaces(const Policy& policy) {
  auto made = std::make_shared<Ruleset>();
  std::vector<std::string>& a = made->launcher;
  // New user, process, IPC, host name and network namespaces; the child
  // ends with us, and with it everything it started.
  a = {Launcher(), "--unshare-all", "--die-with-parent", "--new-session"};
  if (policy.network) a.push_back("--share-net");
  if (policy.background) {
    // Started processes may go on: no process namespace to end with it.
    a = {Launcher(), "--unshare-user-try", "--unshare-ipc", "--unshare-uts", "--die-with-parent", "--new-session"};
    if (!policy.network) a.push_back("--unshare-net");
  }
  a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  auto bind = [&](const char* how, const std::string& path) {
    if (Exists(path)) a.insert(a.end(), {how, path, path});
  };
  for (const std::string& p : SystemReadOnly()) {
    if (!p.starts_with("/dev/")) bind("--ro-bind", p);
  }
  for (const std::string& p : policy.read_only) bind("--ro-bind", p);
  for (const std::string& p : policy.read_write) bind("--bind", p);
  // What no box may see, even beneath an allowed directory: an empty
  // directory or file in its place. Allowed directories beneath a hidden
  // one (a toolkit's private home in the data directory) come back after.
  std::vector<std::string> hidden = HiddenPaths();
  auto visible = [&](const std::string& path) {
    for (const auto* list : {&policy.read_only, &policy.read_write, &SystemReadOnly()}) {
      for (const std::string& p : *list) {
        if (Within(p, path)) return true;
      }
    }
    return false;
  };
  for (const std::string& h : hidden) {
    bool dir = false;
    if (!visible(h) || !Exists(h, &dir)) continue;
    if (dir) {
      a.insert(a.end(), {"--tmpfs", h});
    } else {
      a.insert(a.end(), {"--ro-bind", "/dev/null", h});
    }
    for (const std::string& p : policy.read_only) {
      if (Within(h, p) && p != h) bind("--ro-bind", p);
    }
    for (const std::string& p : policy.read_write) {
      if (Within(h, p) && p != h) bind("--bind", p);
    }
  }
  return std::shared_ptr<const Ruleset>(std::move(made));
}

Result<std::vector<std::string>> Command(const Ruleset& ruleset, const std::vector<std::string>& argv,
                                         const std::string& dir) {
  if (ruleset.launcher.empty() || argv.empty()) return argv;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return Error::FromErrno(ENOENT, "exec: " + argv[0]);
  std::vector<std::string> command = ruleset.launcher;
  std::string cwd = dir;
  if (cwd.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
  }
  if (!cwd.empty()) command.insert(command.end(), {"--chdir", cwd});
  command.push_back("--");
  command.push_back(program);
  command.insert(command.end(), argv.begin() + 1, argv.end());
  return command;
}

}  // namespace tarnwick::sandbox
