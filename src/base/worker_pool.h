// Threads kept for reuse by work that may block for long (a request's
// handler): a task runs at once, on an idle worker or, when every worker is
// busy, on a new thread, so no task waits behind another as it would on a
// fixed pool. At most max_idle workers wait for more work, each for at most
// idle_timeout; a burst leaves no crowd of threads behind.
//
//   WorkerPool pool({.max_idle = 4});
//   pool.Run([=] { Answer(request); });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tarnwick {

class WorkerPool {
 public:
  struct Options {
    size_t max_idle = 4;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  };
  explicit WorkerPool(Options options);
  // Idle workers end; running tasks finish on their threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Run(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick
