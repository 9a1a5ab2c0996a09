// Whole-file reads and crash-safe writes. Files are written to a temporary
// name in the same directory, flushed and renamed over the target, so a crash
// leaves either the old or the new content, never a torn file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick {

inline constexpr mode_t kFileMode = 0644;  // rw-r--r--
inline constexpr mode_t kDirMode = 0755;   // rwxr-xr-x
// For what holds conversations or secrets: chats, session state, reports,
// databases, the configuration we create.
inline constexpr mode_t kPrivateFileMode = 0600;  // rw-------
inline constexpr mode_t kPrivateDirMode = 0700;   // rwx------

Result<std::string> ReadFile(const std::string& path);
// Reads fd to its end; `what` names it in errors.
Result<std::string> ReadAll(int fd, std::string_view what);
// Reads a regular file of at most max_bytes. Anything else (a FIFO, a
// device, a directory) is refused without blocking, as is a larger file.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);
// Replaces path atomically. mode applies to a new file; an existing file
// keeps its permission bits. A link at path is written through: its target
// is replaced and the link stays.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = kFileMode);
// The same for the entry `name` of an open directory, never through a link
// (a link there is replaced, not written through).
Status WriteFileAtomicAt(int dir_fd, const std::string& name, std::string_view data, mode_t mode = kFileMode);
// Creates the directory and its missing parents with mode (existing ones
// keep theirs).
Status MakeDirs(const std::string& path, mode_t mode = kDirMode);

// Creates an empty rw------- file unless something is there already (a
// database about to be opened: SQLite gives its journal files the same bits).
Status TouchPrivateFile(const std::string& path);

// A name that is safe as one component of a file name: "/", "\\" and control
// characters become "_", and a name of dots only gets a leading "_".
std::string SafeFileName(const std::string& name);

bool FileExists(const std::string& path);  // anything at path (following links)
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);

}  // namespace tarnwick
