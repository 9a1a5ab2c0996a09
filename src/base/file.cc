/*
 * Reads whole files into strings and replaces files by way of a temporary sibling, turning a
 * failed POSIX call's errno into an Error. Both writers meet in WriteFileAtomicAt: WriteFileAtomic
 * first follows links to the real target, then passes it on relative to the current directory. The
 * temporary file must be written, given its mode and synced before the rename, because the rename
 * makes the new content visible. The other functions create directories and private files, clean
 * up names and test what is at a path.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/fd.h"
#include "base/random.h"

namespace tarnwick {

namespace {

// write may take fewer bytes than asked, so the view is cut from the front until nothing is left.
// A call interrupted by a signal is repeated with the same bytes.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadAll(int fd, std::string_view what) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + std::string(what));
    }
    // A short read, normal for pipes, does not mean the end; only 0 does.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  return ReadAll(fd.get(), path);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  // Tested on the open descriptor, not on the path, so the file that is read is the very one that
  // was checked.
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file", ErrorCode::kInvalidArgument);
  auto too_large = [&](uint64_t size) {
    return Error(path + " is too large (" + std::to_string(size) + " bytes, at most " + std::to_string(max_bytes) + ")",
                 ErrorCode::kInvalidArgument);
  };
  // Refuses a large file before reading any of it; exactly max_bytes still passes. The test in the
  // loop is needed too, as files in /proc report a size of 0, and it holds data to one buffer past
  // the limit.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(static_cast<uint64_t>(st.st_size));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max_bytes) return too_large(data.size());  // it grew while we read
  }
  return data;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A link is written through, not replaced by a file of its own.
  std::string target = path;
  char link[PATH_MAX];
  // readlink fails on anything but a link, a missing file included, and that ends the walk. The
  // bound keeps links that point at each other from looping forever.
  for (int hops = 0; hops < 40; ++hops) {
    ssize_t n = ::readlink(target.c_str(), link, sizeof link);
    if (n <= 0) break;
    std::string_view to(link, static_cast<size_t>(n));
    size_t slash = target.rfind('/');
    // A relative link counts from the directory that holds it: "a/b" linking to "c" gives "a/c",
    // while a link to "/c" gives "/c".
    target = to.front() == '/' || slash == std::string::npos ? std::string(to)
                                                             : target.substr(0, slash + 1) + std::string(to);
  }
  return WriteFileAtomicAt(AT_FDCWD, target, data, mode);
}

Status WriteFileAtomicAt(int dir_fd, const std::string& name, std::string_view data, mode_t mode) {
  struct stat st;
  // The rename puts a new file in place of the old one, so the old permission bits have to be
  // carried over by hand.
  if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  std::string tmp = name + ".tmp-" + RandomHex(6);
  // O_EXCL refuses a name already taken, and 0600 keeps the content private until fchmod sets the
  // final mode.
  int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::FromErrno(errno, "create " + tmp);
  Status written = WriteAll(fd, data);
  // fchmod ignores the umask, which a mode given to openat would not. Each step from here on runs
  // only if the earlier ones succeeded, so the first error is the one reported.
  if (written.ok() && ::fchmod(fd, mode) != 0) written = Error::FromErrno(errno, "chmod " + tmp);
  // Without the sync before the rename, a crash could leave the name on a file whose data never
  // reached the disk.
  if (written.ok() && ::fsync(fd) != 0) written = Error::FromErrno(errno, "sync " + tmp);
  ::close(fd);
  if (written.ok() && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    written = Error::FromErrno(errno, "rename " + tmp);
  }
  if (!written.ok()) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::move(written).Wrapf("write {}", name);
  }
  return Ok();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) return Ok();
  // Create one level at a time so each new directory gets mode regardless of umask.
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    if (std::filesystem::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), mode) == 0) {
      ::chmod(built.c_str(), mode);
    } else if (errno != EEXIST) {
      return Error::FromErrno(errno, "mkdir " + built.string());
    }
  }
  // EEXIST passes in the loop because another process may have made the level meanwhile; if
  // something else has the name, this test reports it.
  if (!std::filesystem::is_directory(p, ec)) return Error("mkdir " + path + ": not a directory");
  return Ok();
}

Status TouchPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  // O_EXCL makes the test and the creation one step. A file already there counts as success and
  // keeps its content and mode.
  if (fd < 0) return errno == EEXIST ? Ok() : Status(Error::FromErrno(errno, "create " + path));
  ::fchmod(fd, kPrivateFileMode);
  ::close(fd);
  return Ok();
}

std::string SafeFileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters without the cast.
    bool bad = c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    out += bad ? '_' : c;
  }
  // ".." becomes "_.."; an empty name stays empty.
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) out = "_" + out;
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tarnwick
