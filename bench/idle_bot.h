// The resident memory and CPU of the whole program while it idles: the
// tarnwick binary started in a directory of its own with a configuration,
// measured for 20 s once it is ready.
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <thread>

#include "base/subprocess.h"
#include "measure.h"
#include "support/fake_openai.h"
#include "support/scoped.h"

namespace tarnwick::bench {

struct Idle {
  long rss_kb;
  double cpu_ms_per_minute;
};

inline Idle MeasureIdle(const std::string& binary, const std::string& toml, const std::function<bool()>& ready) {
  using namespace std::chrono_literals;
  testing::TempDir dir, home;
  testing::FakeOpenAI model;
  dir.Write("tarnwick.toml", toml);
  SpawnOptions spawn{.argv = {binary}};
  spawn.dir = dir.path();
  spawn.env = EnvironWith({{"HOME", home.path()}, {"OPENAI_API_KEY", "sk-bench"}, {"OPENAI_BASE_URL", model.base_url()}});
  spawn.in = Stdio::kPipe;
  spawn.out = Stdio::kNull;
  spawn.err = Stdio::kNull;
  Child child = std::move(Child::Spawn(spawn).value());
  std::string pid = std::to_string(child.pid());
  for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(2s);
  constexpr auto kIdle = 20s;
  double before = ProcessCpuMs(pid);
  std::this_thread::sleep_for(kIdle);
  Idle idle{RssKb(pid), (ProcessCpuMs(pid) - before) * 60.0 / 20.0};
  ::kill(child.pid(), SIGTERM);
  (void)child.Wait();
  return idle;
}

}  // namespace tarnwick::bench
