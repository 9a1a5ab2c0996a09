/*
 * Locates the configuration file and the data directory, reads .env files into the process
 * environment, and keeps the access token on disk. Lookups depend on the current directory: a data
 * directory there is preferred to the one in the home directory, so changing directory between
 * calls can change the answers. ResolveConfigPath goes through FindConfigFile and creates a file
 * only when the search finds none. AccessToken builds on BaseDataDir, but holds its first good
 * result for the life of the process.
 */
#include "config/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdlib>
#include <mutex>

#include "base/child_env.h"
#include "base/file.h"
#include "base/random.h"
#include "base/sandbox.h"
#include "base/strings.h"
#include "tools/path.h"

namespace tarnwick::config {

namespace {

// A value of a dotenv line: quoted ('...' literal, "..." with escapes) or bare
// up to an inline " #" comment.
std::string DotEnvValue(std::string_view v) {
  v = TrimSpace(v);
  // Text after the closing quote is dropped: 'a b' # x gives a b. Without a closing quote the
  // value is read as bare and keeps its quote.
  if (v.size() >= 2 && v.front() == '\'' && v.find('\'', 1) != std::string_view::npos) {
    return std::string(v.substr(1, v.find('\'', 1) - 1));
  }
  if (v.size() >= 2 && v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return out;
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        // Any other escaped character stands for itself, so \" adds a quote without ending the
        // value.
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        continue;
      }
      out += c;
    }
    return std::string(v);  // unterminated: taken literally
  }
  // The space is required: a#b stays whole, while a #b gives a.
  size_t comment = v.find(" #");
  if (comment != std::string_view::npos) v = v.substr(0, comment);
  return std::string(TrimSpace(v));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseDotEnv(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> vars;
  // Lines are cut before quotes are looked at, so a quoted value cannot span lines; a line break
  // inside one is written \n.
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = TrimSpace(line.substr(7));
    // Only the first = separates, so A=b=c gives A the value b=c.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(TrimSpace(line.substr(0, eq)));
    // A name setenv would refuse or misread is no variable.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) continue;
    vars.emplace_back(std::move(name), DotEnvValue(line.substr(eq + 1)));
  }
  return vars;
}

void ApplyDotEnv(const std::string& text) {
  for (const auto& [name, value] : ParseDotEnv(text)) {
    // The first value set wins: the environment the process started with beats every file, and an
    // earlier file or line beats a later one. setenv can race with getenv on other threads, so
    // call this before they start.
    if (std::getenv(name.c_str()) != nullptr) continue;
    ::setenv(name.c_str(), value.c_str(), 0);
    RegisterSecretEnvName(name);  // .env files hold our secrets: no child inherits them
  }
}

void LoadDotEnvFiles() {
  std::vector<std::string> candidates;
  if (Result<std::string> home = tools::HomeDir(); home.ok()) {
    candidates.push_back(tools::JoinPath(*home, std::string(kDataDirName) + "/.env"));
  }
  if (IsDirectory(kDataDirName)) candidates.push_back(std::string(kDataDirName) + "/.env");
  candidates.push_back(".env");
  for (const std::string& path : candidates) {
    Result<std::string> text = ReadFile(path);
    if (!text.ok()) continue;
    ApplyDotEnv(*text);
    // It holds secrets: no box may read it.
    if (Result<std::string> abs = tools::ExpandPath(path); abs.ok()) sandbox::HideFromBoxes(*abs);
  }
}

Result<std::optional<std::string>> FindConfigFile(const std::string& explicit_path) {
  // An explicit path is returned without checking that it exists, so ResolveConfigPath never
  // creates a default in its place.
  if (!explicit_path.empty()) return std::optional<std::string>(TRY(tools::ExpandPath(explicit_path)));
  Result<std::string> cwd = tools::CurrentDir();
  if (!cwd.ok()) return std::move(cwd).error().Wrap("failed to get current directory");
  std::vector<std::string> candidates = {
      tools::JoinPath(*cwd, kConfigFileName),
      tools::JoinPath(*cwd, fmt::format("{}/{}", kDataDirName, kConfigFileName)),
  };
  if (Result<std::string> home = tools::HomeDir(); home.ok()) {
    candidates.push_back(tools::JoinPath(*home, fmt::format("{}/{}", kDataDirName, kConfigFileName)));
  }
  for (const std::string& c : candidates) {
    if (FileExists(c) && !IsDirectory(c)) return std::optional<std::string>(c);
  }
  // Finding nothing is a success holding no value, which tells ResolveConfigPath to create the
  // file; an error would stop it.
  return std::optional<std::string>();
}

Result<std::string> CreateDefaultConfigFile() {
  Result<std::string> cwd = tools::CurrentDir();
  if (!cwd.ok()) return std::move(cwd).error().Wrap("failed to get current directory");
  std::string path = tools::JoinPath(*cwd, kConfigFileName);
  Result<std::string> example = ReadFile(tools::JoinPath(*cwd, kExampleFileName));
  // Any failure to read the example, not just its absence, leads to an empty configuration file.
  if (example.ok()) {
    TRY(WriteFileAtomic(path, *example, kPrivateFileMode).Wrapf("failed to create config file {} from example", path));
  } else {
    TRY(WriteFileAtomic(path, "", kPrivateFileMode).Wrapf("failed to create config file {}", path));
  }
  return path;
}

Result<std::string> ResolveConfigPath(const std::string& explicit_path) {
  std::optional<std::string> found = TRY(FindConfigFile(explicit_path));
  if (found) return *found;
  return CreateDefaultConfigFile();
}

Result<std::string> BaseDataDir() {
  if (IsDirectory(kDataDirName)) {
    Result<std::string> abs = tools::ExpandPath(kDataDirName);
    if (abs.ok()) return abs;
  }
  Result<std::string> home = tools::HomeDir();
  if (!home.ok()) return std::move(home).error().Wrap("failed to get home directory");
  return tools::JoinPath(*home, kDataDirName);
}

Result<std::string> DefaultDataDir(const std::string& config_dir, const std::string& subdir) {
  if (!config_dir.empty()) {
    std::string candidate = tools::JoinPath(config_dir, subdir);
    // The directory beside the configuration counts only if it already exists; the fallback path
    // is returned unchecked, and nothing is created here.
    if (IsDirectory(candidate)) return candidate;
  }
  std::string base = TRY(BaseDataDir());
  return tools::JoinPath(base, subdir);
}

Result<std::string> AccessTokenPath() { return tools::JoinPath(TRY(BaseDataDir()), "access-token"); }

Result<std::string> AccessToken() {
  static std::mutex mu;
  static std::string cached;
  // Held through the file work too, so threads asking at once share one token. Failures are not
  // cached, and the next call tries again.
  std::lock_guard lock(mu);
  if (!cached.empty()) return cached;
  std::string dir = TRY(BaseDataDir());
  TRY(MakeDirs(dir, kPrivateDirMode));
  std::string path = TRY(AccessTokenPath());
  auto valid = [](std::string_view t) {
    return t.size() >= 32 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  Result<std::string> kept = ReadFile(path);
  if (!kept.ok() || !valid(TrimSpace(*kept))) {
    // Written aside and linked into place: of two agents starting at once,
    // both end up with the token of whichever linked first.
    std::string tmp = path + ".tmp-" + RandomHex(6);
    TRY(WriteFileAtomic(tmp, RandomHex(16) + "\n", kPrivateFileMode));
    // link never overwrites, so the bad file must go first, or EEXIST would lead to reading it
    // back.
    if (kept.ok()) ::unlink(path.c_str());  // not a token of ours: replaced
    int linked = ::link(tmp.c_str(), path.c_str());
    // Saved at once, because the unlink below may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && err != EEXIST) return Error::FromErrno(err, "create " + path);
    // Read back instead of using the token just generated, since another process's file may be the
    // one in place.
    kept = TRY(ReadFile(path));
  }
  std::string token(TrimSpace(*kept));
  if (!valid(token)) return Error("the access token in " + path + " is not valid; delete the file to make a new one");
  ::chmod(path.c_str(), kPrivateFileMode);  // a copy made with wider rights
  cached = token;
  return cached;
}

}  // namespace tarnwick::config
