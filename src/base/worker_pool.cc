#include "base/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarnwick {

struct WorkerPool::State {
  explicit State(Options o) : options(o) {}

  const Options options;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;     // workers waiting
  size_t wakeups = 0;  // of them, those a task was posted for
  bool stopping = false;

  // The worker's loop; the state lives as long as any worker does.
  static void Work(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      if (!self->tasks.empty()) {
        std::function<void()> task = std::move(self->tasks.front());
        self->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the next wait
        lock.lock();
        continue;
      }
      if (self->stopping || self->idle >= self->options.max_idle) return;
      ++self->idle;
      bool woken = self->wake.wait_for(lock, self->options.idle_timeout,
                                       [&] { return self->wakeups > 0 || self->stopping; });
      --self->idle;
      if (!woken || self->wakeups == 0) return;  // timed out, or stopping
      --self->wakeups;
    }
  }
};

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>(options)) {}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
}

void WorkerPool::Run(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  if (state_->idle > state_->wakeups) {
    ++state_->wakeups;
    state_->wake.notify_one();
    return;
  }
  std::thread(State::Work, state_).detach();
}

}  // namespace tarnwick
