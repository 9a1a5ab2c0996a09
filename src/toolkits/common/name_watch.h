// Whether the names of some directories may lead elsewhere now, told
// without looking them up. A name such as /a/b/c leads to another directory
// only after an entry on the way (a in /, b in /a, c in /a/b) is removed,
// created, renamed or renamed over; the kernel tells inotify of each before
// the call that made it returns, so Generation() counts every change that
// finished before it was asked. That holds only where every change passes
// through this kernel: a directory on a network, FUSE or pseudo file system
// is not watched. Mounts are not told of: a directory mounted over one on
// the way goes unseen.
//
// One watch serves the whole process (an inotify instance is a scarce,
// per-user resource); it is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"

namespace tarnwick::toolkits {

class NameWatch {
 public:
  // The process's watch; null where the kernel refuses an inotify instance.
  static NameWatch* Process();

  explicit NameWatch(UniqueFd inotify) : fd_(std::move(inotify)) {}

  // Watches every entry on the way to the absolute clean path; false when
  // one cannot be watched (a directory on the way is on a file system that
  // does not tell every change or cannot be read, or the watches are used
  // up), and then no generation vouches for it.
  bool Watch(const std::string& path);
  // The count of changes to watched entries, after those the kernel has
  // queued (a lost queue counts as one). Never 0, so that 0 can mean
  // "never vouched for".
  uint64_t Generation();

 private:
  // A directory moved away stays watched (its events only cost a look);
  // past kMaxWatches none is added.
  static constexpr size_t kMaxWatches = 1024;

  std::mutex mu_;
  UniqueFd fd_;
  uint64_t generation_ = 1;
  // The names of interest in each watched directory, by watch descriptor.
  std::map<int, std::vector<std::string>> names_;
};

}  // namespace tarnwick::toolkits
