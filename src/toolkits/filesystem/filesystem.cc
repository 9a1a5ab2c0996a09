/*
 * Carries out file tools (listing, searching, reading, writing, copying, moving, deleting and
 * editing) within the directories a PathGuard allows. A call passes through CallTool to Run, which
 * picks the handler by name. Handlers that take a path first have the guard check it and turn it
 * into a Located: an open parent directory plus an entry name. The file system work then goes
 * through that descriptor with O_NOFOLLOW or AT_SYMLINK_NOFOLLOW, so the place that was checked is
 * the place that is used. Recursive walks share ListDir, which leaves out the agent's own files.
 */
#include "toolkits/filesystem/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <re2/re2.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/sandbox.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "toolkits/filesystem/line_scan.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

namespace {

constexpr int kDefaultMaxLines = 200;
constexpr int kTreeMaxNodes = 10000;
// The node and depth caps hold whatever the caller asks for. The depth cap also ends a walk that
// follows links in a circle.
constexpr int kTreeMaxDepth = 20;
constexpr int kSearchFilesDefaultMax = 200;
constexpr int kSearchFilesMaxLimit = 1000;
constexpr int kSearchWithinDefaultMax = 10;
constexpr int kSearchWithinMaxLimit = 100;
// Counted in code points, after the line has been trimmed.
constexpr size_t kMatchTextMaxLen = 300;

// ---- arguments ----

// The argument's text where it lies in args, which outlives the call.
Result<const std::string*> RequireString(const Json& args, std::string_view key) {
  // The pointer refers into args and the text is not trimmed: the white space test below refuses
  // blank values but leaves others as they came. An argument that may be blank, such as a file's
  // content, must be read another way.
  auto it = args.find(key);
  if (it == args.end()) return Error("missing required argument: " + std::string(key));
  if (!it->is_string()) return Error("argument " + Quote(key) + " must be a string");
  const std::string& value = it->get_ref<const std::string&>();
  if (TrimSpace(value).empty()) return Error("argument " + Quote(key) + " must not be empty");
  return &value;
}

std::optional<bool> BoolArg(const Json& args, const std::string& key) {
  // A value of another type, such as the string "true", counts as absent, so the caller's default
  // applies.
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// ---- directory entries ----

struct Entry {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG, DT_LNK, ...
};

// Other kinds, such as sockets and devices, become DT_UNKNOWN. The walks that copy or search
// contents pass over such entries.
unsigned char TypeOf(mode_t mode) {
  return S_ISDIR(mode) ? DT_DIR : S_ISLNK(mode) ? DT_LNK : S_ISREG(mode) ? DT_REG : DT_UNKNOWN;
}

// The entries of an open directory in name order, without the agent's own
// files (base/sandbox.h): every walk beneath a directory lists it here.
Result<std::vector<Entry>> ListDir(int dir_fd, const std::string& shown) {
  // A dup shares its read position with the original, so a directory descriptor can be listed
  // once: a second ListDir on it would start where the first one stopped. Callers open a fresh
  // descriptor for each listing.
  int own = ::dup(dir_fd);  // closedir closes what fdopendir was given
  if (own < 0) return Error::FromErrno(errno, "open " + shown);
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return Error::FromErrno(errno, "open " + shown);
  }
  std::vector<Entry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Because hidden entries are dropped here, the walks neither show nor open them, and need no
    // check of their own.
    if (name == "." || name == ".." || sandbox::IsHiddenAt(::dirfd(d), e->d_name)) continue;
    unsigned char type = e->d_type;
    // Some file systems don't report a type while listing. The entry is then looked at without
    // following it, so a link stays a link; if that fails too, the type remains DT_UNKNOWN.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = TypeOf(st.st_mode);
    }
    entries.push_back(Entry{std::string(name), type});
  }
  ::closedir(d);
  // readdir gives no particular order. Sorting makes results repeatable, and decides which entries
  // are kept when a cap cuts a walk short.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Opens the entry `name` of an open directory, never through a link.
Result<UniqueFd> OpenAt(int dir_fd, const std::string& name, int flags, const std::string& shown, mode_t mode = 0) {
  // O_NOFOLLOW covers the last part of a path, so name must be a single entry of dir_fd and not a
  // longer path. O_CLOEXEC keeps the descriptor out of programs the process starts.
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + shown);
  return fd;
}

Result<UniqueFd> OpenDirAt(int dir_fd, const std::string& name, const std::string& shown) {
  // O_DIRECTORY makes the open fail for anything but a directory, so an entry swapped for a file
  // after it was listed is caught here.
  return OpenAt(dir_fd, name, O_RDONLY | O_DIRECTORY, shown);
}

std::string ModeText(mode_t mode) {
  // Mode 0644 of a regular file gives "-rw-r--r--". The type letters are not those of ls: a link
  // is L, a socket S and a block device D.
  std::string s(10, '-');
  if (S_ISDIR(mode))
    s[0] = 'd';
  else if (S_ISLNK(mode))
    s[0] = 'L';
  else if (S_ISFIFO(mode))
    s[0] = 'p';
  else if (S_ISSOCK(mode))
    s[0] = 'S';
  else if (S_ISCHR(mode))
    s[0] = 'c';
  else if (S_ISBLK(mode))
    s[0] = 'D';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // i runs from the owner's read bit (bit 8) down to the others' execute bit (bit 0); position 0
    // of the text holds the type.
    if (mode & (1 << (8 - i))) s[static_cast<size_t>(i + 1)] = rwx[i];
  }
  return s;
}

// The first n characters (code points) of text.
std::string CutChars(std::string_view text, size_t n, bool* cut) {
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: 110xxxxx is 2 bytes, 1110xxxx is 3 and 11110xxx is 4. A
    // stray or invalid byte counts as one character, so the loop moves on with any input.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++chars;
  }
  // A sequence broken off at the end of the text can push i past it.
  i = std::min(i, text.size());
  *cut = i < text.size();
  return std::string(text.substr(0, i));
}

// Opens a located file for reading. Only regular files are read or edited:
// a FIFO would block the turn and a device such as /dev/zero never ends.
Result<UniqueFd> OpenRegular(const Located& at, const std::string& shown) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. The type is
  // then read from the open descriptor, so it belongs to the very file that will be read.
  UniqueFd fd = TRY(OpenAt(at.dir.get(), at.name, O_RDONLY | O_NONBLOCK, shown));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + shown);
  if (!S_ISREG(st.st_mode)) return Error(shown + " is not a regular file", ErrorCode::kInvalidArgument);
  return fd;
}

// Copies one regular file with the source's permission bits; neither end
// is opened through a link, so a link planted in the destination tree
// cannot lead the copy out.
Status CopyRegular(int from_dir, const std::string& from, int to_dir, const std::string& to, const std::string& shown) {
  UniqueFd in = TRY(OpenAt(from_dir, from, O_RDONLY | O_NONBLOCK, shown));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Error::FromErrno(errno, "stat " + shown);
  if (!S_ISREG(st.st_mode)) return Error(shown + " is not a regular file", ErrorCode::kInvalidArgument);
  // O_TRUNC empties an existing target at the open, so the caller must first rule out that both
  // ends are the same file, as CopyFile does. The mode applies when the file is created, less the
  // umask; an existing file keeps its own.
  UniqueFd out = TRY(OpenAt(to_dir, to, O_WRONLY | O_CREAT | O_TRUNC, to, st.st_mode & 07777));
  for (;;) {
    // With no offset given, sendfile advances the source's own position, so repeated calls of up
    // to 1 MiB go through the file until one returns 0.
    ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "copy " + shown);
    if (n == 0) break;
  }
  return Ok();
}

// Makes directory `name` in dir_fd unless it is there, and opens it; a link
// in its place is an error, not a way elsewhere.
Result<UniqueFd> MakeDirAt(int dir_fd, const std::string& name, const std::string& shown) {
  // EEXIST is accepted, so copying onto an existing tree merges into it. What exists may not be a
  // directory; the open that follows finds that out.
  if (::mkdirat(dir_fd, name.c_str(), kDirMode) != 0 && errno != EEXIST)
    return Error::FromErrno(errno, "create " + shown);
  return OpenDirAt(dir_fd, name, shown);
}

// Removes an entry and, for a directory, everything beneath it; links are
// removed, never followed.
Status RemoveTree(int dir_fd, const std::string& name, const std::string& shown) {
  // The entry is looked at without following it, so a link to a directory is unlinked like a file
  // and its target keeps its contents.
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::FromErrno(errno, "remove " + shown);
  if (S_ISDIR(st.st_mode)) {
    UniqueFd dir = TRY(OpenDirAt(dir_fd, name, shown));
    // ListDir leaves out hidden entries, so they are not removed. A directory that holds one is
    // not empty at the end, and its unlinkat fails.
    for (const Entry& e : TRY(ListDir(dir.get(), shown)))
      TRY(RemoveTree(dir.get(), e.name, tools::JoinPath(shown, e.name)));
  }
  // This runs after the children are gone, since AT_REMOVEDIR accepts an empty directory alone.
  // The first failure ends the walk, and what was removed by then stays removed.
  if (::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return Error::FromErrno(errno, "remove " + shown);
  }
  return Ok();
}

// A path as search_files lists it: as it is, unless a line feed or another
// control character in it (or a leading quote) would make the list
// ambiguous; then as a JSON string.
std::string ListedPath(const std::string& path) {
  // As a leading quote forces the JSON form, a listed line that starts with a quote is a JSON
  // string and any other line is the path itself.
  bool plain = !path.starts_with('"') &&
               std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return plain ? path : EncodeJson(Json(path));
}

}  // namespace

bool GlobMatch(const std::string& pattern, const std::string& name) {
  // A class that never closes is malformed and matches nothing.
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A backslash makes the next character literal, so the "[" of "\[" opens no class.
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] == '[') {
      size_t j = i + 1;
      // After the optional negation a "]" is a member of the class and doesn't close it: "[]a]" is
      // a complete class, while "[!]" has no end and is refused.
      if (j < pattern.size() && (pattern[j] == '^' || pattern[j] == '!')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return false;
      i = j;
    }
  }
  // With no flags set, "*" also matches a leading dot, so "*" finds ".profile" too.
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// Expands $1, $name, ${1} and ${name} from the groups of a match, and $$ to a single "$". A "$"
// that starts none of these is copied as it stands. A well-formed reference to an unknown group
// expands to nothing.
std::string ExpandTemplate(std::string_view tmpl, const std::vector<std::string_view>& groups,
                           const std::map<std::string, int>& names) {
  auto is_name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    if (c != '$' || i + 1 >= tmpl.size()) {
      out += c;
      ++i;
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    std::string_view name;
    size_t next;
    if (tmpl[i + 1] == '{') {
      size_t close = tmpl.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += c;
        ++i;
        continue;
      }
      name = tmpl.substr(i + 2, close - i - 2);
      next = close + 1;
    } else {
      // The bare form takes as many letters, digits and underscores as it can: "$1x" asks for a
      // group named "1x", not for group 1 followed by "x". "${1}x" gives the latter.
      size_t j = i + 1;
      while (j < tmpl.size() && is_name_char(tmpl[j])) ++j;
      name = tmpl.substr(i + 1, j - i - 1);
      next = j;
    }
    bool valid = !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
    // Just the "$" is copied and scanning goes on behind it, so "${a-b}" comes out unchanged.
    if (!valid) {
      out += c;
      ++i;
      continue;
    }
    int index = -1;
    if (std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      // Eight digits at most fit an int, so stoi can't throw for overflow. A longer number becomes
      // -1, which no group has.
      index = name.size() < 9 ? std::stoi(std::string(name)) : -1;
    } else if (auto it = names.find(std::string(name)); it != names.end()) {
      index = it->second;
    }
    if (index >= 0 && static_cast<size_t>(index) < groups.size()) out.append(groups[static_cast<size_t>(index)]);
    i = next;
  }
  return out;
}

Result<std::unique_ptr<FilesystemToolkit>> FilesystemToolkit::New(const std::vector<std::string>& args) {
  std::unique_ptr<FilesystemToolkit> c(new FilesystemToolkit());  // the constructor is private
  // Built from the arguments before any tool is described, as the descriptions below name the
  // allowed directories.
  c->guard_ = TRY(PathGuard::New(args));
  if (c->guard_.unrestricted()) {
    logger::Warning("Filesystem toolkit: no allowed directory configured; every path on this machine is allowed");
  }
  std::string suffix = " Please use absolute paths when calling this tool.";
  if (!c->guard_.unrestricted()) suffix += " Allowed directories: " + Join(c->guard_.dirs(), ", ");
  Result<std::string> cwd = tools::CurrentDir();
  auto tool = [&](std::string name, std::string description, Json properties, std::vector<std::string> required) {
    // The names registered here must match the ones Run compares against; a tool missing there
    // would be offered to the model but answered as unsupported.
    c->tools_.push_back(
        mcp::Tool{std::move(name), description + suffix, toolkit::objSchema(std::move(properties), required)});
  };
  tool("tree",
       fmt::format(
           "Returns a hierarchical JSON representation of a directory structure. Output is capped at {} nodes; "
           "results are truncated with a sentinel entry when the limit is reached. Current working directory: {}.",
           kTreeMaxNodes, cwd.ok() ? *cwd : ""),
       Json{{"path", toolkit::strProp("Path of the directory to traverse.")},
            {"depth", toolkit::intProp(fmt::format("Maximum depth to traverse (default: 1, max: {}).", kTreeMaxDepth))},
            {"follow_symlinks", toolkit::boolProp("Whether to follow symbolic links (default: false).")}},
       {"path"});
  tool(
      "search_files",
      fmt::format("Recursively search for files and directories by name using glob patterns (syntax: * matches any "
                  "sequence, ? matches one char, [abc] matches character class). NOT a regex. Results are capped at {} "
                  "by default (max: {}).",
                  kSearchFilesDefaultMax, kSearchFilesMaxLimit),
      Json{{"path", toolkit::strProp("Starting path for the search.")},
           {"pattern",
            toolkit::strProp("Glob pattern matched against file/directory names only (e.g. test_*.go). NOT a regular "
                             "expression.")},
           {"excludePatterns", toolkit::strArrayProp("Optional glob patterns to exclude (same syntax).")},
           {"max_results", toolkit::intProp(fmt::format("Maximum number of results to return (default: {}, max: {}).",
                                                        kSearchFilesDefaultMax, kSearchFilesMaxLimit))}},
      {"path", "pattern"});
  tool("search_within_files",
       "Search for text within file contents across directory trees like grep. By default uses plain substring match. "
       "Set regex=true to use RE2 regular expressions.",
       Json{{"path", toolkit::strProp("Starting directory for the search.")},
            {"substring",
             toolkit::strProp("Plain text or RE2 regex pattern to search for within file contents. When regex=false "
                              "(default), treated as a literal substring.")},
            {"regex", toolkit::boolProp(
                          "When true, treat substring as a RE2 regular expression. RE2 does NOT support lookaheads, "
                          "backreferences, or PCRE extensions (default: false).")},
            {"depth", toolkit::intProp("Maximum directory depth to search.")},
            {"max_results", toolkit::intProp("Maximum number of results to return (default: 10, max:100).")}},
       {"path", "substring"});
  tool("get_file_info", "Retrieve detailed metadata about a file or directory.",
       Json{{"path", toolkit::strProp("Path to the file or directory.")}}, {"path"});
  tool("read_file",
       fmt::format("Read file contents by line range. Returns at most {} lines by default; use start_line/end_line to "
                   "paginate large files. Response header shows total line count.",
                   kDefaultMaxLines),
       Json{{"path", toolkit::strProp("Path to the file to read.")},
            {"start_line", toolkit::intProp("First line to return (1-indexed, default: 1).")},
            {"end_line",
             toolkit::intProp(fmt::format("Last line to return (1-indexed, inclusive, default: start_line+{}).",
                                          kDefaultMaxLines - 1))}},
       {"path"});
  tool("write_file",
       "Write content to a file. Parent directories are created automatically. Use append=false (default) to "
       "overwrite, append=true to append (for chunked writes of large content).",
       Json{{"path", toolkit::strProp("Path to the file.")},
            {"content", toolkit::strProp("Content to write.")},
            {"append", toolkit::boolProp("Append to existing file instead of overwriting (default: false).")}},
       {"path", "content"});
  Json copy_props{{"source", toolkit::strProp("Source path of the file or directory.")},
                  {"destination", toolkit::strProp("Destination path.")}};
  tool("copy_file", "Copy files and directories.", copy_props, {"source", "destination"});
  tool("move_file", "Move or rename files and directories.", copy_props, {"source", "destination"});
  tool("delete_file", "Delete a file or directory from the file system.",
       Json{{"path", toolkit::strProp("Path to the file or directory to delete.")},
            {"recursive", toolkit::boolProp("Whether to recursively delete directories (default: false).")}},
       {"path"});
  tool("replace_in_file", "Update file by finding and replacing text using string matching or regex.",
       Json{{"path", toolkit::strProp("Path to the file to modify.")},
            {"find", toolkit::strProp("Text to search for.")},
            {"replace", toolkit::strProp("Text to replace with.")},
            {"all_occurrences", toolkit::boolProp("Replace all occurrences (default: true).")},
            {"regex", toolkit::boolProp("Treat find pattern as RE2 regexp (default: false).")}},
       {"path", "find", "replace"});
  Json op = toolkit::strProp(
      "insert: add lines before start_line; delete: remove lines start_line..end_line; replace: replace lines "
      "start_line..end_line with new content.");
  // op is finished before it is copied into the edit_lines schema below, so the list of allowed
  // values has to be added first.
  op["enum"] = {"insert", "delete", "replace"};
  tool("edit_lines",
       "Edit file by line numbers: insert, delete, or replace specific lines. Use read_file first to see line numbers.",
       Json{{"path", toolkit::strProp("Path to the file to edit.")},
            {"edits", toolkit::objArrayProp(
                          "List of edit operations, applied in reverse line order to preserve line numbers.",
                          Json{{"op", op},
                               {"start_line", toolkit::intProp("1-indexed start line (inclusive).")},
                               {"end_line", toolkit::intProp("1-indexed end line (inclusive, required for "
                                                             "delete/replace, defaults to start_line).")},
                               {"content", toolkit::strProp("New line(s) to insert or use as replacement (required "
                                                            "for insert/replace).")}},
                          {"op", "start_line"})}},
       {"path", "edits"});
  return c;
}

Result<mcp::CallToolResult> FilesystemToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  Result<mcp::CallToolResult> result = Run(ctx, name, args);
  // A walk or read cut short by cancellation reports the cancellation itself.
  TRY(toolkit::checkCtxDone(ctx));
  return result;
}

// Handlers that take ctx can stop in the middle. The others run to their end, and a cancellation
// that arrives meanwhile is reported by CallTool afterwards, even though the file may already have
// changed.
Result<mcp::CallToolResult> FilesystemToolkit::Run(const Context& ctx, const std::string& name, const Json& args) {
  if (name == "tree") return Tree(ctx, args);
  if (name == "search_files") return SearchFiles(ctx, args);
  if (name == "search_within_files") return SearchWithinFiles(ctx, args);
  if (name == "get_file_info") return GetFileInfo(args);
  if (name == "read_file") return ReadFile(ctx, args);
  if (name == "write_file") return WriteFile(args);
  if (name == "copy_file") return CopyFile(args);
  if (name == "move_file") return MoveFile(args);
  if (name == "delete_file") return DeleteFile(args);
  if (name == "replace_in_file") return ReplaceInFile(args);
  if (name == "edit_lines") return EditLines(args);
  return Error("unsupported filesystem tool: " + name);
}

// Shorthands: a failure becomes the tool's error result.
#define ARG_STRING(var, args, key)                                            \
  Result<const std::string*> var##_r = RequireString(args, key);              \
  if (!var##_r.ok()) return toolkit::errorResult(var##_r.error().ToString()); \
  const std::string& var = *var##_r.value()
// These macros expand to several statements and may return from the handler, so they can't be the
// body of an if without braces. RESOLVE yields both the path as named and its real form; the real
// form serves CopyFile's test for copying a directory into itself.
#define RESOLVE(var, raw)                                                     \
  Result<SafePath> var##_r = guard_.Resolve(raw);                             \
  if (!var##_r.ok()) return toolkit::errorResult(var##_r.error().ToString()); \
  SafePath var = std::move(var##_r).value()

// The path as named, for a tool that locates it with Follow::kYes.
#define ABSOLUTE_INSIDE(var, raw)                                             \
  Result<std::string> var##_r = guard_.AbsoluteInside(raw);                   \
  if (!var##_r.ok()) return toolkit::errorResult(var##_r.error().ToString()); \
  std::string var = std::move(var##_r).value()

// The extra arguments are the Follow choice and, where parents are to be created, Parents::kMake.
// With kMake this step can change the disk, so handlers check their other arguments before it.
#define LOCATE(var, tool, path, ...)                                                  \
  Result<Located> var##_r = guard_.Locate(path, __VA_ARGS__);                         \
  if (!var##_r.ok()) return toolkit::errorResult(LocateError(tool, var##_r.error())); \
  Located var = std::move(var##_r).value()

namespace {

// A refusal reads as Resolve's does; other failures name the tool.
std::string LocateError(const char* tool, const Error& error) {
  // The test depends on the wording of the guard's message: a permission error that starts
  // differently is given the tool's name like any other failure.
  if (error.Is(ErrorCode::kPermissionDenied) && error.ToString().starts_with("access denied: path "))
    return error.ToString();
  return std::string(tool) + ": " + error.ToString();
}

// Builds the JSON tree for one tree call. The node count is shared by the whole recursion, so the
// cap applies to the complete tree and not to a single directory.
struct TreeBuild {
  const Context& ctx;
  const PathGuard& guard;
  int max_depth;
  bool follow;
  int nodes = 0;

  // The node of entry `name` of dir_fd (path: as named), or the truncation
  // error once the node cap is passed. The type is the listing's, when it
  // gave one; the entry is looked at only when it did not.
  Result<OrderedJson> Node(int dir_fd, const std::string& name, const std::string& path, int depth,
                           unsigned char type = DT_UNKNOWN) {
    // Once the cap is passed, the count stays above it and later calls fail as well. An enclosing
    // directory that still has entries left therefore ends in a truncation entry of its own.
    if (++nodes > kTreeMaxNodes) return Error(fmt::format("tree truncated: exceeded {} nodes", kTreeMaxNodes));
    TRY(ctx.Err());
    struct stat st;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::FromErrno(errno, "lstat " + path);
      type = TypeOf(st.st_mode);
    }
    bool link = type == DT_LNK;
    std::optional<Located> target;  // where a followed link leads
    // If the link is broken, or the guard doesn't let it be followed, link stays true and the
    // entry is shown as a symlink instead of failing the tree.
    if (link && follow) {
      // A followed link must stay inside the allowed directories.
      Result<Located> at = guard.Locate(path, Follow::kYes);
      if (at.ok() && ::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISLNK(st.st_mode)) {
        target = std::move(at).value();
        type = TypeOf(st.st_mode);
        link = false;
      }
    }
    OrderedJson node;
    node["name"] = tools::BaseName(path);
    if (link) {
      node["type"] = "symlink";
      return node;
    }
    if (type != DT_DIR) {
      node["type"] = "file";
      return node;
    }
    node["type"] = "directory";
    // The root has depth 0. With a limit of 1 its entries are listed but their directories stay
    // closed; with 0 or less the root stands alone.
    if (depth < max_depth) {
      OrderedJson children = OrderedJson::array();
      // A followed link has to be opened at its target: opening its own name would fail, because
      // OpenAt refuses links.
      Result<UniqueFd> dir = target ? OpenDirAt(target->dir.get(), target->name, path) : OpenDirAt(dir_fd, name, path);
      Result<std::vector<Entry>> entries =
          dir.ok() ? ListDir(dir->get(), path) : Result<std::vector<Entry>>(dir.error());
      // A directory that can't be opened or listed keeps its node without "children", just as an
      // empty one does.
      if (entries.ok()) {
        for (const Entry& e : *entries) {
          Result<OrderedJson> child = Node(dir->get(), e.name, tools::JoinPath(path, e.name), depth + 1, e.type);
          // An entry that fails for another reason, such as having vanished since the listing, is
          // left out and its siblings go on. Cancellation is passed up to end the whole walk.
          if (child.ok()) {
            children.push_back(std::move(child).value());
          } else if (ctx.Done()) {
            return std::move(child).error();
          } else if (nodes > kTreeMaxNodes) {
            children.push_back(OrderedJson{{"name", "...(truncated)"}, {"type", "truncated"}});
            break;
          }
        }
      }
      if (!children.empty()) node["children"] = std::move(children);
    }
    return node;
  }
};

}  // namespace

mcp::CallToolResult FilesystemToolkit::Tree(const Context& ctx, const Json& args) {
  ARG_STRING(raw, args, "path");
  RESOLVE(p, raw);
  // Follow::kNo leaves a link at the path itself in place, so follow_symlinks decides whether the
  // tree enters it.
  LOCATE(at, "tree", p.path, Follow::kNo);
  int depth = static_cast<int>(toolkit::intArgOk(args, "depth").value_or(1));
  depth = std::min(depth, kTreeMaxDepth);
  TreeBuild build{ctx, guard_, depth, BoolArg(args, "follow_symlinks").value_or(false)};
  Result<OrderedJson> root = build.Node(at.dir.get(), at.name, p.path, 0);
  if (!root.ok()) return toolkit::errorResult("tree: " + root.error().ToString());
  (*root)["name"] = tools::BaseName(p.path);
  return toolkit::textResult(EncodeJsonIndent(*root));
}

mcp::CallToolResult FilesystemToolkit::SearchFiles(const Context& ctx, const Json& args) {
  ARG_STRING(raw, args, "path");
  RESOLVE(p, raw);
  ARG_STRING(pattern, args, "pattern");
  std::vector<std::string> excludes =
      args.contains("excludePatterns") ? toolkit::toStringSlice(args["excludePatterns"]) : std::vector<std::string>{};
  int64_t cap = toolkit::intArgOk(args, "max_results").value_or(0);
  // Zero and negative values mean the default of 200; 5000 is cut to 1000.
  if (cap <= 0) cap = kSearchFilesDefaultMax;
  cap = std::min<int64_t>(cap, kSearchFilesMaxLimit);
  LOCATE(at, "search_files", p.path, Follow::kNo);

  std::vector<std::string> found;
  bool truncated = false;
  // Depth-first in name order; links are listed, never entered.
  std::function<bool(int, const std::string&, const std::string&, bool)> visit =
      [&](int dir_fd, const std::string& name, const std::string& path, bool dir) {
        // Returning false ends the whole walk, while true goes on with the next sibling. Excluded
        // entries and unreadable directories return true for that reason.
        if (ctx.Done()) return false;
        std::string base = tools::BaseName(path);
        // The test comes before the match and before the descent, so an excluded directory drops
        // out with everything beneath it. The starting directory's own name is tested like the
        // rest.
        for (const std::string& ex : excludes) {
          if (GlobMatch(ex, base)) return true;
        }
        if (GlobMatch(pattern, base)) {
          // The check comes before the entry is added, so truncation is reported when one more
          // match exists: with a cap of 200, exactly 200 matches carry no notice.
          if (static_cast<int64_t>(found.size()) == cap) {
            truncated = true;
            return false;
          }
          found.push_back(path);
        }
        if (!dir) return true;
        Result<UniqueFd> opened = OpenDirAt(dir_fd, name, path);
        if (!opened.ok()) return true;
        Result<std::vector<Entry>> entries = ListDir(opened->get(), path);
        if (!entries.ok()) return true;
        for (const Entry& e : *entries) {
          if (!visit(opened->get(), e.name, tools::JoinPath(path, e.name), e.type == DT_DIR)) return false;
        }
        return true;
      };
  struct stat st;
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    visit(at.dir.get(), at.name, p.path, S_ISDIR(st.st_mode));
  }
  // Sorting whole paths differs from the walk's order: the walk gives "a", "a/b", "a.txt", but "."
  // sorts before "/", so the list reads "a", "a.txt", "a/b". A truncated list holds the first
  // matches of the walk, sorted afterwards.
  std::sort(found.begin(), found.end());
  std::string text = truncated ? fmt::format("[results truncated at {}]\n", cap) : "";
  for (size_t i = 0; i < found.size(); ++i) text += (i ? "\n" : "") + ListedPath(found[i]);
  return toolkit::textResult(text);
}

mcp::CallToolResult FilesystemToolkit::SearchWithinFiles(const Context& ctx, const Json& args) {
  ARG_STRING(raw, args, "path");
  ABSOLUTE_INSIDE(path, raw);
  ARG_STRING(needle, args, "substring");
  std::optional<int64_t> max_depth = toolkit::intArgOk(args, "depth");
  // Unlike in search_files, zero or a negative number is not replaced by the default: nothing is
  // searched and the answer is "null".
  int64_t cap = std::min<int64_t>(toolkit::intArgOk(args, "max_results").value_or(kSearchWithinDefaultMax),
                                  kSearchWithinMaxLimit);
  // Declared before the matcher, which refers to it and must not outlive it. A null re also marks
  // plain substring mode in search_file.
  std::unique_ptr<RE2> re;
  std::function<bool(std::string_view)> matcher;
  if (BoolArg(args, "regex").value_or(false)) {
    RE2::Options options;
    // Keeps RE2 from logging a bad pattern; the error goes back to the model instead.
    options.set_log_errors(false);
    re = std::make_unique<RE2>(needle, options);
    if (!re->ok())
      return toolkit::errorResult("search_within_files: invalid regex " + Quote(needle) + ": " + re->error());
    matcher = [&re](std::string_view line) { return RE2::PartialMatch(line, *re); };
  }
  LOCATE(at, "search_within_files", path, Follow::kYes);

  OrderedJson matches = OrderedJson::array();
  auto full = [&] { return static_cast<int64_t>(matches.size()) >= cap; };
  auto search_file = [&](int dir_fd, const std::string& name, const std::string& shown) {
    // Files that can't be opened and binary files are skipped in silence, so one bad file doesn't
    // fail the search.
    Result<UniqueFd> fd = OpenAt(dir_fd, name, O_RDONLY | O_NONBLOCK, shown);
    if (!fd.ok() || IsBinaryFile(fd->get())) return;
    // A needle across a line end can never match one line.
    if (!re && needle.find('\n') != std::string::npos) return;
    (void)FindLines(fd->get(), needle, re ? &matcher : nullptr, [&](size_t line_no, std::string_view line) {
      bool cut = false;
      std::string text = CutChars(TrimSpace(line), kMatchTextMaxLen, &cut);
      if (cut) text += "...(truncated)";
      OrderedJson m;
      m["file"] = shown;
      m["line"] = line_no;
      m["text"] = std::move(text);
      matches.push_back(std::move(m));
      // Returning false stops the scan of this file as soon as the cap is reached; walk checks the
      // same condition before its next entry.
      return !full();
    });
  };
  std::function<void(int, const std::string&, int64_t)> walk = [&](int dir_fd, const std::string& shown,
                                                                   int64_t depth) {
    // Files directly in the starting directory have depth 0, so depth=0 searches those alone.
    // Without the argument there is no limit.
    if (max_depth && depth > *max_depth) return;
    Result<std::vector<Entry>> entries = ListDir(dir_fd, shown);
    if (!entries.ok()) return;
    // Links to directories match none of the branches that descend, so the walk can't run in
    // circles.
    for (const Entry& e : *entries) {
      if (full() || ctx.Done()) return;
      std::string shown_path = tools::JoinPath(shown, e.name);
      if (e.type == DT_DIR) {
        Result<UniqueFd> sub = OpenDirAt(dir_fd, e.name, shown_path);
        if (sub.ok()) walk(sub->get(), shown_path, depth + 1);
      } else if (e.type == DT_REG) {
        search_file(dir_fd, e.name, shown_path);
      } else if (e.type == DT_LNK) {
        // A linked file is read only where it stays inside the allowed directories.
        Result<Located> target = guard_.Locate(shown_path, Follow::kYes);
        struct stat st;
        if (target.ok() && ::fstatat(target->dir.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
          // Opened at its real place, since OpenAt refuses links, but reported under the link's
          // path, which is the one the caller can find in the tree.
          search_file(target->dir.get(), target->name, shown_path);
        }
      }
    }
  };
  struct stat st;
  if (cap > 0 && ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      Result<UniqueFd> dir = OpenDirAt(at.dir.get(), at.name, path);
      if (dir.ok()) walk(dir->get(), path, 0);
    } else if (S_ISREG(st.st_mode)) {
      search_file(at.dir.get(), at.name, path);
    }
  }
  // An empty result is the text "null", not an empty array.
  if (matches.empty()) return toolkit::textResult("null");
  return toolkit::textResult(EncodeJsonIndent(matches));
}

mcp::CallToolResult FilesystemToolkit::GetFileInfo(const Json& args) {
  ARG_STRING(raw, args, "path");
  ABSOLUTE_INSIDE(path, raw);
  LOCATE(at, "get_file_info", path, Follow::kYes);
  struct stat st;
  // Locate may already have looked at the file. Its result is used then, which saves a second
  // call.
  if (at.stat) {
    st = *at.stat;
  } else if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return toolkit::errorResult("get_file_info: " + Error::FromErrno(errno, "stat " + path).ToString());
  }
  // The keys are written in alphabetical order, and the calls below set that order.
  JsonWriter info(2);
  info.BeginObject();
  info.Key("is_dir").Bool(S_ISDIR(st.st_mode));
  char stamp[48];
  info.Key("modified").String(FormatRFC3339(st.st_mtime, stamp));
  info.Key("name").String(tools::BaseName(path));
  info.Key("path").String(path);
  info.Key("permissions").String(ModeText(st.st_mode));
  info.Key("size").Int(static_cast<int64_t>(st.st_size));
  info.Key("type").String(S_ISDIR(st.st_mode) ? "directory" : "file");
  info.EndObject();
  return toolkit::textResult(info.Take());
}

mcp::CallToolResult FilesystemToolkit::ReadFile(const Context& ctx, const Json& args) {
  ARG_STRING(raw, args, "path");
  ABSOLUTE_INSIDE(path, raw);
  LOCATE(at, "read_file", path, Follow::kYes);
  int64_t start = toolkit::intArgOk(args, "start_line").value_or(1);
  if (start <= 0) start = 1;
  int64_t end = toolkit::intArgOk(args, "end_line").value_or(0);
  // The range includes both ends, so the default is 200 lines: start_line 201 gives 201 to 400.
  if (end <= 0) end = start + kDefaultMaxLines - 1;
  Result<UniqueFd> fd = OpenRegular(at, path);
  if (!fd.ok()) return toolkit::errorResult("read_file: " + fd.error().ToString());
  std::vector<std::string> lines;
  int64_t total = 0;
  // The scan goes on past the requested range, since the header states the line count of the whole
  // file. Lines outside the range are counted but not stored.
  Status scanned = ScanLines(fd->get(), [&](size_t n, std::string_view line) {
    total = static_cast<int64_t>(n);
    if (total >= start && total <= end) lines.emplace_back(line);
    // Cancellation is looked at once every 4096 lines. Stopping here leaves a partial count, but
    // CallTool then returns the cancellation instead of this result.
    return n % 4096 != 0 || !ctx.Done();
  });
  if (!scanned.ok()) return toolkit::errorResult("read_file: " + scanned.error().ToString());
  std::string header =
      fmt::format("[total_lines: {} | showing: {}-{}]\n", total, std::min(total, start), std::min(total, end));
  return toolkit::textResult(header + Join(lines, "\n"));
}

mcp::CallToolResult FilesystemToolkit::WriteFile(const Json& args) {
  ARG_STRING(raw, args, "path");
  // Checked by hand because ARG_STRING refuses blank text, while an empty or blank file is valid
  // here. It happens before LOCATE, so a call with bad content creates no directories.
  auto content_it = args.find("content");
  if (content_it == args.end()) return toolkit::errorResult("missing required argument: content");
  if (!content_it->is_string()) return toolkit::errorResult("argument \"content\" must be a string");
  std::string content = content_it->get<std::string>();
  ABSOLUTE_INSIDE(path, raw);
  LOCATE(at, "write_file", path, Follow::kYes, Parents::kMake);
  if (BoolArg(args, "append").value_or(false)) {
    // O_APPEND puts the data at the current end of the file even if another process is writing to
    // it.
    Result<UniqueFd> fd = OpenAt(at.dir.get(), at.name, O_WRONLY | O_APPEND | O_CREAT, path, kFileMode);
    if (!fd.ok()) return toolkit::errorResult("write_file: " + fd.error().ToString());
    size_t written = 0;
    // write may take fewer bytes than offered, so the rest is offered again. After a failure the
    // part already appended stays in the file.
    while (written < content.size()) {
      ssize_t n = ::write(fd->get(), content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return toolkit::errorResult("write_file: append: " + Error::FromErrno(errno, path).ToString());
      written += static_cast<size_t>(n);
    }
    return toolkit::textResult(fmt::format("Appended {} bytes to {}", written, path));
  }
  Status written = WriteFileAtomicAt(at.dir.get(), at.name, content);
  if (!written.ok()) return toolkit::errorResult("write_file: " + written.error().ToString());
  return toolkit::textResult(fmt::format("Successfully wrote {} bytes to {}", content.size(), path));
}

mcp::CallToolResult FilesystemToolkit::CopyFile(const Json& args) {
  ARG_STRING(raw_src, args, "source");
  ARG_STRING(raw_dst, args, "destination");
  RESOLVE(src, raw_src);
  RESOLVE(dst, raw_dst);
  // The source is followed, so copying a link copies the file or directory behind it.
  LOCATE(from, "copy_file", src.path, Follow::kYes);
  struct stat st;
  if (::fstatat(from.dir.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return toolkit::errorResult("copy_file: stat source: " + Error::FromErrno(errno, "stat " + src.path).ToString());
  }
  // Compares real paths, so a destination that leads back into the source through a link is found
  // too. Otherwise copying /a to /a/b would list its own output as it goes. The test comes before
  // LOCATE creates any parent of the destination.
  if (S_ISDIR(st.st_mode) && tools::IsWithinDir(src.real, dst.real)) {
    return toolkit::errorResult("copy_file: cannot copy a directory into itself");
  }
  LOCATE(to, "copy_file", dst.path, Follow::kYes, Parents::kMake);
  struct stat dst_st;
  // Equal device and inode numbers mean one file under two names, such as a hard link. Opening the
  // destination would empty the source before it was read.
  if (::fstatat(to.dir.get(), to.name.c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0 && dst_st.st_dev == st.st_dev &&
      dst_st.st_ino == st.st_ino) {
    return toolkit::errorResult("copy_file: source and destination are the same file");
  }
  // The destination names the copy itself: an existing directory there makes the open fail, and
  // the file is not placed inside it.
  if (!S_ISDIR(st.st_mode)) {
    Status copied = CopyRegular(from.dir.get(), from.name, to.dir.get(), to.name, src.path);
    if (!copied.ok()) return toolkit::errorResult("copy_file: " + copied.error().ToString());
    return toolkit::textResult("Copied " + src.path + " -> " + dst.path);
  }
  // Every directory on both sides is opened by descriptor, never through a link.
  std::function<Status(int, int, const std::string&, const std::string&)> copy_dir =
      [&](int from_fd, int to_fd, const std::string& from_path, const std::string& to_path) -> Status {
    // The first error stops the copy and leaves what was already copied. Files with the same name
    // are overwritten, and other files in the destination stay.
    for (const Entry& e : TRY(ListDir(from_fd, from_path))) {
      std::string a = tools::JoinPath(from_path, e.name);
      std::string b = tools::JoinPath(to_path, e.name);
      if (e.type == DT_DIR) {
        UniqueFd sub_from = TRY(OpenDirAt(from_fd, e.name, a));
        UniqueFd sub_to = TRY(MakeDirAt(to_fd, e.name, b));
        TRY(copy_dir(sub_from.get(), sub_to.get(), a, b));
      } else if (e.type == DT_REG) {
        TRY(CopyRegular(from_fd, e.name, to_fd, e.name, a));
      } else if (e.type == DT_LNK) {
        // A linked file is copied only when it stays inside the allowed directories.
        Result<Located> target = guard_.Locate(a, Follow::kYes);
        struct stat lst;
        if (target.ok() && ::fstatat(target->dir.get(), target->name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(lst.st_mode)) {
          TRY(CopyRegular(target->dir.get(), target->name, to_fd, e.name, a));
        }
      }
    }
    return Ok();
  };
  Result<UniqueFd> from_dir = OpenDirAt(from.dir.get(), from.name, src.path);
  if (!from_dir.ok()) return toolkit::errorResult("copy_file: " + from_dir.error().ToString());
  Result<UniqueFd> to_dir = MakeDirAt(to.dir.get(), to.name, dst.path);
  if (!to_dir.ok()) return toolkit::errorResult("copy_file: " + to_dir.error().ToString());
  Status copied = copy_dir(from_dir->get(), to_dir->get(), src.path, dst.path);
  if (!copied.ok()) return toolkit::errorResult("copy_file: " + copied.error().ToString());
  return toolkit::textResult("Copied " + src.path + " -> " + dst.path);
}

mcp::CallToolResult FilesystemToolkit::MoveFile(const Json& args) {
  ARG_STRING(raw_src, args, "source");
  ARG_STRING(raw_dst, args, "destination");
  RESOLVE(src, raw_src);
  RESOLVE(dst, raw_dst);
  // Follow::kNo moves a link itself and leaves its target where it is.
  LOCATE(from, "move_file", src.path, Follow::kNo);
  // A rename takes a whole directory along without listing it, so ListDir's filter would not
  // notice the agent's files inside. They are looked for here first.
  if (sandbox::HoldsHidden(from.dir.get(), from.name.c_str())) {
    return toolkit::errorResult("access denied: path " + Quote(src.path) + " holds the agent's own configuration or data");
  }
  Result<Located> to = guard_.Locate(dst.path, Follow::kNo, Parents::kMake);
  if (!to.ok()) {
    // Done without LOCATE because the message differs: a refusal reads as elsewhere, and other
    // failures are reported as trouble with the destination's parent.
    if (to.error().Is(ErrorCode::kPermissionDenied)) return toolkit::errorResult(LocateError("move_file", to.error()));
    return toolkit::errorResult("create destination parent: " + to.error().ToString());
  }
  // A rename replaces an existing file at the destination, and it fails when the two paths lie on
  // different file systems, as nothing is copied here.
  if (::renameat(from.dir.get(), from.name.c_str(), to->dir.get(), to->name.c_str()) != 0) {
    return toolkit::errorResult("move_file: " +
                                Error::FromErrno(errno, "rename " + src.path + " " + dst.path).ToString());
  }
  return toolkit::textResult("Moved " + src.path + " -> " + dst.path);
}

mcp::CallToolResult FilesystemToolkit::DeleteFile(const Json& args) {
  ARG_STRING(raw, args, "path");
  RESOLVE(p, raw);
  // Follow::kNo again: deleting a link removes the link and leaves its target alone.
  LOCATE(at, "delete_file", p.path, Follow::kNo);
  // The guard names an allowed directory itself "."; there is no parent descriptor to remove it
  // from.
  if (at.name == ".") return toolkit::errorResult("delete_file: " + p.path + " is an allowed directory itself");
  // Without recursive, a plain unlink is tried first. Linux answers EISDIR for a directory, and
  // the second try then removes it if it is empty; a directory with contents gives an error.
  if (BoolArg(args, "recursive").value_or(false)) {
    Status removed = RemoveTree(at.dir.get(), at.name, p.path);
    // Something already gone counts as deleted in recursive mode; without recursive, a missing
    // entry is an error.
    if (!removed.ok() && !removed.error().Is(ErrorCode::kNotFound)) {
      return toolkit::errorResult("delete_file: " + removed.error().ToString());
    }
  } else if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0 &&
             (errno != EISDIR || ::unlinkat(at.dir.get(), at.name.c_str(), AT_REMOVEDIR) != 0)) {
    return toolkit::errorResult("delete_file: " + Error::FromErrno(errno, "remove " + p.path).ToString());
  }
  return toolkit::textResult("Deleted: " + p.path);
}

mcp::CallToolResult FilesystemToolkit::ReplaceInFile(const Json& args) {
  ARG_STRING(raw, args, "path");
  ARG_STRING(find, args, "find");
  // Read without ARG_STRING because an empty replacement is valid: it deletes the matches.
  std::string replace = toolkit::getString(args, "replace");
  ABSOLUTE_INSIDE(path, raw);
  LOCATE(at, "replace_in_file", path, Follow::kYes);
  Result<UniqueFd> fd = OpenRegular(at, path);
  if (!fd.ok()) return toolkit::errorResult("replace_in_file: " + fd.error().ToString());
  Result<std::string> text = ReadAll(fd->get(), path);
  if (!text.ok()) return toolkit::errorResult("replace_in_file: read: " + text.error().ToString());
  bool all = BoolArg(args, "all_occurrences").value_or(true);
  std::string out;
  size_t replaced = 0;
  if (BoolArg(args, "regex").value_or(false)) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(find, options);
    if (!re.ok()) return toolkit::errorResult("replace_in_file: invalid regex " + Quote(find) + ": " + re.error());
    const std::map<std::string, int>& names = re.NamedCapturingGroups();
    // One more than the pattern's own groups, as index 0 holds the whole match; $0 in the
    // replacement refers to it.
    int ngroups = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
    std::string_view input = *text;
    size_t pos = 0;
    size_t last_end = std::string::npos;
    while (pos <= input.size()) {
      // The whole input is passed with a start position instead of a shortened view, so "^" and
      // "\b" still see the text before pos.
      if (!re.Match(input, pos, input.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
      size_t start = static_cast<size_t>(groups[0].data() - input.data());
      size_t end = start + groups[0].size();
      // With "x*" replaced by "-", "axb" becomes "-a-b-". The empty match at 0 counts, "x" is
      // replaced at 1, the empty match at 2 touches the end of that one and is skipped, and the
      // one at the end counts again.
      if (start == end && start == last_end) {  // an empty match right after the previous one
        if (start >= input.size()) break;
        out += input[start];
        pos = start + 1;
        continue;
      }
      out.append(input.substr(pos, start - pos));
      std::vector<std::string_view> views;
      // A group that took no part in the match has a null pointer and expands to nothing.
      for (const auto& g : groups)
        views.emplace_back(g.data() == nullptr ? std::string_view() : std::string_view(g.data(), g.size()));
      out += ExpandTemplate(replace, views, names);
      ++replaced;
      last_end = end;
      if (start == end) {
        // After an empty match the next character is copied and passed over, as searching again
        // from the same place would find the same match.
        if (start < input.size()) out += input[start];
        pos = start + 1;
      } else {
        pos = end;
      }
      if (!all) break;
    }
    // After an empty match at the very end pos is one past the size, where substr would throw.
    if (pos < input.size()) out.append(input.substr(pos));
  } else {
    // The needle is not empty, since ARG_STRING refused that; an empty one would match here
    // without end. The search resumes behind a match, so "aaa" with "aa" replaced by "b" gives
    // "ba". In this mode "$" in the replacement has no special meaning.
    size_t pos = 0;
    for (;;) {
      size_t at = text->find(find, pos);
      if (at == std::string::npos) break;
      out.append(*text, pos, at - pos);
      out += replace;
      ++replaced;
      pos = at + find.size();
      if (!all) break;
    }
    out.append(*text, pos, std::string::npos);
  }
  // Nothing found: the file stays as it was and the model learns why.
  if (replaced == 0) return toolkit::errorResult("replace_in_file: no match for " + Quote(find) + " in " + path);
  Status written = WriteFileAtomicAt(at.dir.get(), at.name, out);
  if (!written.ok()) return toolkit::errorResult("replace_in_file: write: " + written.error().ToString());
  return toolkit::textResult("Modified " + path);
}

mcp::CallToolResult FilesystemToolkit::EditLines(const Json& args) {
  ARG_STRING(raw, args, "path");
  ABSOLUTE_INSIDE(path, raw);
  auto edits_it = args.find("edits");
  if (edits_it == args.end()) return toolkit::errorResult("missing required argument: edits");
  if (!edits_it->is_array()) return toolkit::errorResult("edits must be an array");
  struct Op {
    std::string op;
    int64_t start, end;
    std::string content;
  };
  std::vector<Op> ops;
  // All edits are checked before the file is opened, so one bad edit leaves the file unchanged.
  for (const Json& e : *edits_it) {
    if (!e.is_object()) return toolkit::errorResult("each edit must be an object");
    std::string op = toolkit::getString(e, "op");
    if (op != "insert" && op != "delete" && op != "replace") {
      return toolkit::errorResult("invalid op " + Quote(op) + ": must be insert, delete, or replace");
    }
    std::optional<int64_t> start = toolkit::intArgOk(e, "start_line");
    if (!start || *start < 1) return toolkit::errorResult("start_line must be >= 1");
    // An end_line before start_line is raised to it. An insert takes up its start line for the
    // overlap test, whatever end_line says.
    int64_t end = op == "insert" ? *start : std::max(toolkit::intArgOk(e, "end_line").value_or(*start), *start);
    ops.push_back(Op{op, *start, end, toolkit::getString(e, "content")});
  }
  // Overlapping edits have no one order to apply them in: refused, not guessed.
  for (size_t i = 0; i < ops.size(); ++i) {
    for (size_t j = i + 1; j < ops.size(); ++j) {
      // Two ranges overlap when each starts no later than the other ends: replacing 3-5 collides
      // with an insert at 5 but not with one at 6. Two inserts at the same line collide as well.
      if (ops[i].start <= ops[j].end && ops[j].start <= ops[i].end) {
        return toolkit::errorResult(
            fmt::format("edits {} and {} overlap (lines {}-{} and {}-{}); combine them into one edit", i + 1, j + 1,
                        ops[i].start, ops[i].end, ops[j].start, ops[j].end));
      }
    }
  }
  LOCATE(at, "edit_lines", path, Follow::kYes);
  Result<UniqueFd> fd = OpenRegular(at, path);
  if (!fd.ok()) return toolkit::errorResult("edit_lines: " + fd.error().ToString());
  Result<std::string> text = ReadAll(fd->get(), path);
  if (!text.ok()) return toolkit::errorResult("edit_lines: read: " + text.error().ToString());
  std::vector<std::string> lines = Split(*text, "\n");
  // "a\nb\n" splits into "a", "b" and an empty piece, which is no line of its own. The final line
  // feed is put back when writing.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Working from the bottom up keeps the line numbers of the remaining edits valid, since a change
  // moves only the lines after it.
  std::stable_sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) { return a.start > b.start; });
  for (const Op& op : ops) {
    // Empty content gives no lines, so a replace with it just deletes and an insert does nothing.
    // Content "x\n" gives two lines, "x" and a blank one.
    std::vector<std::string> fresh = op.content.empty() ? std::vector<std::string>{} : Split(op.content, "\n");
    int64_t count = static_cast<int64_t>(lines.size());
    auto start = static_cast<size_t>(std::min(count, op.start - 1));
    auto end = static_cast<size_t>(std::min(count, op.end));
    if (op.op == "insert") {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start), fresh.begin(), fresh.end());
      continue;
    }
    if (end > start)
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.begin() + static_cast<std::ptrdiff_t>(end));
    if (op.op == "replace")
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start), fresh.begin(), fresh.end());
  }
  // The result ends in a line feed even if the original did not.
  Status written = WriteFileAtomicAt(at.dir.get(), at.name, Join(lines, "\n") + "\n");
  if (!written.ok()) return toolkit::errorResult("edit_lines: write: " + written.error().ToString());
  return toolkit::textResult(fmt::format("Edited {} ({} operations)", path, ops.size()));
}

#undef ARG_STRING
#undef RESOLVE
#undef LOCATE

}  // namespace tarnwick::toolkits
