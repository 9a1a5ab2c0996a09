// Timers: loading and scheduling 10,000 stored timers (beside parsing the
// same file as bare JSON), the CPU an idle process with 1,000 timers uses
// over two seconds, and the delay from a timer's due time to its delivery
// (beside the overshoot of a plain sleep to the same kind of deadline).

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "measure.h"
#include "base/file.h"
#include "logger/logger.h"
#include "support/scoped.h"
#include "timer/service.h"
#include "timer/zone.h"

using namespace tarnwick;
using namespace tarnwick::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Stores count timers, alternating between crontab and one-time entries, and returns the path for
// the service to load. The one-time entries lie in 2099, far beyond the run.
std::string Write(const testing::TempDir& dir, const std::string& name, int count) {
  std::string file = dir.Path(name);
  timer::TimerList list;
  const char* crons[] = {"0 9 * * 1-5", "*/15 * * * *", "30 2 1 * *", "0 0 1 1 *"};
  for (int i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      // Only even i come here, so i is halved first: 0, 2, 4, 6 pick entries 0, 1, 2, 3. A plain i
      // % 4 would reach only entries 0 and 2.
      timer::AddTimer(list, "crontab", crons[i / 2 % 4], "message " + std::to_string(i), "web", "w-1", false);
    } else {
      timer::AddTimer(list, "once", "2099-01-01 00:00:00", "message " + std::to_string(i), "", "", false);
    }
  }
  (void)timer::SaveTimers(file, list);
  return file;
}

}  // namespace

int main() {
  logger::SilentMode = true;
  testing::TempDir dir;
  // A crontab timer may fall due during the run, so delivery does no work that would add to the
  // figures.
  auto nothing = [](const Context&, const timer::Timer&) {};

  std::string big = Write(dir, "big.json", 10000);
  std::vector<double> start_ms, parse_ms;
  for (int round = 0; round < 7; ++round) {
    auto t0 = Clock::now();
    auto service = timer::TimerService::Start({.file = big, .deliver = nothing});
    start_ms.push_back(Ms(Clock::now() - t0));
    // Checked right after Start, because the time taken above covers the scheduling only if every
    // timer is in place when Start returns. A mismatch is reported but does not stop the run.
    if (service->scheduler().scheduled() != 10000) std::fprintf(stderr, "not all scheduled\n");
    service->Shutdown();
    // Restarting the clock here keeps Shutdown out of both figures. The reference includes reading
    // the file as well as parsing it.
    t0 = Clock::now();
    (void)ParseJson(ReadFile(big).value());
    parse_ms.push_back(Ms(Clock::now() - t0));
  }
  std::sort(start_ms.begin(), start_ms.end());
  std::sort(parse_ms.begin(), parse_ms.end());
  std::printf("load and schedule 10000 timers: %.1f ms (median of 7; target < 100 ms); bare JSON parse of the file: %.1f ms\n",
              start_ms[3], parse_ms[3]);

  {
    // The service lives only in this block, so it is gone before the delivery test. CpuMs covers
    // the whole process, and since this thread sleeps, the difference is what the service's own
    // work costs.
    auto service = timer::TimerService::Start({.file = Write(dir, "idle.json", 1000), .deliver = nothing});
    double before = CpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("CPU used in 2 s idle with 1000 timers: %.2f ms\n", CpuMs() - before);
  }

  // The callback captures these by reference, so they are declared before the service and outlive
  // it. The mutex guards delivered.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::system_clock::time_point> delivered;
  std::string file = dir.Path("fire.json");
  auto service = timer::TimerService::Start({.file = file,
                                             .deliver =
                                                 [&](const Context&, const timer::Timer&) {
                                                   std::lock_guard lock(mu);
                                                   delivered = std::chrono::system_clock::now();
                                                   cv.notify_all();
                                                 },
                                             .zone = timer::FindZone("UTC").value()});
  std::vector<double> delay, sleep_overshoot;
  for (int round = 0; round < 5; ++round) {
    // Timers are stored in whole seconds, so the due time is rounded up and moved one second on.
    // At 12:00:03.4 it becomes 12:00:05, leaving between one and two seconds to save and reload.
    auto due = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(1);
    timer::TimerList list;
    timer::AddTimer(list, "once", timer::FormatLocalTime(std::chrono::floor<std::chrono::seconds>(due), timer::FindZone("UTC").value()), "m", "", "", false);
    (void)timer::SaveTimers(file, list);
    service->Reload();
    std::unique_lock lock(mu);
    // The reset must come before the timer fires, or it would wipe out the delivery being waited
    // for.
    delivered.reset();
    // Waiting releases the mutex so that the callback can store its time. After five seconds
    // without a delivery the round adds no sample.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return delivered.has_value(); });
    if (delivered) delay.push_back(std::chrono::duration<double, std::milli>(*delivered - due).count());
    lock.unlock();
    // The reference also wakes at a whole second, so both figures measure lateness against the
    // same kind of deadline.
    auto target = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
    std::this_thread::sleep_until(target);
    sleep_overshoot.push_back(std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - target).count());
  }
  std::sort(delay.begin(), delay.end());
  std::sort(sleep_overshoot.begin(), sleep_overshoot.end());
  // Index 2 is the median only when all five rounds delivered; with fewer samples it might not
  // even exist.
  if (delay.size() == 5) {
    std::printf("due time to delivery: %.2f ms (median of 5; target < 50 ms); plain sleep overshoot: %.2f ms\n",
                delay[2], sleep_overshoot[2]);
  } else {
    std::printf("due time to delivery: only %zu of 5 timers delivered\n", delay.size());
  }
  service->Shutdown();
  return 0;
}
