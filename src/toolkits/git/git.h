// The git toolkit: status, log, show and diff (add, commit and push with
// write access) and git_other for further subcommands from allow-lists
// (git_policy.h), all confined to a fixed set of repositories.
// git runs without a shell, with standard input closed, no editor and no
// password prompt, under a 30-second time-out that kills its process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"
#include "toolkits/common/sandbox.h"

namespace tarnwick::toolkits {

class GitToolkit : public toolkit::Toolkit {
 public:
  static constexpr std::chrono::seconds kCommandTimeout{30};
  static constexpr size_t kMaxOutputBytes = 50000;
  static constexpr size_t kDiffChunkBytes = 10000;
  static constexpr size_t kMaxDiffBytes = 8 << 20;  // what one diff may hold in memory
  static constexpr size_t kMaxCommitMessage = 5000;
  static constexpr int64_t kMaxLogCount = 500;

  // Flags -write-access and -discover-level N and the sandbox's
  // (toolkits/common/sandbox.h; network on by default), then repository
  // paths (with a discovery level, roots searched N levels deep). In the
  // sandbox git may write only in the repositories and read the user's git
  // settings, credentials and SSH keys besides the system's.
  static Result<std::unique_ptr<GitToolkit>> New(const std::vector<std::string>& args);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }

  // The repositories' paths, the default first.
  std::vector<std::string> repositories();

  // The repositories below root up to level (its children are level 1); the
  // root itself is never one. A directory that cannot be read is skipped
  // with a warning on standard error; links are not followed.
  static Result<std::vector<std::string>> Discover(const std::string& root, int64_t level);

 private:
  struct Repo {
    std::string path;  // absolute and clean, as configured
    std::string real;  // with links resolved: what confinement compares
  };
  struct Target {
    std::string path;  // as the model named it (absolute, clean)
    std::string dir;   // where git runs: links resolved
  };
  struct CachedDiff;

  GitToolkit() = default;
  Result<Target> CheckRepo(const Json& args);
  Result<std::string> Git(const Context& ctx, const std::string& dir, size_t cap, const std::vector<std::string>& args);
  bool InsideRepository(const std::string& real);
  Result<mcp::CallToolResult> Run(const Context& ctx, const std::string& name, const Json& args);
  mcp::CallToolResult ListRepositories();
  mcp::CallToolResult RepoStatus(const Context& ctx, const Json& args);
  mcp::CallToolResult Log(const Context& ctx, const Json& args);
  mcp::CallToolResult Show(const Context& ctx, const Json& args);
  mcp::CallToolResult Diff(const Context& ctx, const Json& args);
  mcp::CallToolResult Add(const Context& ctx, const Json& args);
  mcp::CallToolResult Commit(const Context& ctx, const Json& args);
  mcp::CallToolResult Push(const Context& ctx, const Json& args);
  mcp::CallToolResult Other(const Context& ctx, const Json& args);
  mcp::CallToolResult Init(const Context& ctx, const Json& args);
  // The diff's chunks, from the cache when nothing it depends on has
  // changed: HEAD, the index, the compared revision and, when it reads the
  // working tree, the files it names.
  Result<std::vector<std::string>> DiffChunks(const Context& ctx, const std::string& dir,
                                              const std::vector<std::string>& args, const std::string& revision,
                                              bool reads_worktree);

  std::vector<mcp::Tool> tools_;
  bool write_access_ = false;
  ToolkitSandbox sandbox_;         // local verbs: no network, no keys
  ToolkitSandbox remote_sandbox_;  // verbs that talk to a remote
  std::mutex mu_;                  // guards repos_ (init adds to it) and cache_
  std::vector<Repo> repos_;
  std::shared_ptr<const CachedDiff> cache_;
};

}  // namespace tarnwick::toolkits
