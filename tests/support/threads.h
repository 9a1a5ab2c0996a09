// The threads of a process as the kernel tells of them: how many this
// process runs (for tests that a connection holds none), and a thread's
// scheduler slice.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/file.h"

namespace tarnwick::testing {

inline size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
  return n;
}

// The thread count once it is below the limit, or after the wait: threads
// that have done their work take a moment to end on a busy machine.
inline size_t ThreadsOnceBelow(size_t limit, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  size_t n = ThreadsOfThisProcess();
  while (n >= limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = ThreadsOfThisProcess();
  }
  return n;
}

// The scheduler slice (ns) a /proc/.../sched file tells, such as
// "/proc/thread-self/sched"; 0 where it tells none.
inline int64_t SchedulerSlice(const std::string& sched_file) {
  Result<std::string> sched = ReadFile(sched_file);
  if (!sched.ok()) return 0;
  size_t at = sched->find("se.slice");
  size_t colon = at == std::string::npos ? at : sched->find(':', at);
  return colon == std::string::npos ? 0 : std::atoll(sched->c_str() + colon + 1);
}

}  // namespace tarnwick::testing
