// Starting and waiting for a child (/bin/true) in each kind of box this
// machine has (namespaces through bubblewrap, Landlock alone), beside the
// same child without a box, alternating, in the same run. The box is made
// once, as a toolkit does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/sandbox.h"
#include "base/subprocess.h"
#include "support/scoped.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

// The median start-and-wait time in microseconds, boxed and plain.
std::pair<double, double> Measure(const std::string& dir, const std::shared_ptr<const sandbox::Ruleset>& box) {
  std::vector<double> plain, boxed;
  auto run = [&](bool in_box) {
    SpawnOptions spawn{.argv = {"/bin/true"}, .dir = dir};
    if (in_box) spawn.sandbox = box;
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
  return {boxed[100], plain[100]};
}

}  // namespace

int main() {
  testing::TempDir dir;
  sandbox::Policy policy{.mode = sandbox::Mode::kRequired, .read_write = {dir.path()}};
  struct Kind {
    const char* name;
    bool available;
    bool no_namespaces;
    const char* target;
  } kinds[] = {
      {"namespaces (bubblewrap)", sandbox::NamespacesAvailable(), false, "the price of the mount, PID and network namespaces"},
      {"Landlock alone", sandbox::SupportedAbi() > 0, true, "target < 1000 us more"},
  };
  for (const Kind& k : kinds) {
    if (!k.available) {
      std::printf("%s: not on this machine\n", k.name);
      continue;
    }
    sandbox::PretendNoNamespacesForTesting(k.no_namespaces);
    auto [boxed, plain] = Measure(dir.path(), sandbox::Prepare(policy).value());
    std::printf("start and wait /bin/true, %s: %.0f us in the box, %.0f us without, %.0f us more (median of 201; %s)\n",
                k.name, boxed, plain, boxed - plain, k.target);
    sandbox::PretendNoNamespacesForTesting(false);
  }
  return 0;
}
