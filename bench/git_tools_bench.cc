// git_status and git_log through the toolkit, beside running the same git
// command directly, alternating, in the same run: the difference is the
// toolkit's own time (confinement, environment, output handling).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/subprocess.h"
#include "measure.h"
#include "support/scoped.h"
#include "toolkit/args.h"
#include "toolkits/git/git.h"

using namespace tarnwick;
using namespace tarnwick::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Runs git in dir from an argument list, without a shell, and is true only if the process ran and
// succeeded. args is a copy, so putting "git" in front leaves the caller's list intact for the
// next round.
bool Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  Result<RunResult> r = RunProcess(Context::Background(), SpawnOptions{.argv = args, .dir = dir});
  return r.ok() && r->status.ok();
}

}  // namespace

int main() {
  testing::TempDir dir;
  std::string repo = dir.path();
  dir.Write("a.txt", "a\n");
  bool ok = Git(repo, {"init", "-q"}) && Git(repo, {"-c", "user.name=b", "-c", "user.email=b@x", "add", "a.txt"});
  // The first commit holds a.txt and the other 19 are empty, which git accepts only with
  // --allow-empty. Twenty commits are more than the ten the direct log command asks for.
  for (int i = 0; ok && i < 20; ++i) {
    ok = Git(repo, {"-c", "user.name=b", "-c", "user.email=b@x", "commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
  }
  if (!ok) {
    std::fprintf(stderr, "could not make the repository\n");
    return 1;
  }
  auto client = std::move(toolkits::GitToolkit::New({repo}).value());
  struct Case {
    const char* tool;
    std::vector<std::string> direct;
  } cases[] = {
      {"git_status", {"status"}},
      {"git_log", {"log", "-n10", "--pretty=format:Commit: %H%nAuthor: %an <%ae>%nDate: %ad%nMessage: %s%n"}},
  };
  for (const Case& c : cases) {
    std::vector<double> tool, direct, diff;
    // Each round times the toolkit and then plain git back to back, so slow spells of the machine
    // tend to hit both. An odd number of rounds leaves one middle value.
    for (int round = 0; round < 41; ++round) {
      auto start = Clock::now();
      Result<mcp::CallToolResult> r = client->CallTool(Context::Background(), c.tool, Json::object());
      double t = Ms(Clock::now() - start);
      if (!r.ok() || r->is_error) {
        std::fprintf(stderr, "%s failed\n", c.tool);
        return 1;
      }
      start = Clock::now();
      Git(repo, c.direct);
      double d = Ms(Clock::now() - start);
      tool.push_back(t);
      direct.push_back(d);
      // The difference is taken within each pair, so the printed own time need not equal the gap
      // between the two medians. Pairs (5,1), (6,5) and (9,6) have medians 6 and 5, yet their
      // differences 4, 1 and 3 have median 3.
      diff.push_back(t - d);
    }
    std::printf("%s: %.2f ms through the toolkit, %.2f ms running git directly, own time %.2f ms (median of 41 "
                "pairs; target < 2 ms)\n",
                c.tool, Median(tool), Median(direct), Median(diff));
  }
  return 0;
}
