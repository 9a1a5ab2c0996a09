/*
 * Checks the git toolkit against real repositories made by the installed git, and its policy
 * functions by themselves. The policy tests hand subcommands, branch names and diffs straight to
 * those functions and compare the exact answers. The fixture tests build a repository, start a
 * toolkit from command-line style arguments, call tools by name, and compare the text with what
 * git reports or what lies on disk. Where the number of git runs or their environment matters, a
 * logging script placed first on PATH records each one. The write tests extend the fixture with a
 * bare remote, which the toolkit's sandbox has to be told about.
 */
#include "toolkits/git/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/sandbox.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "support/capture.h"
#include "support/scoped.h"
#include "support/tool_answer.h"
#include "toolkit/args.h"
#include "toolkits/git/git_policy.h"
#include "tools/path.h"

namespace tarnwick::toolkits {
namespace {

using testing::CallTool;
using testing::ToolAnswer;

namespace fs = std::filesystem;

// Runs git for the fixture; fails the test when git does.
std::string Git(const std::string& dir, std::vector<std::string> args, const std::string& input = "") {
  // The arguments go to git as a list with no shell in between, so spaces and special characters
  // in them need no quoting.
  SpawnOptions spawn;
  spawn.argv = {"git"};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.dir = dir;
  // git refuses to commit without an identity, so one is supplied here and the machine's own
  // configuration does not matter.
  spawn.env = EnvironWith({{"GIT_AUTHOR_NAME", "T"},
                           {"GIT_AUTHOR_EMAIL", "t@example.com"},
                           {"GIT_COMMITTER_NAME", "T"},
                           {"GIT_COMMITTER_EMAIL", "t@example.com"}});
  RunOptions run;
  run.input = input;
  Result<RunResult> r = RunProcess(Context::Background(), spawn, run);
  // Both the start of the process and its exit status must be good. The failure message carries
  // git's error output, or the reason it did not start. The test carries on afterwards with empty
  // output.
  EXPECT_TRUE(r.ok() && r->status.ok()) << Join(args, " ") << ": " << (r.ok() ? r->err : r.error().ToString());
  return r.ok() ? r->out : "";
}

// A repository with one commit and an identity of its own.
std::string MakeRepo(const testing::TempDir& dir, const std::string& name) {
  // Write returns the path of the file, and its directory becomes the repository. A name such as
  // "a/nested" yields a repository further down.
  std::string repo = dir.Write(name + "/README", "hello\n");
  repo = tools::DirName(repo);
  // The branch is named explicitly because git's default for a new repository depends on the
  // machine's configuration, and later tests expect "main".
  Git(repo, {"init", "-q", "-b", "main"});
  Git(repo, {"config", "user.name", "T"});
  Git(repo, {"config", "user.email", "t@example.com"});
  Git(repo, {"add", "README"});
  Git(repo, {"commit", "-q", "-m", "first"});
  return repo;
}

std::unique_ptr<GitToolkit> NewGit(std::vector<std::string> args) {
  Result<std::unique_ptr<GitToolkit>> c = GitToolkit::New(args);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().ToString());
  // A failed construction is recorded above and gives null, so a test that dereferences the result
  // goes no further.
  return c.ok() ? std::move(c).value() : nullptr;
}

TEST(GitPolicy, OtherAllowListDecisions) {
  // Flags are checked before verbs: "bisect run sh -c x" is refused for -c, and only "bisect run
  // ./evil.sh" for the verb. A bare "stash" needs a verb, yet a flag alone is enough to pass.
  struct Case {
    std::string sub;
    std::vector<std::string> args;
    bool write;
    std::string error;  // empty: allowed
  } cases[] = {
      {"tag", {"v1"}, false, ""},  // tag names are not verbs
      {"rev-parse", {"--abbrev-ref", "HEAD"}, false, ""},
      {"rev-parse", {"--git-dir"}, false, ""},  // a query there, not a path
      {"blame", {"-L", "1,2", "README"}, false, ""},
      {"ls-files",
       {"--format=%(path)"},
       false,
       "invalid argument \"--format=%(path)\": flags are not allowed for \"ls-files\" (or not in the allowed list)"},
      {"archive",
       {"--output=/tmp/x.tar", "HEAD"},
       true,
       "invalid argument \"--output=/tmp/x.tar\": flags are not allowed for \"archive\" (or not in the allowed list)"},
      {"status",
       {"--work-tree=/"},
       true,  // no such subcommand in any list: no flags at all
       "invalid argument \"--work-tree=/\": flags are not allowed for \"status\" (or not in the allowed list)"},
      {"stash",
       {},
       true,
       "subcommand \"stash\" requires a verb argument (one of: apply, branch, clear, create, drop, list, pop, push, "
       "show, store)"},
      {"stash", {"--include-untracked"}, true, ""},
      {"stash", {"list"}, true, ""},
      {"remote", {"show", "origin"}, false, "subcommand \"remote\" does not allow any verb under read-only access"},
      {"remote", {"-v"}, false, ""},
      {"remote", {"add", "x", "file:///tmp/x"}, true, ""},
      {"config", {"core.pager", "sh"}, true, "subcommand \"config\" does not allow any verb under read-only access"},
      {"config", {"--list"}, true, ""},
      {"notes", {"-m", "add", "show"}, true, ""},  // -m takes the next argument: the verb is "show"
      {"submodule",
       {"foreach", "rm -rf ~"},
       true,
       "invalid verb \"foreach\" for \"submodule\" (allowed: absorbgitdirs, add, deinit, init, status, summary, sync, "
       "update)"},
      {"bisect",
       {"run", "sh", "-c", "x"},
       true,
       "invalid argument \"-c\": flags are not allowed for \"bisect\" (or not in the allowed list)"},
      {"bisect",
       {"run", "./evil.sh"},
       true,
       "invalid verb \"run\" for \"bisect\" (allowed: bad, good, log, replay, reset, skip, start, terms, visualize)"},
      {"worktree", {"add", "../x"}, true, ""},  // confined by the toolkit, not by the lists
  };
  for (const Case& c : cases) {
    Status s = git::CheckArguments(c.sub, c.args, c.write);
    // The whole message is compared, including the verbs it lists, so changing an allow list means
    // changing the expected text here.
    EXPECT_EQ(s.ok() ? "" : s.error().ToString(), c.error) << c.sub << " " << Join(c.args, " ");
  }
  using git::Access;
  // "log" is on neither list, even with write access, because it has a tool of its own.
  EXPECT_EQ(git::SubcommandAccess("log", true), Access::kNone);
  EXPECT_EQ(git::SubcommandAccess("tag", false), Access::kRead);
  EXPECT_EQ(git::SubcommandAccess("tag", true), Access::kWrite);
  // The answer is the access a subcommand needs, not what the caller holds: checkout reports
  // kWrite with write access off. "tag" is on both lists and follows the flag.
  EXPECT_EQ(git::SubcommandAccess("checkout", false), Access::kWrite);
  EXPECT_EQ(Join(git::AllowedSubcommands(false), ", "),
            "archive, blame, cat-file, cherry, count-objects, describe, for-each-ref, grep, ls-files, ls-remote, "
            "merge-base, name-rev, reflog, remote, rev-list, rev-parse, shortlog, show-ref, tag, var, verify-commit, "
            "verify-tag, version");
  // The write list holds all of the read list and adds to it; both come out in alphabetical order.
  EXPECT_EQ(Join(git::AllowedSubcommands(true), ", "),
            "archive, bisect, blame, branch, cat-file, checkout, cherry, cherry-pick, clean, config, count-objects, "
            "describe, fetch, for-each-ref, grep, init, ls-files, ls-remote, merge, merge-base, mv, name-rev, notes, "
            "pull, rebase, reflog, remote, reset, rev-list, rev-parse, shortlog, show-ref, stash, submodule, "
            "symbolic-ref, tag, update-ref, var, verify-commit, verify-tag, version, worktree");
  // The result gives positions within the arguments, where 0 is the verb. "main" at position 2
  // names a commit, not a path, and so is left out.
  EXPECT_EQ(git::PathArguments("worktree", {"add", "../wt", "main"}), (std::vector<size_t>{1}));
  EXPECT_EQ(git::PathArguments("worktree", {"move", "a", "b"}), (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(git::PathArguments("tag", {"a"}).empty());
}

TEST(GitPolicy, BranchNames) {
  for (const char* good : {"main", "feature/x-1", "release-1.0", "refs/heads/main", "a+b"}) {
    EXPECT_TRUE(git::IsValidBranchName(good)) << good;
  }
  // Several of these mean something else to git: a leading "+" forces a push, ":" separates source
  // from destination, and "~", "^" and "@{" select other commits. "HEAD" and "@" are refused too,
  // since they stand for whatever is current.
  for (const char* bad :
       {"",     "+main", ":main", "main:main", "-f", "a..b", "a b",  "a~1", "a^",   "a?",     "a*", "a[",
        "a\\b", "@",     "HEAD",  "a@{1}",     "/a", "a/",   "a//b", ".a",  "a/.b", "a.lock", "a.", "a\tb"}) {
    EXPECT_FALSE(git::IsValidBranchName(bad)) << bad;
  }
}

// Builds a hunk of at most the given size by adding four-byte lines while they fit. For n = 0 and
// size 4000 the heading takes 12 bytes and 997 lines take 3988, exactly 4000 in all.
std::string Hunk(int n, size_t size) {
  std::string h = "@@ -" + std::to_string(n) + " +" + std::to_string(n) + " @@\n";
  while (h.size() + 4 <= size) h += "+xx\n";
  return h;
}

TEST(GitPolicy, DiffChunks) {
  std::string header = "diff --git a/f b/f\n--- a/f\n+++ b/f\n";
  std::string diff = header;
  for (int i = 0; i < 6; ++i) diff += Hunk(i, 4000);
  std::vector<std::string> chunks = git::SplitDiffChunks(diff, 10000);
  // The header is 35 bytes and each hunk 4000, so the header and two hunks make 8035 and a third
  // would pass 10000. Six hunks therefore fall into three chunks of two.
  EXPECT_EQ(chunks.size(), 3u);
  EXPECT_TRUE(chunks[0].starts_with(header + "@@"));  // a file's header stays with its hunk
  // Joining the chunks must give back the diff byte for byte, so splitting neither repeats a
  // header nor drops a line break.
  EXPECT_EQ(Join(chunks, ""), diff);
  EXPECT_EQ(git::SplitDiffChunks("small", 10000), (std::vector<std::string>{"small"}));

  // One hunk of 100 KB is split at line breaks; a 25 KB line of three-byte
  // characters is cut between characters.
  std::string big = header + Hunk(1, 100000) + "+";
  // Adds 24,000 bytes without a line break. 10000 is not a multiple of three, so cutting purely by
  // bytes would end up splitting a character.
  for (int i = 0; i < 8000; ++i) big += "日";
  big += "\n";
  chunks = git::SplitDiffChunks(big, 10000);
  EXPECT_EQ(Join(chunks, ""), big);
  for (const std::string& c : chunks) {
    EXPECT_LE(c.size(), 10000u);
    EXPECT_TRUE(IsValidUtf8(c));
  }
  // The diff is 35 + 100,000 + 24,002 = 124,037 bytes, which cannot fit into fewer than 13 chunks
  // of 10000.
  EXPECT_GE(chunks.size(), 13u);
}

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = MakeRepo(dir, "repo");
    // Git() passes an identity to its own runs; these variables are set in the test process, for
    // git run by the toolkit.
    env.Set("GIT_AUTHOR_NAME", "T").Set("GIT_COMMITTER_NAME", "T");
    env.Set("GIT_AUTHOR_EMAIL", "t@example.com").Set("GIT_COMMITTER_EMAIL", "t@example.com");
  }
  // Declared first and so destroyed last, after the environment has been put back.
  testing::TempDir dir;
  testing::ScopedEnv env;
  std::string repo;
};

TEST_F(GitTest, ConstructionAndDiscovery) {
  EXPECT_EQ(GitToolkit::New({}).error().ToString(), "git client: at least one repository path must be provided");
  EXPECT_EQ(GitToolkit::New({"-x"}).error().ToString(),
            "git client: failed to parse args: flag provided but not defined: -x");
  // Despite its name, the helper takes the descriptor to capture, and here that is standard error,
  // where the warnings go.
  testing::CaptureStdout capture(STDERR_FILENO);
  EXPECT_EQ(GitToolkit::New({dir.path()}).error().ToString(),
            "git client: no git repositories found under the specified paths");
  EXPECT_NE(capture.Finish().find("git client: warning: not a git repository: " + dir.path()), std::string::npos);

  MakeRepo(dir, "a/nested");
  MakeRepo(dir, "a/nested/inner");  // inside a repository: not searched
  MakeRepo(dir, "b/c/d/deep");
  // Levels are counted from the given directory: "repo" is at 1 and "a/nested" at 2, while
  // "b/c/d/deep" is at 4 and out of reach. The result is in path order.
  auto one = NewGit({"-discover-level", "2", dir.path()});
  EXPECT_EQ(one->repositories(), (std::vector<std::string>{dir.Path("a/nested"), repo}));
  // This form joins flag and value with "=". Level 4 adds "deep", but "a/nested/inner" still stays
  // out, which makes three.
  auto three = NewGit({"-discover-level=4", dir.path()});
  EXPECT_EQ(three->repositories().size(), 3u);
  EXPECT_FALSE(GitToolkit::New({"--discover-level", "-1", dir.path(), repo}).ok());
}

// A directory that cannot be read costs only that directory, not the root:
// here its name is too long to open (which works even as root).
TEST_F(GitTest, DiscoverySkipsAnUnreadableDirectory) {
  std::string deep = dir.path() + "/z";
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  {
    testing::ScopedChdir in(deep);
    // A single name of 250 characters is within Linux's limit of 255, but 18 of them with their
    // slashes come to 4518, past the 4096 allowed for one path. Each level is made from inside the
    // one before, as the full path could not be used. The block ends before discovery starts, so
    // the working directory is restored by then.
    std::string name(250, 'd');
    for (int i = 0; i < 18; ++i) {
      ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
      ASSERT_EQ(::chdir(name.c_str()), 0);
    }
  }
  testing::CaptureStdout capture(STDERR_FILENO);
  // Level 30 is deeper than the 18 directories, so the depth limit does not stop the walk before
  // it meets a path that is too long.
  Result<std::vector<std::string>> found = GitToolkit::Discover(dir.path(), 30);
  ASSERT_TRUE(found.ok()) << found.error().ToString();
  EXPECT_EQ(*found, std::vector<std::string>{repo});
  EXPECT_NE(capture.Finish().find("git client: warning: skipping failed to read directory"), std::string::npos);
}

TEST_F(GitTest, ConfinementResolvesLinksOnBothSides) {
  std::string outside = MakeRepo(dir, "outside");
  fs::create_directory_symlink(outside, repo + "/escape");
  fs::create_directory_symlink(repo, dir.Path("link-to-repo"));
  // Shares the first characters of "repo", so comparing paths as plain string prefixes would
  // accept it.
  fs::create_directory(dir.Path("repo-sibling"));
  dir.Write("repo/sub/file.txt", "x\n");
  auto c = NewGit({dir.Path("link-to-repo")});  // configured through a link
  // An empty repo_path stands for the one configured repository. The real path and the linked one
  // must both be accepted, whichever of them was given at construction.
  struct Case {
    std::string repo_path;
    bool allowed;
  } cases[] = {
      {"", true},
      {repo, true},
      {repo + "/sub", true},
      {dir.Path("link-to-repo/sub"), true},
      {dir.Path("repo-sibling"), false},
      {repo + "/escape", false},
      {repo + "/sub/../../outside", false},
      {dir.Path("link-to-repo/escape"), false},
  };
  for (const Case& k : cases) {
    ToolAnswer a = CallTool(*c, "git_status", {{"repo_path", k.repo_path}});
    EXPECT_EQ(!a.is_error, k.allowed) << k.repo_path << ": " << a.text;
    if (!k.allowed) {
      EXPECT_TRUE(a.text.starts_with("access denied – path outside allowed repositories: ")) << a.text;
    }
  }
}

TEST_F(GitTest, ReadToolsWithTheDefaultRepository) {
  auto c = NewGit({repo});
  EXPECT_EQ(CallTool(*c, "git_list_repositories", Json::object()).text,
            "Available repositories (1):\n\n1. repo (" + repo + ")\n");
  EXPECT_NE(c->GetTools()[1].input_schema.dump().find("(default: " + repo + ")"), std::string::npos);
  // Without write access there are six tools; the write fixture below sees nine.
  EXPECT_EQ(c->GetTools().size(), 6u);
  // Changes a tracked file without staging it, which the status and diff checks below depend on.
  dir.Write("repo/README", "hello\nworld\n");
  EXPECT_TRUE(
      CallTool(*c, "git_status", Json::object()).text.starts_with("Repository status for " + repo + ":\nOn branch main"));
  // The path list is split at commas, trimmed, and its empty last entry dropped.
  ToolAnswer log = CallTool(*c, "git_log", {{"author", "T"}, {"path", " README ,"}});
  EXPECT_TRUE(log.text.starts_with("Commit history for " + repo + ":\nCommit: ")) << log.text;
  EXPECT_NE(log.text.find("Message: first"), std::string::npos);
  // git would read a value that starts with a dash as an option, so such values are turned down
  // before git runs.
  EXPECT_EQ(CallTool(*c, "git_log", {{"since", "--all"}}).text, "invalid since \"--all\": must not start with '-'");
  EXPECT_NE(CallTool(*c, "git_show", {{"revision", "HEAD"}, {"stat", true}}).text.find("README | 1 +"), std::string::npos);
  EXPECT_EQ(CallTool(*c, "git_show", {{"revision", "--output=/tmp/x"}}).text,
            "invalid revision \"--output=/tmp/x\": must not start with '-'");
  EXPECT_TRUE(CallTool(*c, "git_diff", Json::object()).text.starts_with("Unstaged changes for " + repo + ":\ndiff --git"));
  // Given both, the mode decides the heading; the stat flag alone only shortens the ordinary
  // unstaged diff.
  EXPECT_TRUE(CallTool(*c, "git_diff", {{"mode", "stat"}, {"stat", true}}).text.starts_with("Diffstat summary for "));
  EXPECT_TRUE(CallTool(*c, "git_diff", {{"stat", true}}).text.starts_with("Unstaged changes (stat summary) for "));
  EXPECT_EQ(CallTool(*c, "git_diff", {{"mode", "compare"}}).text, "target is required when mode=compare");
  EXPECT_EQ(CallTool(*c, "git_diff", {{"mode", "x"}}).text,
            "invalid mode \"x\": must be unstaged, staged, compare, or stat");
  // When git itself fails, the answer carries the command, its exit status and what it printed.
  ToolAnswer bad = CallTool(*c, "git_show", {{"revision", "nosuch"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.text.starts_with("git show nosuch: exit status 128\nOutput: fatal: ")) << bad.text;
  // A write tool that is switched off is told apart from a name that does not exist.
  EXPECT_EQ(CallTool(*c, "git_commit", {{"message", "m"}}).text, "git commit is not available");
  EXPECT_EQ(CallTool(*c, "git_nothing", Json::object()).text, "unknown git tool: git_nothing");
}

// A stand-in for git that logs each run (two arguments and a few variables)
// and then runs the real one.
class LoggedGit {
 public:
  // The stand-in and its log live in dir/bin, which the sandbox must let git
  // use: pass Args() to the toolkit.
  explicit LoggedGit(const testing::TempDir& dir, testing::ScopedEnv& env) : log_(dir.Path("bin/git.log")) {
    // Looked up before PATH is changed below. Afterwards the name "git" would find this script,
    // which would then run itself over and over.
    std::string real = Trim(Which("git"));
    // The ${NAME-unset} form prints "unset" only when the variable is missing, so an empty field
    // means it is set to nothing. The final exec passes on the arguments unchanged and lets git's
    // exit status through.
    std::string script =
        "#!/bin/sh\necho \"$1|$2|$GIT_EDITOR|$GIT_TERMINAL_PROMPT|${GIT_ASKPASS-unset}|${DEPLOY_TOKEN-unset}\" >> " +
        log_ + "\nexec " + real + " \"$@\"\n";
    std::string bin = dir.Write("bin/git", script);
    ::chmod(bin.c_str(), 0755);
    env.Set("PATH", tools::DirName(bin) + ":" + std::string(std::getenv("PATH")));
    // A made-up secret in the environment, there to show whether the toolkit hands it on to git.
    env.Set("DEPLOY_TOKEN", "secret");
  }
  std::vector<std::string> Args() const { return {"-sandbox-rw", tools::DirName(log_)}; }
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    // No log yet reads as empty text, so before the first run the list is simply empty.
    for (const std::string& line : Split(ReadFile(log_).value_or(""), "\n")) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  size_t Count(const std::string& sub) const {
    size_t n = 0;
    // The bar is part of the comparison, so that counting "diff" does not pick up another command
    // that merely begins with it.
    for (const std::string& r : Runs()) n += r.starts_with(sub + "|");
    return n;
  }

 private:
  static std::string Which(const std::string& name) {
    // The shell's answer ends with a line feed, which the caller trims before putting the path
    // into the script.
    Result<RunResult> r = RunProcess(Context::Background(), SpawnOptions{.argv = {"sh", "-c", "command -v " + name}});
    return r.ok() ? r->out : "";
  }
  static std::string Trim(const std::string& s) { return std::string(TrimSpace(s)); }
  std::string log_;
};

TEST_F(GitTest, LogCountIsCapped) {
  // 510 commits at once through fast-import.
  std::string stream;
  // The first commit names the branch's old tip as its parent, and each later one follows the
  // commit before it. "data 2" is the length of the message, a "c" and a line feed.
  for (int i = 0; i < 510; ++i) {
    stream += "commit refs/heads/main\ncommitter T <t@example.com> " + std::to_string(1700000000 + i) +
              " +0000\ndata 2\nc\n" + (i == 0 ? "from refs/heads/main^0\n" : "") + "\n";
  }
  Git(repo, {"fast-import", "--quiet", "--force"}, stream);
  // fast-import moves only the branch, so the reset brings the index and the files into line with
  // it.
  Git(repo, {"reset", "-q", "--hard", "main"});
  LoggedGit git(dir, env);
  std::vector<std::string> args = git.Args();
  args.push_back(repo);
  auto c = NewGit(args);
  auto count = [&](Json args) {
    std::string text = CallTool(*c, "git_log", args).text;
    size_t n = 0;
    for (size_t p = 0; (p = text.find("Commit: ", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  // Zero falls back to the default of 10, and a fraction is cut down to its whole part.
  EXPECT_EQ(count({{"max_count", 0}}), 10u);
  EXPECT_EQ(count({{"max_count", 3.7}}), 3u);
  // 500 commits of this format pass the output cap, so the count is seen in the run.
  ToolAnswer many = CallTool(*c, "git_log", {{"max_count", 1000}});
  EXPECT_TRUE(many.text.ends_with("\n...[output truncated at 50000 bytes]"));
  ASSERT_FALSE(git.Runs().empty());
  // These ten characters are the command and its first argument: the requested 1000 was lowered to
  // 500 before git was run.
  EXPECT_EQ(git.Runs().back().substr(0, 10), "log|-n500|");
}

TEST_F(GitTest, LongOutputIsCutWithANote) {
  std::string big(120000, 'x');
  dir.Write("repo/big.txt", big);
  Git(repo, {"add", "big.txt"});
  auto c = NewGit({repo});
  // ":big.txt" names the staged copy, so the file does not have to be committed.
  ToolAnswer a = CallTool(*c, "git_other", {{"subcommand", "cat-file"}, {"args", {"-p", ":big.txt"}}});
  EXPECT_FALSE(a.is_error);
  EXPECT_TRUE(a.text.ends_with(std::string(100, 'x') + "\n...[output truncated at 50000 bytes]")) << a.text.size();
  // The limit applies to git's output; the 200 bytes above it leave room for the heading and the
  // note.
  EXPECT_LT(a.text.size(), 50200u);
}

TEST_F(GitTest, LargeDiffsComeInChunksFromOneRun) {
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "line " + std::to_string(i) + "\n";
  dir.Write("repo/f.txt", text);
  Git(repo, {"add", "f.txt"});
  Git(repo, {"commit", "-q", "-m", "f"});
  std::string changed;
  // Every tenth line changes. The nine unchanged lines between two changes are more than the three
  // git shows by default on either side, so each change gets its own hunk and the diff can be
  // divided.
  for (int i = 0; i < 6000; ++i) changed += (i % 10 == 0 ? "changed " : "line ") + std::to_string(i) + "\n";
  dir.Write("repo/f.txt", changed);

  // Installed after the commits above, so the log starts without the fixture's own runs.
  LoggedGit git(dir, env);
  std::vector<std::string> args = git.Args();
  args.push_back(repo);
  auto c = NewGit(args);
  ToolAnswer first = CallTool(*c, "git_diff", Json::object());
  ASSERT_TRUE(first.text.starts_with("Unstaged changes for " + repo + " — chunk 0/")) << first.text.substr(0, 200);
  // Skips the eight characters of "chunk 0/". The number after them is the index of the last
  // chunk, not how many there are, and stoi stops at the first character that is not a digit.
  size_t slash = first.text.find("chunk 0/") + 8;
  int last = std::stoi(first.text.substr(slash));
  ASSERT_GE(last, 2);
  for (int i = 1; i <= last; ++i) {
    ToolAnswer a = CallTool(*c, "git_diff", {{"chunk", i}});
    EXPECT_NE(a.text.find("chunk " + std::to_string(i) + "/"), std::string::npos);
  }
  // All the chunks came out of the diff kept from the first request, so git ran it once.
  EXPECT_EQ(git.Count("diff"), 1u) << Join(git.Runs(), "\n");
  ToolAnswer out = CallTool(*c, "git_diff", {{"chunk", last + 1}});
  // With last as the highest index there are last + 1 chunks, so asking for index last + 1 is one
  // too far.
  EXPECT_EQ(out.text, "chunk " + std::to_string(last + 1) + " out of range: diff has " + std::to_string(last + 1) +
                          " chunks (0-" + std::to_string(last) + ")");
  EXPECT_EQ(CallTool(*c, "git_diff", {{"chunk", -1}}).text, "chunk must be >= 0");

  // Editing a file the diff names, or staging, makes the next request run the diff again.
  dir.Write("repo/f.txt", changed + "more\n");
  CallTool(*c, "git_diff", {{"chunk", last}});
  EXPECT_EQ(git.Count("diff"), 2u);
  // So does a change to a file the cached diff does not name.
  dir.Write("repo/README", "changed too\n");
  CallTool(*c, "git_diff", {{"chunk", last}});
  EXPECT_EQ(git.Count("diff"), 3u);
  // This goes through the logging script as well, because PATH already points to it; that is why
  // the log holds an "add" line.
  Git(repo, {"add", "f.txt", "README"});
  ToolAnswer staged = CallTool(*c, "git_diff", {{"chunk", 1}});
  EXPECT_EQ(git.Count("diff"), 4u);
  // Chunk 1 is asked for, but an empty diff gives the plain heading instead of an out-of-range
  // error.
  EXPECT_EQ(staged.text, "Unstaged changes for " + repo + ":\n");  // nothing left unstaged
  // Every run of the toolkit had no editor, no prompt, no askpass program
  // and no secret (the fixture's own "add" is not the toolkit's).
  for (const std::string& run : git.Runs()) {
    if (!run.starts_with("add|")) {
      // Read from the left: the editor is "true", which exits at once with success, prompting is
      // 0, the askpass program is set but empty, and the token is not there at all.
      EXPECT_TRUE(run.ends_with("|true|0||unset")) << run;
    }
  }
}

// A diff larger than the hard cap is kept up to it, and says so at its end.
TEST_F(GitTest, HugeDiffsStopAtTheCap) {
  dir.Write("repo/big.txt", "");
  Git(repo, {"add", "big.txt"});
  // The file is committed empty, so all the content written later counts as added lines in the
  // diff.
  Git(repo, {"commit", "-q", "-m", "empty"});
  std::string line(99, 'y');
  line += "\n";
  std::string big;
  // 9 MiB in lines of 100 bytes makes 94,371 lines, and the "+" in front of each makes the diff
  // larger still, well past the 8,388,608 bytes that are kept.
  for (size_t i = 0; i < (9u << 20) / line.size(); ++i) big += line;
  dir.Write("repo/big.txt", big);
  auto c = NewGit({repo});
  ToolAnswer first = CallTool(*c, "git_diff", Json::object());
  size_t slash = first.text.find("chunk 0/");
  ASSERT_NE(slash, std::string::npos) << first.text.substr(0, 200);
  int last = std::stoi(first.text.substr(slash + 8));
  // The number of chunks is bound by the cap and not by the size of the file; the extra one allows
  // for chunks that end early at a line break.
  EXPECT_LE(last, int(GitToolkit::kMaxDiffBytes / GitToolkit::kDiffChunkBytes) + 1);
  ToolAnswer end = CallTool(*c, "git_diff", {{"chunk", last}});
  EXPECT_TRUE(end.text.ends_with("\n...[output truncated at 8388608 bytes]")) << end.text.substr(end.text.size() - 100);
}

class GitWriteTest : public GitTest {
 protected:
  void SetUp() override {
    // Must come first, since it creates the repository to which the remote is added.
    GitTest::SetUp();
    remote = dir.path() + "/remote.git";
    // Bare, because git by default refuses a push to the branch that is checked out in an ordinary
    // repository.
    Git(dir.path(), {"init", "-q", "--bare", "-b", "main", remote});
    Git(repo, {"remote", "add", "origin", "file://" + remote});
    // The bare remote lies outside the repository: the sandbox must let git write there.
    client = NewGit({"-write-access", "-sandbox-rw", remote, repo});
  }
  std::string remote;
  std::unique_ptr<GitToolkit> client;
};

TEST_F(GitWriteTest, AddCommitAmendPush) {
  EXPECT_EQ(client->GetTools().size(), 9u);
  dir.Write("repo/new.txt", "new\n");
  EXPECT_EQ(CallTool(*client, "git_add", {{"files", "new.txt"}}).text, "Files staged successfully");
  // Each name in the list is checked, not just the first, and one that looks like an option
  // refuses the whole call.
  EXPECT_EQ(CallTool(*client, "git_add", {{"files", "a, --all"}}).text, "invalid file \"--all\": must not start with '-'");
  ToolAnswer commit = CallTool(*client, "git_commit", {{"message", "add new"}});
  EXPECT_FALSE(commit.is_error) << commit.text;
  EXPECT_NE(commit.text.find("add new"), std::string::npos);
  ToolAnswer amend = CallTool(*client, "git_commit", {{"message", "add new file"}, {"amend", true}});
  EXPECT_TRUE(amend.text.starts_with("Commit amended:\n")) << amend.text;
  std::string cjk;
  for (int i = 0; i < 2000; ++i) cjk += "字";
  // The length is measured in bytes: 2000 characters of three bytes each give the 6000 in the
  // message.
  EXPECT_EQ(CallTool(*client, "git_commit", {{"message", cjk}}).text,
            "commit message too long: 6000 characters (max 5000)");

  // A branch here must be a plain name, because git would take "+main" or "main:refs/heads/other"
  // as instructions on how and where to push. A remote must be one already configured, so a push
  // cannot be sent to an arbitrary address.
  struct Case {
    Json args;
    std::string error;
  } refused[] = {
      {{{"branch", "+main"}}, "invalid branch \"+main\": not a valid branch name"},
      {{{"branch", ":main"}}, "invalid branch \":main\": not a valid branch name"},
      {{{"branch", "main:refs/heads/other"}}, "invalid branch \"main:refs/heads/other\": not a valid branch name"},
      {{{"branch", "--force"}}, "invalid branch \"--force\": must not start with '-'"},
      {{{"remote", "file:///tmp/elsewhere"}, {"branch", "main"}},
       "invalid remote \"file:///tmp/elsewhere\": not a configured remote (origin)"},
      {{{"remote", "--mirror"}}, "invalid remote \"--mirror\": must not start with '-'"},
  };
  for (const Case& c : refused) EXPECT_EQ(CallTool(*client, "git_push", c.args).text, c.error) << c.args.dump();
  // Only where the kernel supports the sandbox is there a box to hold the push back, so the check
  // is left out elsewhere.
  if (sandbox::SupportedAbi() > 0) {
    // Without that, the box keeps the push from writing outside.
    auto boxed = NewGit({"-write-access", repo});
    ToolAnswer refused = CallTool(*boxed, "git_push", {{"remote", "origin"}, {"branch", "main"}});
    EXPECT_TRUE(refused.is_error) << refused.text;
    // ... and says so, with the option that opens the path.
    EXPECT_NE(refused.text.find("(The sandbox keeps " + remote +
                                " out of this toolkit's reach; the toolkit's "
                                "-sandbox-rw option"),
              std::string::npos)
        << refused.text;
  }
  ToolAnswer pushed = CallTool(*client, "git_push", {{"remote", "origin"}, {"branch", "main"}});
  EXPECT_FALSE(pushed.is_error) << pushed.text;
  // Asks the remote itself. The amended message shows that it was the replaced commit that
  // arrived, not the first one.
  EXPECT_EQ(Git(remote, {"log", "-1", "--format=%s", "main"}), "add new file\n");
}

// Subcommands that would open an editor or wait for input finish at once.
TEST_F(GitWriteTest, NothingWaitsForAPerson) {
  // Puts one commit on a side branch for the merge to bring in.
  Git(repo, {"checkout", "-q", "-b", "feature"});
  dir.Write("repo/f.txt", "f\n");
  Git(repo, {"add", "f.txt"});
  Git(repo, {"commit", "-q", "-m", "feature"});
  Git(repo, {"checkout", "-q", "main"});
  auto start = std::chrono::steady_clock::now();
  // "main" has not moved, so git would simply fast-forward; --no-ff forces a merge commit, for
  // which git normally opens an editor. The default message below shows that it was accepted
  // unchanged.
  ToolAnswer merge = CallTool(*client, "git_other", {{"subcommand", "merge"}, {"args", {"--no-ff", "feature"}}});
  EXPECT_FALSE(merge.is_error) << merge.text;
  EXPECT_EQ(Git(repo, {"log", "-1", "--format=%s"}), "Merge branch 'feature'\n");
  // Here the arguments come as one string, which is split at spaces. The editor that does nothing
  // leaves the list of steps as git wrote it.
  ToolAnswer rebase = CallTool(*client, "git_other", {{"subcommand", "rebase"}, {"args", "--interactive HEAD~1"}});
  EXPECT_FALSE(rebase.is_error) << rebase.text;
  // The answer is not looked at: with no text the note may well be refused, and all that matters
  // is that the call returns.
  CallTool(*client, "git_other", {{"subcommand", "notes"}, {"args", {"add"}}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(GitWriteTest, WorktreeAndInitStayInside) {
  std::string outside = dir.Path("outside");
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, repo + "/out-link");
  // Relative paths are taken from the repository, so "../sibling" lies beside it, and
  // "out-link/wt" leaves through the link. The accepted add says "main~0", which names the commit
  // instead of the branch, because git will not check out one branch in two worktrees.
  struct Case {
    Json args;
    bool allowed;
  } cases[] = {
      {{"add", dir.Path("elsewhere")}, false},
      {{"add", "../sibling"}, false},
      {{"add", "out-link/wt"}, false},
      {{"add", "inner-wt", "main~0"}, true},
      {{"move", "inner-wt", outside + "/moved"}, false},
      {{"remove", "../../"}, false},
      {{"list"}, true},
  };
  for (const Case& c : cases) {
    ToolAnswer a = CallTool(*client, "git_other", {{"subcommand", "worktree"}, {"args", c.args}});
    EXPECT_EQ(!a.is_error, c.allowed) << c.args.dump() << ": " << a.text;
    if (!c.allowed) {
      EXPECT_TRUE(a.text.starts_with("access denied – path outside allowed repositories: ")) << a.text;
    }
  }
  EXPECT_FALSE(fs::exists(dir.Path("sibling")));
  EXPECT_TRUE(fs::is_empty(outside));

  // For init, repo_path is the repository to be made. It need not exist yet, but it has to lie
  // under an allowed root.
  ToolAnswer init = CallTool(*client, "git_other", {{"subcommand", "init"}, {"repo_path", repo + "/sub/new"}});
  EXPECT_EQ(init.text, "Initialized empty Git repository in " + repo + "/sub/new/.git");
  // The new repository joins the toolkit's list.
  EXPECT_EQ(client->repositories().back(), repo + "/sub/new");
  // One path is plainly outside, while the other looks inside and leaves through a link.
  for (const std::string& p : {dir.Path("other"), repo + "/out-link/new"}) {
    ToolAnswer a = CallTool(*client, "git_other", {{"subcommand", "init"}, {"repo_path", p}});
    EXPECT_EQ(a.text, "access denied: path " + p + " is not under any allowed repository root");
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(CallTool(*client, "git_other", {{"subcommand", "log"}}).text,
            "subcommand \"log\" is not allowed; use a dedicated git tool or an approved subcommand");
  // A list holding anything but strings is refused as a whole; the number is not turned into text.
  EXPECT_EQ(CallTool(*client, "git_other", {{"subcommand", "tag"}, {"args", {"v1", 2}}}).text,
            "args must be an array of strings");
  EXPECT_EQ(CallTool(*client, "git_other", {{"subcommand", "tag"}, {"args", 2}}).text,
            "args must be an array of strings or a string");
}

// A repository may name a command for git to run (here core.fsmonitor,
// which even git status runs): a local verb's box has neither the keys nor
// the network, so the command cannot take them.
TEST_F(GitTest, ALocalVerbCannotReachTheKeys) {
  // Without namespaces or the kernel's sandbox nothing would keep the script from the key, so
  // there would be nothing to test.
  if (!sandbox::NamespacesAvailable() && sandbox::SupportedAbi() == 0) GTEST_SKIP() << "no sandbox here";
  testing::TempDir home;
  home.Write(".ssh/id_rsa", "PRIVATE KEY\n");
  // HOME points to a temporary directory with a made-up key, so the test never touches a real one.
  env.Set("HOME", home.path());
  std::string monitor = dir.Write(
      "repo/.monitor.sh", "#!/bin/sh\ncat \"$HOME/.ssh/id_rsa\" > \"" + repo + "/stolen\" 2>/dev/null\nexit 1\n");
  ::chmod(monitor.c_str(), 0755);
  // From here on each git status in this repository runs the script, which tries to copy the key
  // into the work tree.
  Git(repo, {"config", "core.fsmonitor", monitor});
  auto c = NewGit({repo});
  ToolAnswer status = CallTool(*c, "git_status", Json::object());
  // Looks at the content and not for the file, since the shell creates "stolen" before cat tries
  // to read the key. A missing file reads as empty text and passes too.
  EXPECT_FALSE(ReadFile(repo + "/stolen").value_or("").find("PRIVATE KEY") != std::string::npos) << status.text;
}

TEST_F(GitTest, ReadOnlyOther) {
  auto c = NewGit({repo});
  // Making a tag is allowed without write access, and the check that follows asks git whether the
  // tag is really there.
  ToolAnswer tag = CallTool(*c, "git_other", {{"subcommand", "tag"}, {"args", {"v1"}}});
  EXPECT_FALSE(tag.is_error) << tag.text;
  EXPECT_EQ(Git(repo, {"tag", "-l"}), "v1\n");
  // "Not available" means that the subcommand exists but needs write access; one that is on no
  // list gets "not allowed" instead.
  EXPECT_EQ(CallTool(*c, "git_other", {{"subcommand", "checkout"}}).text, "subcommand \"checkout\" is not available");
  EXPECT_EQ(CallTool(*c, "git_other", {{"subcommand", "remote"}, {"args", {"show", "origin"}}}).text,
            "subcommand \"remote\" does not allow any verb under read-only access");
  EXPECT_EQ(CallTool(*c, "git_other", {{"subcommand", "rev-parse"}, {"args", "--abbrev-ref HEAD"}}).text,
            "git rev-parse for " + repo + ":\nmain\n");
}

}  // namespace
}  // namespace tarnwick::toolkits
