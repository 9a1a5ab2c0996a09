#include "tools/path.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/strings.h"

namespace tarnwick::tools {

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir[0] != '\0') {
    // pw_dir points into buf, so the text is copied before the buffer goes away.
    return std::string(found->pw_dir);
  }
  return Error("$HOME is not defined", ErrorCode::kNotFound);
}

Result<std::string> CurrentDir() {
  std::vector<char> buf(4096);
  // ERANGE means the path did not fit, so the buffer doubles (4096, 8192, ...) until it does;
  // other errors end the loop.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Error::FromErrno(errno, "getwd");
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

namespace {

// True when CleanPath would give the path back as it is: the common case of
// paths made clean earlier, which then need no splitting or copy.
bool IsClean(std::string_view path) {
  if (path == "/") return true;
  // Skips the root slash, which would otherwise look like an empty component.
  size_t i = !path.empty() && path.front() == '/' ? 1 : 0;
  for (;;) {
    size_t end = path.find('/', i);
    std::string_view part = path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    // An empty part comes from a doubled or trailing slash or an empty path. Any ".." is refused,
    // even the leading one in "../a" that CleanPath would keep; that only costs the slow path.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    i = end + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the component before it, unless that is itself an unresolved "..". With
      // nothing to remove it is kept in a relative path and dropped at the root: "a/../../b" gives
      // "../b", but "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give "", not the "." that CleanPath would make of them.
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/" rather than an empty text.
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone has been cut down to one by now.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsWithinDir(std::string_view dir, std::string_view path) {
  std::string cleaned_dir, cleaned_path;
  std::string_view d = IsClean(dir) ? dir : (cleaned_dir = CleanPath(dir));
  std::string_view p = IsClean(path) ? path : (cleaned_path = CleanPath(path));
  return IsWithinCleanDir(d, p);
}

bool IsWithinCleanDir(std::string_view d, std::string_view p) {
  if (d == p) return true;
  if (d == "/") return IsAbsolutePath(p);
  if (d == ".") return !IsAbsolutePath(p) && p != ".." && !p.starts_with("../");
  return p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/';
}

Result<std::string> ExpandPath(std::string_view raw) {
  std::string_view p = TrimSpace(raw);
  std::string path(p);
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    Result<std::string> home = HomeDir();
    if (!home.ok()) return std::move(home).error().Wrap("failed to resolve home directory");
    path = p == "~" ? *home : JoinPath(*home, p.substr(2));
  }
  if (!IsAbsolutePath(path)) {
    std::string cwd = TRY(CurrentDir());
    path = JoinPath(cwd, path);
  }
  if (IsClean(path)) return path;
  return CleanPath(path);
}

}  // namespace tarnwick::tools
