// The Weixin long-poll loop: the CPU the receiver uses while nobody writes
// (beside the CPU the local platform spends answering the same polls), and
// the delay from a message reaching the platform to its handler (beside one
// plain request to the same server).

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "measure.h"
#include "logger/logger.h"
#include "platform/weixin/receiver.h"
#include "support/fake_weixin.h"

using namespace tarnwick;
using namespace tarnwick::bench;
using namespace tarnwick::platform::weixin;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int main() {
  logger::SilentMode = true;
  testing::FakeWeixin platform;
  // The real platform holds a poll about 35 s; a shorter hold is the harder case.
  constexpr auto kHold = 2s;
  constexpr auto kIdle = 20s;
  platform.set_hold(kHold);
  auto client = std::make_shared<Client>(Config{platform.base_url(), "", "tok", "bot", "alice"});
  Receiver receiver(client, {});

  std::mutex mu;
  std::condition_variable arrived;
  size_t handled = 0;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread polling([&] {
    (void)receiver.Start(ctx, [&](const Context&, const Message&) {
      std::lock_guard lock(mu);
      ++handled;
      arrived.notify_all();
    });
  });
  std::this_thread::sleep_for(500ms);

  double cpu_before = CpuMs();
  int64_t server_before = platform.server_cpu_ns();
  size_t polls_before = platform.poll_cursors().size();
  std::this_thread::sleep_for(kIdle);
  double cpu = CpuMs() - cpu_before;
  double server = (platform.server_cpu_ns() - server_before) / 1e6;
  size_t polls = platform.poll_cursors().size() - polls_before;
  double per_minute = 60.0 / std::chrono::duration<double>(kIdle).count();
  std::printf("idle poll loop (%lld s hold, %zu polls in %lld s): receiver %.1f ms CPU per minute (%.3f%% of a core); "
              "the platform answering them: %.1f ms per minute\n",
              static_cast<long long>(kHold.count()), polls, static_cast<long long>(kIdle.count()),
              (cpu - server) * per_minute, (cpu - server) / Ms(kIdle) * 100, server * per_minute);

  std::vector<double> delivery, plain;
  http::Client probe;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    platform.Push(testing::FakeWeixin::Text("alice", "m" + std::to_string(i)));
    std::unique_lock lock(mu);
    arrived.wait(lock, [&] { return handled == static_cast<size_t>(i + 1); });
    delivery.push_back(Ms(Clock::now() - start));
    lock.unlock();
    start = Clock::now();
    (void)probe.Do(Context::Background(), {.method = "POST", .url = platform.base_url() + "/ilink/bot/getconfig", .body = "{}"});
    plain.push_back(Ms(Clock::now() - start));
  }
  std::printf("delivery, platform to handler: median %.2f ms (one plain request to the same server: %.2f ms)\n",
              Median(delivery), Median(plain));
  ctx.Cancel();
  polling.join();
}
