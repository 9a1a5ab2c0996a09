#include "toolkits/common/name_watch.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/strings.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

namespace {

// Every way an entry of a directory can come to name something else.
constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Whether inotify hears of every change to the directory's entries: true
// for the local disk and memory file systems, where every change passes
// through this kernel. A network or FUSE file system changed from elsewhere,
// or a kernel's pseudo file system, tells nothing; an unknown one is not
// trusted either.
bool TellsEveryChange(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  constexpr unsigned long kZfs = 0x2fc12fc1, kBcachefs = 0xca451a4e, kNtfs3 = 0x7366746e, kJfs = 0x3153464a;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case kZfs:
    case kBcachefs:
    case kNtfs3:
    case kJfs:
      return true;
    default:
      return false;
  }
}

}  // namespace

NameWatch* NameWatch::Process() {
  static NameWatch* const watch = [] {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    return fd.valid() ? new NameWatch(std::move(fd)) : nullptr;  // lives as long as the process
  }();
  return watch;
}

bool NameWatch::Watch(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  std::lock_guard lock(mu_);
  std::string dir = "/";
  for (const std::string& name : Split(std::string_view(path).substr(1), "/")) {
    if (name.empty()) continue;
    if (!TellsEveryChange(dir)) return false;
    int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kEntryEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    auto it = names_.find(wd);
    if (it == names_.end()) {
      if (names_.size() >= kMaxWatches) {
        ::inotify_rm_watch(fd_.get(), wd);
        return false;
      }
      it = names_.emplace(wd, std::vector<std::string>()).first;
    }
    if (std::find(it->second.begin(), it->second.end(), name) == it->second.end()) it->second.push_back(name);
    dir = tools::JoinPath(dir, name);
  }
  return true;
}

uint64_t NameWatch::Generation() {
  alignas(struct inotify_event) char buf[4096];
  std::lock_guard lock(mu_);
  // Asking how much is queued is the cheaper system call, and the queue is
  // mostly empty.
  if (int queued = 0; ::ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued == 0) return generation_;
  bool changed = false;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return ++generation_;  // the queue cannot be read: nothing stays vouched for
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event event;
      std::memcpy(&event, buf + at, sizeof event);
      const char* name = buf + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        changed = true;
      } else if (event.mask & IN_IGNORED) {
        // The watch is gone (its directory was removed, which its parent
        // told, or we dropped it).
        names_.erase(event.wd);
      } else if (auto it = names_.find(event.wd); it != names_.end() && event.len > 0) {
        std::string_view entry(name, strnlen(name, event.len));
        if (std::find(it->second.begin(), it->second.end(), entry) != it->second.end()) changed = true;
      }
    }
  }
  if (changed) ++generation_;
  return generation_;
}

}  // namespace tarnwick::toolkits
