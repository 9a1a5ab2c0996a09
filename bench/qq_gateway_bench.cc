// One QQ bot connected and idle: the resident memory and CPU of the whole
// program (the tarnwick binary with a "qq" terminal on a local platform),
// beside the same binary serving only the console, measured in the same run.
//
//   qq_gateway_bench <path of the tarnwick binary>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/subprocess.h"
#include "measure.h"
#include "support/fake_openai.h"
#include "support/fake_qq.h"
#include "support/scoped.h"

using namespace tarnwick;
using namespace tarnwick::bench;
using namespace std::chrono_literals;

namespace {

struct Idle {
  long rss_kb;
  double cpu_ms_per_minute;
};

// Starts the binary with the configuration, lets it settle, then measures
// while nothing happens.
Idle Measure(const std::string& binary, const std::string& toml, const std::function<bool()>& ready) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qq_gateway_bench <tarnwick binary>\n");
    return 2;
  }
  // The child runs in a directory of its own.
  std::string binary = std::filesystem::absolute(argv[1]).string();
  testing::FakeQQ qq;
  // The platform's own interval; a bot idles between heartbeats.
  qq.set_heartbeat_interval(41250ms);
  Idle bot = Measure(binary,
                     "[[terminals]]\ntype = \"qq\"\napp_id = \"app1\"\napp_secret = \"s\"\nuser_open_id = \"boss\"\n"
                     "base_url = \"" + qq.base_url() + "\"\ntoken_url = \"" + qq.token_url() + "\"\n",
                     [&] { return qq.ready(); });
  Idle console = Measure(binary, "[[terminals]]\ntype = \"console\"\n", [] { return true; });
  std::printf("one QQ bot connected and idle: %ld KiB resident, %.1f ms CPU per minute "
              "(the same binary with the console only: %ld KiB, %.1f ms per minute)\n",
              bot.rss_kb, bot.cpu_ms_per_minute, console.rss_kb, console.cpu_ms_per_minute);
}
