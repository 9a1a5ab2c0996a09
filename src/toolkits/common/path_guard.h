// Confinement of paths to allowed directories. A path is allowed when it
// lies inside an allowed directory both as written (made absolute and clean)
// and with every symbolic link in it resolved, so that neither ".." nor a
// link can lead outside. With no allowed directory every path is allowed.
//
// Resolve() checks a path as a string and gives the messages the model
// reads; it is not what keeps a file outside out of reach, since a link can
// be swapped in between a check and a use. Locate() is: it walks the path
// one name at a time from a descriptor of the allowed directory, never
// following a link through the kernel, and hands out the open parent
// directory of the last name. Every file operation works on that descriptor.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace tarnwick::toolkits {

struct SafePath {
  std::string path;   // absolute and clean, as named (used in messages)
  std::string entry;  // the directory part with links resolved, plus the last name (for deletes, moves, lstat)
  std::string real;   // every link resolved, a dangling final link too (for reads and writes)
};

// An open directory: one a walk opened, or the guard's kept descriptor of
// an allowed directory, shared so that it stays open while in use.
class OpenDir {
 public:
  OpenDir() = default;
  explicit OpenDir(std::shared_ptr<const UniqueFd> fd) : fd_(std::move(fd)) {}
  int get() const { return fd_ ? fd_->get() : -1; }

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

// A path resolved beneath an allowed directory: its parent directory, open,
// and its last name in it ("." for the allowed directory itself). The last
// name is no link when it was followed; it may not exist yet.
struct Located {
  OpenDir dir;
  std::string name;
  std::optional<struct stat> stat;  // the entry's, when the walk looked at it (it exists and is no link)
};

// Links followed in one path at most, as the kernel's limit in one lookup.
constexpr int kMaxLinkHops = 40;

enum class Follow { kNo, kYes };          // whether a link as the last name is followed
enum class Parents { kExisting, kMake };  // whether missing directories on the way are made

class PathGuard {
 public:
  // Expands "~", makes each directory absolute and clean; the error names the argument.
  static Result<PathGuard> New(const std::vector<std::string>& dirs);

  const std::vector<std::string>& dirs() const { return dirs_; }
  bool unrestricted() const { return dirs_.empty(); }

  // Resolves a path the model named; "access denied: path %q is outside
  // allowed directories" when it, or where its links lead, is outside.
  Result<SafePath> Resolve(const std::string& path) const;
  // The path made absolute and clean; refused in the same words when it is
  // outside as named. Its links are not looked at: for a caller that goes
  // on to Locate() it with Follow::kYes, which refuses a way out through
  // any link itself, so that no name is looked up twice.
  Result<std::string> AbsoluteInside(const std::string& path) const;
  // True when an absolute, clean path with links resolved is allowed.
  bool Allows(const std::string& real_path) const;

  // Walks an absolute path (as Resolve() gives it) beneath the allowed
  // directory that holds it. A link is followed only to where its target
  // lies beneath an allowed directory; ".." never climbs out of one. Made
  // parents get kDirMode. The error for a way out is Resolve()'s.
  // The agent's own files (base/sandbox.h, HideFromBoxes) are refused too.
  Result<Located> Locate(const std::string& path, Follow follow, Parents parents = Parents::kExisting) const;

 private:
  // The walk, and whether the directory it ends in is or lies in one of
  // the agent's own (hidden) directories.
  struct Walked {
    Located at;
    bool in_hidden = false;
  };
  Result<Walked> Walk(const std::string& path, Follow follow, Parents parents) const;
  // "access denied: path %q is outside allowed directories".
  static Error Outside(const std::string& path);
  // The allowed directory real_dirs_[i] (or "/" with none), open, and its
  // stat: the kept descriptor while its name leads to the same directory,
  // else one opened now and kept in its place. Whether the name still leads
  // there is told by the name watch, with no lookup; a name it cannot vouch
  // for is looked up on every use.
  Result<OpenDir> OpenRoot(size_t i, const std::string& path, struct stat& st) const;
  // Fills root_names_ from dirs_ and real_dirs_.
  void NameRoots();

  struct KeptRoots {
    struct Root {
      std::shared_ptr<const UniqueFd> fd;
      struct stat st = {};
      uint64_t vouched = 0;   // the name watch's generation when the name led to fd (0: none)
      bool watchable = true;  // false after the name could not be watched
    };
    std::mutex mu;
    std::vector<Root> roots;  // as real_dirs_ (one for "/" when it is empty)
  };
  std::vector<std::string> dirs_;       // as configured, absolute and clean
  std::vector<std::string> real_dirs_;  // with links resolved
  // The names of each allowed directory, resolved and as configured, which
  // an absolute path or link target may name; one of no names ("/") when
  // there is none.
  struct RootNames {
    std::vector<std::string> real, named;
  };
  std::vector<RootNames> root_names_ = std::vector<RootNames>(1);
  std::shared_ptr<KeptRoots> kept_;     // shared by copies of the guard
};

// Resolves every symbolic link of an absolute clean path, links whose target
// does not exist yet included (a write through a dangling link creates its
// target); names past the first missing entry are kept as written.
std::string ResolveLinks(const std::string& path);

}  // namespace tarnwick::toolkits
