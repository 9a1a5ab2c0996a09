// Starting and waiting for a child (/bin/true) in the kernel sandbox, beside
// the same child without it, alternating, in the same run. The ruleset is
// made once, as a toolkit does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/sandbox.h"
#include "base/subprocess.h"
#include "support/scoped.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

int main() {
  if (sandbox::SupportedAbi() == 0) {
    std::printf("this kernel has no Landlock: nothing to measure\n");
    return 0;
  }
  testing::TempDir dir;
  std::shared_ptr<const sandbox::Ruleset> policy =
      sandbox::Prepare({.mode = sandbox::Mode::kRequired, .read_write = {dir.path()}}).value();
  std::vector<double> plain, boxed;
  auto run = [&](bool box) {
    SpawnOptions spawn{.argv = {"/bin/true"}, .dir = dir.path()};
    if (box) spawn.sandbox = policy;
    auto start = Clock::now();
    Result<RunResult> r = RunProcess(Context::Background(), spawn);
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return r.ok() && r->status.ok() ? us : -1.0;
  };
  for (int i = 0; i < 201; ++i) {
    plain.push_back(run(false));
    boxed.push_back(run(true));
  }
  std::sort(plain.begin(), plain.end());
  std::sort(boxed.begin(), boxed.end());
  std::printf("start and wait /bin/true: %.0f us in the sandbox, %.0f us without, %.0f us more (median of 201; "
              "target < 1000 us more)\n",
              boxed[100], plain[100], boxed[100] - plain[100]);
  return 0;
}
