// The number of threads this process runs, for tests that a connection
// holds none.
#pragma once

#include <filesystem>

namespace tarnwick::testing {

inline size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
  return n;
}

}  // namespace tarnwick::testing
