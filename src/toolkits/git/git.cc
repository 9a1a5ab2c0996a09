/*
 * Turns named tool calls into runs of the git program and hands their output back as text. New
 * reads the flags, collects the repositories, builds two sandboxes (with and without network and
 * keys) and the tool list. A call then goes through CallTool and Run to one method, which checks
 * the repository and the arguments before Git picks the sandbox and RunGit starts the process. The
 * mutex mu_ guards the repository list, which Init can extend, and the one cached diff that
 * DiffChunks keeps so that the chunks of a large diff can be fetched one by one. It is held for
 * short copies and updates, not while git runs.
 */
#include "toolkits/git/git.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/child_env.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "toolkit/args.h"
#include "toolkits/common/path_guard.h"
#include "toolkits/git/git_policy.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

namespace {

// The longest time a cached diff is served, even when its key still matches. Age is measured on
// the steady clock, so setting the system time does not stretch or shorten it.
constexpr auto kDiffCacheLife = std::chrono::minutes(5);

// Warnings are for a path or directory that is skipped while startup goes on. They go to standard
// error, so standard output gets nothing from here.
void Warn(const std::string& text) { std::fputs(("git client: warning: " + text + "\n").c_str(), stderr); }

// What every git run sees: the plain settings of our environment, the
// author's identity and the SSH agent (remotes over ssh), and nothing that could wait for a person: no
// editor, no password prompt, no pager.
std::vector<std::string> GitEnvironment(const ToolkitSandbox& box, bool remote) {
  std::vector<std::pair<std::string, std::string>> overrides = box.Environment();
  // GIT_CONFIG_COUNT must equal the number of KEY/VALUE pairs: git reads the pairs numbered 0 to
  // count - 1, so a third pair would need a count of 3 or it would be ignored.
  if (remote) {
    // With the keys and the network, no command the repository names runs
    // (settings from the environment win over the repository's).
    overrides.insert(overrides.end(), {{"GIT_CONFIG_COUNT", "2"},
                                       {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
                                       {"GIT_CONFIG_VALUE_0", "false"},
                                       {"GIT_CONFIG_KEY_1", "core.hooksPath"},
                                       {"GIT_CONFIG_VALUE_1", "/dev/null"}});
  }
  // The command "true" as editor exits at once with success and leaves the text as it is, so git
  // goes on with the message it prepared. With the terminal prompt off, a missing password makes
  // git fail instead of hanging until the timeout.
  overrides.insert(overrides.end(), {{"GIT_EDITOR", "true"},
                                     {"GIT_SEQUENCE_EDITOR", "true"},
                                     {"GIT_MERGE_AUTOEDIT", "no"},
                                     {"GIT_TERMINAL_PROMPT", "0"},
                                     {"GIT_ASKPASS", ""},
                                     {"SSH_ASKPASS", ""},
                                     {"GIT_PAGER", "cat"},
                                     // ssh never asks either, even with a terminal at hand.
                                     {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"}});
  return ChildEnviron(
      EnvPolicy::kAllowList,
      {"SSH_AUTH_SOCK", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}, overrides);
}

// Runs git in dir. With a cap, the output (standard output, then standard
// error) is cut to cap bytes with a note; without one, it keeps up to
// kMaxDiffBytes. A failure carries git's output; a cancelled call is the
// context's error.
Result<std::string> RunGit(const Context& ctx, const std::string& dir, size_t cap, const std::vector<std::string>& args,
                           const ToolkitSandbox& box, bool remote = false) {
  // Each argument is its own word of argv, so a commit message or a path with spaces or quotes
  // stays one argument.
  SpawnOptions spawn;
  spawn.argv = {"git"};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.dir = dir;
  spawn.env = GitEnvironment(box, remote);
  spawn.sandbox = box.ruleset;
  RunOptions run;
  run.timeout = GitToolkit::kCommandTimeout;
  // A cap of 0 means no cap of the caller's, and the diff limit applies. The limit holds for
  // standard output and standard error separately, which is why the joined text is measured again
  // below.
  run.max_capture = cap > 0 ? cap : GitToolkit::kMaxDiffBytes;
  Result<RunResult> r = RunProcess(ctx, std::move(spawn), run);
  std::string joined = Join(args, " ");
  // This branch is for a process that could not be run to its end; a non-zero exit of git is
  // handled further down. A cancelled context comes first, so the caller sees the cancellation and
  // not its side effect on the process.
  if (!r.ok()) {
    if (ctx.Done()) return ctx.Err().error();
    return Error("git " + joined + ": " + r.error().ToString() + "\nOutput: ");
  }
  std::string out = std::move(r->out);
  if (!r->err.empty()) {
    if (!out.empty()) out += "\n";
    out += r->err;
  }
  // The totals count what git wrote, not what was kept, so they show a loss that the size of the
  // kept text alone would not.
  bool cut = r->out_total > run.max_capture || r->err_total > run.max_capture;
  // With a cap of 100, 80 bytes of output and 50 of errors, neither stream was cut, but joined
  // with the newline they make 131 bytes and are cut to 100. The note comes on top of the cap, so
  // a cut result is longer than cap; DiffChunks relies on that to notice a cut status.
  if (cap > 0 && (out.size() > cap || cut)) {
    // The minimum keeps resize from padding a shorter text with zero bytes.
    out.resize(std::min(out.size(), cap));
    out += "\n...[output truncated at " + std::to_string(cap) + " bytes]";
  } else if (cut) {
    out += "\n...[output truncated at " + std::to_string(run.max_capture) + " bytes]";
  }
  std::string cause;
  // The timeout is tested before the signal, so a run that was ended for taking too long is
  // reported as such even if its status also shows a signal.
  if (r->timed_out) {
    cause = "timed out after " + FormatDuration(GitToolkit::kCommandTimeout);
  } else if (r->status.signal != 0) {
    cause = std::string("signal: ") + ::strsignal(r->status.signal);
  } else if (r->status.code != 0) {
    cause = "exit status " + std::to_string(r->status.code);
  }
  // Git often explains a failure on standard error, so the collected output goes into the message,
  // followed by what the sandbox can add about it.
  if (!cause.empty()) return Error("git " + joined + ": " + cause + "\nOutput: " + out + box.Explain(out));
  return out;
}

// Returns the error text for a value that git would read as an option, or nothing when the value
// may be used. "--output=x" given as a revision is refused, "my-branch" passes because only the
// first character counts, and an empty value passes too, so callers test for that themselves.
std::optional<std::string> RejectFlag(const std::string& label, const std::string& value) {
  if (value.starts_with("-")) return "invalid " + label + " " + Quote(value) + ": must not start with '-'";
  return std::nullopt;
}

// Comma-separated paths, trimmed, empties dropped; an error for one that
// looks like a flag.
Result<std::vector<std::string>> PathList(const std::string& label, const std::string& text) {
  // " a.txt, ,b/c " gives "a.txt" and "b/c". An empty list is a valid result and means no path
  // filter. Since the comma separates, a path that contains one cannot be named here.
  std::vector<std::string> out;
  for (const std::string& item : Split(text, ",")) {
    std::string p(TrimSpace(item));
    if (p.empty()) continue;
    // Tested after trimming, so a leading space does not hide the dash from the check.
    if (auto bad = RejectFlag(label, p)) return Error(*bad);
    out.push_back(std::move(p));
  }
  return out;
}

// True for a real .git directory only. lstat does not follow links, so a linked .git does not
// count, and neither does the .git file that linked worktrees and submodules have.
bool HasGitDir(const std::string& dir) {
  struct stat st;
  return ::lstat((dir + "/.git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One property of a tool's JSON input schema; the caller may add more keys, as the diff mode does
// with its enum.
Json Prop(const char* type, const std::string& description) {
  return Json{{"type", type}, {"description", description}};
}

// The "required" key is left out when nothing is required, rather than written as an empty list.
Json Schema(Json properties, const std::vector<std::string>& required) {
  Json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

// Identifies a file's content version well enough to tell that it changed.
struct FileStamp {
  bool exists = false;
  // The inode tells apart a file that was replaced by another of the same size and time, which is
  // how git updates its index: it writes a new file and renames it over the old one.
  int64_t size = 0, mtime_ns = 0, inode = 0;
};

FileStamp Stamp(const std::string& path) {
  struct stat st;
  // A missing file gives a stamp of zeros, so deleting or creating a file changes the cache key
  // like an edit does.
  if (::lstat(path.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005. Two edits
  // within the same second can thus still differ.
  return {true, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ino)};
}

}  // namespace

// A diff kept between chunk requests, valid while HEAD, the index, the
// compared revision and (for diffs of the working tree) every changed file
// git reports are as they were.
struct GitToolkit::CachedDiff {
  std::string dir;
  // The full git arguments, including mode flags and path filters. The chunk number is not among
  // them, so requests for different chunks of one diff share the entry.
  std::vector<std::string> args;
  // The key text that DiffChunks builds from revisions and file stamps, compared as a whole and
  // not parsed again.
  std::string state;
  // Taken before git produced the diff, so the time git needed counts towards the age.
  std::chrono::steady_clock::time_point made;
  std::vector<std::string> chunks;
};

// Lists the repositories below root, which is not tested itself. Level 1 looks at the direct
// subdirectories and level 2 at theirs as well; a negative level finds nothing.
Result<std::vector<std::string>> GitToolkit::Discover(const std::string& root, int64_t level) {
  Result<std::string> expanded = tools::ExpandPath(root);
  if (!expanded.ok()) return std::move(expanded).error().Wrap("invalid path " + root);
  std::vector<std::string> found;
  if (level < 0) return found;
  // Each directory's entries in name order; the root must be readable.
  auto walk = [&](auto& self, const std::string& dir, int64_t depth) -> Status {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      Error e = Error::FromErrno(errno, "failed to read directory " + dir);
      // Only the root's failure ends the search. A deeper directory that cannot be read costs a
      // warning, and its siblings are still visited.
      if (depth == 0) return e;
      Warn("skipping " + e.ToString());
      return Ok();
    }
    // Names are collected first and the directory is closed before the descent, so a deep tree
    // does not hold one open handle per level, and the order of the result does not depend on the
    // file system.
    std::vector<std::string> subdirs;  // links are not followed
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      bool is_dir = entry->d_type == DT_DIR;
      // Some file systems do not report an entry's type, so it has to be asked for. The no-follow
      // flag keeps links out here as well, which also rules out loops.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) subdirs.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string& name : subdirs) {
      std::string child = tools::JoinPath(dir, name);
      // A repository is not searched further, so one nested in another is not listed by itself.
      if (HasGitDir(child)) {
        found.push_back(child);
      } else if (depth + 1 < level) {
        TRY(self(self, child, depth + 1));
      }
    }
    return Ok();
  };
  // The lambda gets itself as an argument because it cannot name itself in its own body.
  TRY(walk(walk, *expanded, 0));
  return found;
}

// Builds the toolkit in a fixed order: flags, repositories, sandboxes that cover those
// repositories, then the tool list whose texts quote both. Unusable paths only cause warnings as
// long as one repository is left; bad flags or a sandbox that cannot be made are errors.
Result<std::unique_ptr<GitToolkit>> GitToolkit::New(const std::vector<std::string>& args) {
  FlagSet flags("git");
  bool write_access = false;
  int64_t discover_level = 0;
  flags.Bool("write-access", &write_access, false, "enable write access (git push)");
  flags.Int("discover-level", &discover_level, 0, "repository discovery depth");
  SandboxFlags box;
  box.Register(flags, true);
  if (Status parsed = flags.Parse(args); !parsed.ok()) {
    return std::move(parsed).error().Wrap("git client: failed to parse args");
  }
  if (flags.args().empty()) return Error("git client: at least one repository path must be provided");

  std::unique_ptr<GitToolkit> c(new GitToolkit());
  c->write_access_ = write_access;
  // The path as expanded is kept for messages, and the one with links resolved for deciding what
  // lies inside a repository.
  auto add = [&](const std::string& path) { c->repos_.push_back(Repo{path, ResolveLinks(path)}); };
  for (const std::string& raw : flags.args()) {
    // At level 0 each argument must be a repository itself. At other levels it is only the place
    // where the search starts, so a repository given directly is not found by its own path.
    if (discover_level == 0) {
      Result<std::string> path = tools::ExpandPath(raw);
      if (!path.ok()) {
        Warn("cannot resolve path " + Quote(raw) + ": " + path.error().ToString());
      } else if (HasGitDir(*path)) {
        add(*path);
      } else {
        Warn("not a git repository: " + *path);
      }
      continue;
    }
    Result<std::vector<std::string>> found = Discover(raw, discover_level);
    if (!found.ok()) {
      Warn("discovery failed for " + Quote(raw) + ": " + found.error().ToString());
      continue;
    }
    for (const std::string& path : *found) add(path);
  }
  if (c->repos_.empty()) return Error("git client: no git repositories found under the specified paths");
  // The sandboxes are built once, from the repositories known now. One that Init adds later lies
  // inside one of these directories, so it needs no new sandbox.
  std::vector<std::string> writable;
  for (const Repo& r : c->repos_) writable.push_back(r.real);
  // A repository can name commands for git to run (fsmonitor, hooks,
  // filters, an external diff): local verbs run in a box as tight as the
  // command toolkit's, without the keys and the network that only the
  // verbs that talk to a remote get (and those with hooks and fsmonitor off).
  std::vector<std::string> local_readable, remote_readable;
  // Without a home directory both lists stay empty, and git gets no readable paths from here.
  if (Result<std::string> home = tools::ExpandPath("~"); home.ok()) {
    for (const char* p : {".gitconfig", ".config/git"}) local_readable.push_back(tools::JoinPath(*home, p));
    // Copied before the credential paths are added below, so those end up in the remote list only.
    remote_readable = local_readable;
    for (const char* p : {".git-credentials", ".ssh"}) remote_readable.push_back(tools::JoinPath(*home, p));
  }
  SandboxFlags local_flags = box;
  // Set on a copy, so a network option given by the user takes effect in the remote sandbox alone.
  local_flags.network = false;
  Result<ToolkitSandbox> sandboxed = MakeToolkitSandbox("git", local_flags, writable, local_readable, false);
  if (!sandboxed.ok()) return std::move(sandboxed).error().Wrap("git client");
  c->sandbox_ = std::move(sandboxed).value();
  Result<ToolkitSandbox> remote = MakeToolkitSandbox("git", box, writable, remote_readable, false);
  if (!remote.ok()) return std::move(remote).error().Wrap("git client");
  c->remote_sandbox_ = std::move(remote).value();

  const std::string& first = c->repos_[0].path;
  // These texts are built once, so the count is the one at startup. The current list comes from
  // git_list_repositories.
  std::string repo_desc = c->repos_.size() == 1 ? "Path to Git repository (default: " + first + ")"
                                                : "Path to Git repository (default: " + first + ", " +
                                                      std::to_string(c->repos_.size()) + " repositories available)";
  Json repo_path = Prop("string", repo_desc);
  // For tools whose schema requires the path, so no default is mentioned.
  Json plain_repo = Prop("string", "Path to Git repository");
  // Asked with the same access setting that Other uses, so the names offered match the mode the
  // toolkit runs in.
  std::string allowed = Join(git::AllowedSubcommands(write_access), ", ");

  auto& t = c->tools_;
  t.push_back({"git_list_repositories", "Lists all available Git repositories", Json{{"type", "object"}}});
  t.push_back({"git_status", "Shows the working tree status", Schema(Json{{"repo_path", repo_path}}, {})});
  t.push_back({"git_log",
               "Shows the commit logs, optionally filtered by author, date range (since/until), and/or file path. "
               "max_count is capped at 500.",
               Schema(Json{{"repo_path", repo_path},
                           {"max_count", Prop("number", "Maximum number of commits to show (default: 10, max: 500)")},
                           {"author", Prop("string", "Optional author name/email pattern to filter commits")},
                           {"since", Prop("string", "Optional since date filter (e.g. '2 weeks ago', '2024-01-01')")},
                           {"until", Prop("string", "Optional until date filter")},
                           {"path", Prop("string", "Optional comma-separated file/dir paths to filter commits by")}},
                      {})});
  t.push_back({"git_show",
               "Shows the contents of a commit. Recommended to set stat=true first to get a compact diffstat "
               "summary; only omit stat when you need the full patch. Use file to limit the show to specific files.",
               Schema(Json{{"repo_path", plain_repo},
                           {"revision", Prop("string", "The revision (commit hash, branch name, tag) to show")},
                           {"file", Prop("string", "Optional comma-separated file/dir paths to limit the show scope")},
                           {"stat", Prop("boolean",
                                         "Recommended: when true, show only the diffstat summary (git show "
                                         "--stat) instead of the full patch")}},
                      {"repo_path", "revision"})});
  Json mode = Prop("string", "Diff mode: 'unstaged' (default), 'staged', 'compare', or 'stat'");
  mode["enum"] = {"unstaged", "staged", "compare", "stat"};
  t.push_back(
      {"git_diff",
       "Shows differences in the repository. Recommended to set stat=true first to get a compact diffstat summary; "
       "only omit stat when you need the full patch. mode: 'unstaged' (default), 'staged', 'compare' (against "
       "target), or 'stat' (summary only). Use file to limit scope. Large diffs are split into chunks at hunk "
       "boundaries; pass chunk=N to fetch a specific chunk (chunk 0 is the first).",
       Schema(Json{{"repo_path", plain_repo},
                   {"mode", mode},
                   {"target", Prop("string", "Target branch or commit to compare with (required when mode=compare)")},
                   {"file", Prop("string", "Optional comma-separated file/dir paths to limit the diff scope")},
                   {"stat", Prop("boolean",
                                 "Recommended: when true, show only the diffstat summary (--stat) instead "
                                 "of the full patch")},
                   {"chunk", Prop("number",
                                  "Fetch a specific chunk of a large diff (0-based). Omit to get chunk 0 "
                                  "plus a summary of how many chunks exist.")}},
              {"repo_path"})});
  // Leaving these tools out of the list does not stop a call by name, since Run dispatches them in
  // either mode. Add, Commit and Push therefore test write_access_ themselves.
  if (write_access) {
    t.push_back({"git_add", "Adds file contents to the staging area",
                 Schema(Json{{"repo_path", plain_repo},
                             {"files", Prop("string", "Comma-separated list of file paths to stage (. for all)")}},
                        {"repo_path", "files"})});
    t.push_back(
        {"git_commit",
         "Records changes to the repository. Set amend=true to modify the last commit (git commit --amend). "
         "Commit message max 5000 chars.",
         Schema(Json{{"repo_path", plain_repo},
                     {"message", Prop("string", "Commit message (max 5000 characters)")},
                     {"amend", Prop("boolean", "When true, amend the last commit instead of creating a new one")}},
                {"repo_path", "message"})});
    t.push_back({"git_push", "Pushes local commits to a remote repository",
                 Schema(Json{{"repo_path", plain_repo},
                             {"remote", Prop("string", "Remote name (default: origin)")},
                             {"branch", Prop("string", "Branch name to push (default: current branch)")}},
                        {"repo_path"})});
  }
  Json other_args = Prop("array",
                         "Arguments for the subcommand (array of strings). Flags starting with '-' are "
                         "validated against a per-subcommand allow-list.");
  other_args["items"] = Json{{"type", "string"}};
  t.push_back(
      {"git_other",
       std::string(write_access ? "Escape hatch for git subcommands not covered by dedicated tools. "
                                : "Escape hatch for read-only git subcommands not covered by dedicated tools. ") +
           "Allowed subcommands: " + allowed +
           ". Per-subcommand flags are validated against an allow-list. Avoid unless no dedicated tool fits." +
           c->sandbox_.Brief(),
       Schema(Json{{"repo_path", repo_path},
                   {"subcommand", Prop("string", "The git subcommand to run. Allowed: " + allowed + ".")},
                   {"args", other_args}},
              {"repo_path", "subcommand"})});
  return c;
}

// Returns a copy made under the lock, because Init may append to the list while another call reads
// it.
std::vector<std::string> GitToolkit::repositories() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Repo& r : repos_) out.push_back(r.path);
  return out;
}

// Runs git in the sandbox its verb calls for. The verb must be the first argument: a global option
// in front, as in the status call of DiffChunks, makes the run count as local.
Result<std::string> GitToolkit::Git(const Context& ctx, const std::string& dir, size_t cap,
                                    const std::vector<std::string>& args) {
  // A verb that talks to a remote has to be listed here; otherwise it runs without network and
  // without the SSH keys. Plain "remote" is included, so the name lookup in Push uses the remote
  // sandbox too.
  static const std::set<std::string> kRemoteVerbs = {"push",      "fetch",  "pull",     "clone",
                                                     "ls-remote", "remote", "submodule"};
  bool remote = !args.empty() && kRemoteVerbs.contains(args[0]);
  return RunGit(ctx, dir, cap, args, remote ? remote_sandbox_ : sandbox_, remote);
}

// Expects a path with its links resolved, since it is compared with the resolved repository paths.
// It takes the lock itself, so it must not be called with mu_ held.
bool GitToolkit::InsideRepository(const std::string& real) {
  std::lock_guard lock(mu_);
  return std::any_of(repos_.begin(), repos_.end(), [&](const Repo& r) { return tools::IsWithinDir(r.real, real); });
}

// Finds the repository a call is about: the first one when no path is given, otherwise any
// directory inside an allowed repository. The result carries the path for messages and the
// resolved directory for running git, so git starts in the directory that was compared.
Result<GitToolkit::Target> GitToolkit::CheckRepo(const Json& args) {
  std::string raw = toolkit::getString(args, "repo_path");
  if (raw.empty()) {
    std::lock_guard lock(mu_);
    if (repos_.empty()) return Error("no repository specified and no defaults configured");
    return Target{repos_[0].path, repos_[0].real};
  }
  Result<std::string> path = tools::ExpandPath(raw);
  if (!path.ok()) return std::move(path).error().Wrap("invalid path");
  std::string real = ResolveLinks(*path);
  if (!InsideRepository(real)) return Error("access denied – path outside allowed repositories: " + *path);
  return Target{*path, real};
}

// The tool methods turn git errors into ordinary tool results, a cancellation included. The
// context is asked again here so that a cancelled call ends as an error whatever the method
// returned.
Result<mcp::CallToolResult> GitToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  Result<mcp::CallToolResult> result = Run(ctx, name, args);
  if (ctx.Done()) return ctx.Err().error();  // every git run is bound to the call
  return result;
}

// An unknown name is answered with an error result that the client can read, not with a failed
// call.
Result<mcp::CallToolResult> GitToolkit::Run(const Context& ctx, const std::string& name, const Json& args) {
  if (name == "git_list_repositories") return ListRepositories();
  if (name == "git_status") return RepoStatus(ctx, args);
  if (name == "git_log") return Log(ctx, args);
  if (name == "git_show") return Show(ctx, args);
  if (name == "git_diff") return Diff(ctx, args);
  if (name == "git_add") return Add(ctx, args);
  if (name == "git_commit") return Commit(ctx, args);
  if (name == "git_push") return Push(ctx, args);
  if (name == "git_other") return Other(ctx, args);
  return toolkit::errorResult("unknown git tool: " + name);
}

mcp::CallToolResult GitToolkit::ListRepositories() {
  std::vector<std::string> repos = repositories();
  if (repos.empty()) return toolkit::textResult("No repositories configured");
  std::string out = "Available repositories (" + std::to_string(repos.size()) + "):\n\n";
  for (size_t i = 0; i < repos.size(); ++i) {
    out += std::to_string(i + 1) + ". " + tools::BaseName(repos[i]) + " (" + repos[i] + ")\n";
  }
  return toolkit::textResult(std::move(out));
}

// Shows the pattern the other tools follow: a refused repository or a failed git run becomes an
// error result with its text, and nothing is thrown or passed up as an Error.
mcp::CallToolResult GitToolkit::RepoStatus(const Context& ctx, const Json& args) {
  Result<Target> repo = CheckRepo(args);
  if (!repo.ok()) return toolkit::errorResult(repo.error().ToString());
  Result<std::string> out = Git(ctx, repo->dir, kMaxOutputBytes, {"status"});
  if (!out.ok()) return toolkit::errorResult(out.error().ToString());
  return toolkit::textResult("Repository status for " + repo->path + ":\n" + *out);
}

mcp::CallToolResult GitToolkit::Log(const Context& ctx, const Json& args) {
  Result<Target> repo = CheckRepo(args);
  if (!repo.ok()) return toolkit::errorResult(repo.error().ToString());
  // A missing count, 0 and -3 all become 10, and 900 is lowered to kMaxLogCount.
  int64_t count = toolkit::intArgOk(args, "max_count").value_or(0);
  if (count <= 0) count = 10;
  count = std::min(count, kMaxLogCount);
  // The closing %n adds to the line break git puts between commits, so commits are separated by an
  // empty line.
  std::vector<std::string> git_args = {"log", "-n" + std::to_string(count),
                                       "--pretty=format:Commit: %H%nAuthor: %an <%ae>%nDate: %ad%nMessage: %s%n"};
  // The argument names are also git's option names. Joining with "=" keeps name and value in one
  // word: author "Ann" becomes "--author=Ann".
  for (const char* key : {"author", "since", "until"}) {
    std::string value = toolkit::getString(args, key);
    if (value.empty()) continue;
    if (auto bad = RejectFlag(key, value)) return toolkit::errorResult(*bad);
    git_args.push_back("--" + std::string(key) + "=" + value);
  }
  Result<std::vector<std::string>> paths = PathList("path", toolkit::getString(args, "path"));
  if (!paths.ok()) return toolkit::errorResult(paths.error().ToString());
  if (!paths->empty()) {
    // Everything after "--" is a path to git, so a file called like a branch is not taken for a
    // revision.
    git_args.push_back("--");
    git_args.insert(git_args.end(), paths->begin(), paths->end());
  }
  Result<std::string> out = Git(ctx, repo->dir, kMaxOutputBytes, git_args);
  if (!out.ok()) return toolkit::errorResult(out.error().ToString());
  return toolkit::textResult("Commit history for " + repo->path + ":\n" + *out);
}

mcp::CallToolResult GitToolkit::Show(const Context& ctx, const Json& args) {
  Result<Target> repo = CheckRepo(args);
  if (!repo.ok()) return toolkit::errorResult(repo.error().ToString());
  std::string revision = toolkit::getString(args, "revision");
  if (revision.empty()) return toolkit::errorResult("revision is required");
  // The revision stands where git also accepts options, so a leading dash must be refused before
  // it is placed there.
  if (auto bad = RejectFlag("revision", revision)) return toolkit::errorResult(*bad);
  std::vector<std::string> git_args = {"show", revision};
  if (toolkit::getBool(args, "stat")) git_args.push_back("--stat");
  Result<std::vector<std::string>> files = PathList("file", toolkit::getString(args, "file"));
  if (!files.ok()) return toolkit::errorResult(files.error().ToString());
  if (!files->empty()) {
    git_args.push_back("--");
    git_args.insert(git_args.end(), files->begin(), files->end());
  }
  Result<std::string> out = Git(ctx, repo->dir, kMaxOutputBytes, git_args);
  if (!out.ok()) return toolkit::errorResult(out.error().ToString());
  return toolkit::textResult(std::move(*out));
}

// Gives the chunks of one diff, from the cache when nothing relevant has changed. It first builds
// a key from cheap git queries and file stamps, then compares it with the cached entry, and only
// on a miss runs the diff. An empty key means that the state could not be determined: the diff
// still runs, but is neither looked up nor stored.
Result<std::vector<std::string>> GitToolkit::DiffChunks(const Context& ctx, const std::string& dir,
                                                        const std::vector<std::string>& args,
                                                        const std::string& revision, bool reads_worktree) {
  std::vector<std::string> parse = {"rev-parse", "--absolute-git-dir", "--show-toplevel", "HEAD"};
  if (!revision.empty()) parse.push_back(revision);
  std::string state, top;
  // A failure is not fatal here. In a repository without commits, for example, HEAD cannot be
  // resolved, and the diff simply goes uncached.
  if (Result<std::string> parsed = Git(ctx, dir, kMaxOutputBytes, parse); parsed.ok()) {
    std::vector<std::string> lines = Split(TrimSpace(*parsed), "\n");
    if (lines.size() >= 3) {
      // Staging rewrites the index, so its stamp stands for all staged changes without reading
      // them.
      FileStamp index = Stamp(lines[0] + "/index");
      top = lines[1];
      state = *parsed + "|" + std::to_string(index.size) + "|" + std::to_string(index.mtime_ns) + "|" +
              std::to_string(index.inode);
    }
  } else if (ctx.Done()) {
    return ctx.Err().error();
  }
  if (reads_worktree && !state.empty()) {
    // Every file git sees changed, with its stamp: a file the cached diff
    // did not name may have changed since, or one whose diff the output
    // does not spell out (--stat). Without optional locks status leaves the
    // index as it is (a refreshed index would spoil the key).
    Result<std::string> status = Git(ctx, dir, kMaxOutputBytes,
                                     {"--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=no"});
    // A list as long as the cap may have been cut, and files missing from it could change
    // unnoticed, so it is treated like a failed query.
    if (!status.ok() || status->size() >= kMaxOutputBytes) {
      if (ctx.Done()) return ctx.Err().error();
      state.clear();  // no cheap key: no cache
    } else {
      state += "|" + *status;
      // With -z the entries end in zero bytes and paths are not quoted. The length has to be
      // given, because the literal alone would make an empty separator.
      for (const std::string& entry : Split(*status, std::string_view("\0", 1))) {
        // An entry is two status letters, a space and the path: " M src/a.cc" gives "src/a.cc". A
        // rename is followed by its old path as a separate entry without that prefix, which is
        // then taken whole.
        std::string path = entry.size() > 3 && entry[2] == ' ' ? entry.substr(3) : entry;
        if (path.empty()) continue;
        // Status reports paths relative to the top of the working tree, while dir may be a
        // directory below it, so top is the base to join with.
        FileStamp s = Stamp(tools::JoinPath(top, path));
        state += "|" + std::to_string(s.size) + "/" + std::to_string(s.mtime_ns) + "/" + std::to_string(s.inode);
      }
    }
  }
  auto now = std::chrono::steady_clock::now();
  if (!state.empty()) {
    std::shared_ptr<const CachedDiff> cached;
    {
      // The lock covers only the copy of the pointer. The shared entry is not changed after it is
      // stored and stays alive through this copy, even if another call replaces it meanwhile.
      std::lock_guard lock(mu_);
      cached = cache_;
    }
    // After a request for chunk 0 of a large diff, one for chunk 1 has the same directory and
    // arguments, so with an unchanged state it is cut from the same diff and git does not compute
    // it twice.
    if (cached && cached->dir == dir && cached->args == args && cached->state == state &&
        now - cached->made < kDiffCacheLife) {
      return cached->chunks;
    }
  }
  // The cap of 0 lets the output grow to kMaxDiffBytes, since the result is split below instead of
  // being cut to one answer's size.
  std::string diff = TRY(Git(ctx, dir, 0, args));
  std::vector<std::string> chunks = git::SplitDiffChunks(diff, kDiffChunkBytes);
  // A diff in one chunk is delivered completely and needs no second request, so it does not push
  // out a larger one. There is a single slot: each stored diff replaces the one before.
  if (chunks.size() > 1 && !state.empty()) {
    auto entry = std::make_shared<CachedDiff>();
    entry->dir = dir;
    entry->args = args;
    // This key was read before the diff ran. If a file changes in between, the next request
    // computes a different key and the entry is not used.
    entry->state = std::move(state);
    entry->made = now;
    entry->chunks = chunks;
    std::lock_guard lock(mu_);
    cache_ = std::move(entry);
  }
  return chunks;
}

// Translates the mode into git arguments and a heading, then lets DiffChunks fetch the diff and
// returns one chunk of it. Arguments are checked before git starts, except that a chunk number can
// only be compared with the count afterwards.
mcp::CallToolResult GitToolkit::Diff(const Context& ctx, const Json& args) {
  Result<Target> repo = CheckRepo(args);
  if (!repo.ok()) return toolkit::errorResult(repo.error().ToString());
  std::string mode = toolkit::getString(args, "mode");
  if (mode.empty()) mode = "unstaged";
  std::vector<std::string> git_args;
  std::string description;
  if (mode == "unstaged") {
    git_args = {"diff"};
    description = "Unstaged changes";
  } else if (mode == "staged") {
    git_args = {"diff", "--cached"};
    description = "Staged changes";
  } else if (mode == "stat") {
    git_args = {"diff", "--stat"};
    description = "Diffstat summary";
  } else if (mode == "compare") {
    std::string target = toolkit::getString(args, "target");
    if (target.empty()) return toolkit::errorResult("target is required when mode=compare");
    if (auto bad = RejectFlag("target", target)) return toolkit::errorResult(*bad);
    // With a single revision git compares it with the working tree, so uncommitted changes show up
    // in this mode too.
    git_args = {"diff", target};
    description = "Diff with " + target;
  } else {
    return toolkit::errorResult("invalid mode " + Quote(mode) + ": must be unstaged, staged, compare, or stat");
  }
  if (toolkit::getBool(args, "stat")) {
    git_args.push_back("--stat");
    // Mode "stat" already says so in its heading, so the suffix is added only for the other modes.
    // The repeated --stat does no harm to git.
    if (description != "Diffstat summary") description += " (stat summary)";
  }
  Result<std::vector<std::string>> files = PathList("file", toolkit::getString(args, "file"));
  if (!files.ok()) return toolkit::errorResult(files.error().ToString());
  if (!files->empty()) {
    git_args.push_back("--");
    git_args.insert(git_args.end(), files->begin(), files->end());
  } else if (mode == "unstaged" || mode == "stat") {
    // With no path after it, "--" sets no limit, and the whole tree is compared.
    git_args.push_back("--");
  }
  int64_t chunk = toolkit::intArgOk(args, "chunk").value_or(0);
  if (chunk < 0) return toolkit::errorResult("chunk must be >= 0");

  // Only "staged" compares HEAD with the index alone; the others read the working tree.
  Result<std::vector<std::string>> chunks = DiffChunks(
      ctx, repo->dir, git_args, mode == "compare" ? toolkit::getString(args, "target") : "", mode != "staged");
  if (!chunks.ok()) return toolkit::errorResult(chunks.error().ToString());
  int64_t count = static_cast<int64_t>(chunks->size());
  // A diff in one piece is returned whole, whatever chunk number was asked for.
  if (count == 1) return toolkit::textResult(description + " for " + repo->path + ":\n" + (*chunks)[0]);
  if (chunk < count) {
    // The second number is the last index, not the count: of three chunks, the middle one is
    // announced as "chunk 1/2".
    return toolkit::textResult(
        description + " for " + repo->path + " — chunk " + std::to_string(chunk) + "/" + std::to_string(count - 1) +
        " (diff split at hunk boundaries; pass chunk=N to fetch another):\n" + (*chunks)[static_cast<size_t>(chunk)]);
  }
  return toolkit::errorResult("chunk " + std::to_string(chunk) + " out of range: diff has " + std::to_string(count) +
                              " chunks (0-" + std::to_string(count - 1) + ")");
}

mcp::CallToolResult GitToolkit::Add(const Context& ctx, const Json& args) {
  if (!write_access_) return toolkit::errorResult("git add is not available");
  Result<Target> repo = CheckRepo(args);
  if (!repo.ok()) return toolkit::errorResult(repo.error().ToString());
  std::string files = toolkit::getString(args, "files");
  if (files.empty()) return toolkit::errorResult("files is required");
  // The "--" comes first, so what follows is read as paths. They are relative to the directory git
  // runs in, and "." stages everything below it.
  std::vector<std::string> git_args = {"add", "--"};
  for (const std::string& item : Split(files, ",")) {
    std::string f(TrimSpace(item));
    if (auto bad = RejectFlag("file", f)) return toolkit::errorResult(*bad);
    git_args.push_back(std::move(f));
  }
  Result<std::string> out = Git(ctx, repo->dir, kMaxOutputBytes, git_args);
  if (!out.ok()) return toolkit::errorResult(out.error().ToString());
  return toolkit::textResult("Files staged successfully");
}

mcp::CallToolResult GitToolkit::Commit(const Context& ctx, const Json& args) {
  if (!write_access_) return toolkit::errorResult("git commit is not available");
  Result<Target> repo = CheckRepo(args);
  if (!repo.ok()) return toolkit::errorResult(repo.error().ToString());
  std::string message = toolkit::getString(args, "message");
  if (message.empty()) return toolkit::errorResult("message is required");
  if (message.size() > kMaxCommitMessage) {
    return toolkit::errorResult("commit message too long: " + std::to_string(message.size()) + " characters (max " +
                                std::to_string(kMaxCommitMessage) + ")");
  }
  bool amend = toolkit::getBool(args, "amend");
  // The message follows -m as its own word, so it may begin with a dash and needs no flag check.
  std::vector<std::string> git_args = {"commit", "-m", message};
  if (amend) git_args.push_back("--amend");
  Result<std::string> out = Git(ctx, repo->dir, kMaxOutputBytes, git_args);
  if (!out.ok()) return toolkit::errorResult(out.error().ToString());
  return toolkit::textResult(amend ? "Commit amended:\n" + *out : *out);
}

// Pushes after checking both names. With neither given, plain "git push" follows the repository's
// configuration; a branch "dev" alone becomes "push origin dev"; a remote alone leaves the choice
// of branches to git.
mcp::CallToolResult GitToolkit::Push(const Context& ctx, const Json& args) {
  if (!write_access_) return toolkit::errorResult("git push is not available");
  Result<Target> repo = CheckRepo(args);
  if (!repo.ok()) return toolkit::errorResult(repo.error().ToString());
  std::string remote = toolkit::getString(args, "remote");
  std::string branch = toolkit::getString(args, "branch");
  if (auto bad = RejectFlag("remote", remote)) return toolkit::errorResult(*bad);
  if (auto bad = RejectFlag("branch", branch)) return toolkit::errorResult(*bad);
  // A branch alone would be read as a remote: it goes to the default remote.
  if (remote.empty() && !branch.empty()) remote = "origin";
  if (!remote.empty()) {
    // Only names the repository has configured are accepted, so a URL or a directory, which git
    // itself would take as a remote, is refused here.
    Result<std::string> remotes = Git(ctx, repo->dir, kMaxOutputBytes, {"remote"});
    if (!remotes.ok()) return toolkit::errorResult(remotes.error().ToString());
    std::vector<std::string> names = Fields(*remotes);
    if (std::find(names.begin(), names.end(), remote) == names.end()) {
      return toolkit::errorResult("invalid remote " + Quote(remote) + ": not a configured remote (" +
                                  (names.empty() ? std::string("none") : Join(names, ", ")) + ")");
    }
  }
  if (!branch.empty() && !git::IsValidBranchName(branch)) {
    return toolkit::errorResult("invalid branch " + Quote(branch) + ": not a valid branch name");
  }
  std::vector<std::string> git_args = {"push"};
  if (!remote.empty()) git_args.push_back(remote);
  if (!branch.empty()) git_args.push_back(branch);
  Result<std::string> out = Git(ctx, repo->dir, kMaxOutputBytes, git_args);
  if (!out.ok()) return toolkit::errorResult(out.error().ToString());
  // Git reports a push on standard error, so this text is mostly what RunGit appended from there.
  return toolkit::textResult(std::move(*out));
}

// Creates a repository in a directory inside an allowed one and adds it to the list. Other calls
// it after the access check, so there is no test of write_access_ here.
mcp::CallToolResult GitToolkit::Init(const Context& ctx, const Json& args) {
  std::string raw = toolkit::getString(args, "repo_path");
  if (raw.empty()) return toolkit::errorResult("repo_path is required for git init");
  Result<std::string> path = tools::ExpandPath(raw);
  if (!path.ok()) return toolkit::errorResult("failed to resolve path: " + path.error().ToString());
  // Checked before anything is created, so a refused path leaves no directories behind.
  if (!InsideRepository(ResolveLinks(*path))) {
    return toolkit::errorResult("access denied: path " + *path + " is not under any allowed repository root");
  }
  if (Status made = MakeDirs(*path); !made.ok())
    return toolkit::errorResult("failed to create directory: " + made.error().ToString());
  // Resolved again now that it exists: what runs is what was checked.
  std::string real = ResolveLinks(*path);
  if (!InsideRepository(real)) {
    return toolkit::errorResult("access denied: path " + *path + " is not under any allowed repository root");
  }
  Result<std::string> out = Git(ctx, real, kMaxOutputBytes, {"init"});
  if (!out.ok()) return toolkit::errorResult(out.error().ToString());
  {
    std::lock_guard lock(mu_);
    // Running init on a known repository is allowed by git and must not list it twice. Resolved
    // paths are compared, so reaching it through a link does not count as a new one.
    if (std::none_of(repos_.begin(), repos_.end(), [&](const Repo& r) { return r.real == real; })) {
      repos_.push_back(Repo{*path, real});
    }
  }
  return toolkit::textResult("Initialized empty Git repository in " + *path + "/.git");
}

// Runs a subcommand from the approved list. The order matters: access to the subcommand is settled
// first, then the repository, then the flags, and last the paths, which need the repository's
// directory to be resolved.
mcp::CallToolResult GitToolkit::Other(const Context& ctx, const Json& args) {
  std::string sub = toolkit::getString(args, "subcommand");
  if (sub.empty()) return toolkit::errorResult("subcommand is required");
  git::Access access = git::SubcommandAccess(sub, write_access_);
  if (access == git::Access::kNone) {
    return toolkit::errorResult("subcommand " + Quote(sub) +
                                " is not allowed; use a dedicated git tool or an approved subcommand");
  }
  if (access == git::Access::kWrite && !write_access_)
    return toolkit::errorResult("subcommand " + Quote(sub) + " is not available");
  // Branches off before CheckRepo, which would fall back to the first repository when no path is
  // given, while Init insists on one. The "args" field is not read in this case.
  if (sub == "init") return Init(ctx, args);

  Result<Target> repo = CheckRepo(args);
  if (!repo.ok()) return toolkit::errorResult(repo.error().ToString());
  std::vector<std::string> sub_args;
  // An array is taken item by item, so an item may contain spaces; a single string is split into
  // words. A missing or null field means no arguments, and one item that is not a string rejects
  // the whole call.
  if (const Json* v = FindField(args, "args"); v != nullptr && !v->is_null()) {
    if (v->is_array()) {
      for (const Json& item : *v) {
        if (!item.is_string()) return toolkit::errorResult("args must be an array of strings");
        sub_args.push_back(item.get<std::string>());
      }
    } else if (v->is_string()) {
      sub_args = Fields(v->get<std::string>());
    } else {
      return toolkit::errorResult("args must be an array of strings or a string");
    }
  }
  if (Status checked = git::CheckArguments(sub, sub_args, write_access_); !checked.ok()) {
    return toolkit::errorResult(checked.error().ToString());
  }
  // The indexes point into sub_args. A relative path is joined to the directory git will run in:
  // with /w/app, "../x" is judged as /w/x. Links are resolved before the test, and a path in any
  // allowed repository passes, not just in the chosen one.
  for (size_t i : git::PathArguments(sub, sub_args)) {
    std::string p =
        tools::CleanPath(sub_args[i].starts_with("/") ? sub_args[i] : tools::JoinPath(repo->dir, sub_args[i]));
    if (!InsideRepository(ResolveLinks(p))) {
      return toolkit::errorResult("access denied – path outside allowed repositories: " + p);
    }
  }
  // The arguments go on exactly as they were checked. The subcommand has to stay in front, because
  // Git selects the sandbox by it.
  std::vector<std::string> git_args = {sub};
  git_args.insert(git_args.end(), sub_args.begin(), sub_args.end());
  Result<std::string> out = Git(ctx, repo->dir, kMaxOutputBytes, git_args);
  if (!out.ok()) return toolkit::errorResult(out.error().ToString());
  return toolkit::textResult("git " + sub + " for " + repo->path + ":\n" + *out);
}

}  // namespace tarnwick::toolkits
