// One QQ bot connected and idle: the resident memory and CPU of the whole
// program (the tarnwick binary with a "qq" terminal on a local platform),
// beside the same binary serving only the console, measured in the same run.
//
//   qq_gateway_bench <path of the tarnwick binary>

#include <cstdio>
#include <filesystem>

#include "idle_bot.h"
#include "support/fake_qq.h"

using namespace tarnwick;
using namespace tarnwick::bench;
using namespace std::chrono_literals;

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
  Idle bot = MeasureIdle(binary,
                     "[[terminals]]\ntype = \"qq\"\napp_id = \"app1\"\napp_secret = \"s\"\nuser_open_id = \"boss\"\n"
                     "base_url = \"" + qq.base_url() + "\"\ntoken_url = \"" + qq.token_url() + "\"\n",
                     [&] { return qq.ready(); });
  Idle console = MeasureIdle(binary, "[[terminals]]\ntype = \"console\"\n", [] { return true; });
  std::printf("one QQ bot connected and idle: %ld KiB resident, %.1f ms CPU per minute "
              "(the same binary with the console only: %ld KiB, %.1f ms per minute)\n",
              bot.rss_kb, bot.cpu_ms_per_minute, console.rss_kb, console.cpu_ms_per_minute);
}
