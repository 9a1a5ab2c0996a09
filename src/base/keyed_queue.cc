/*
 * Post files a task under its key and puts the key in ready_; a worker takes a key from there,
 * runs one task unlocked, then puts the key back if more wait. mu_ guards the shared maps and
 * flags, and a key is in ready_ or running_, not both, which keeps its tasks in order.
 */
#include "base/keyed_queue.h"

#include <algorithm>

namespace tarnwick {

KeyedQueue::KeyedQueue(size_t workers, size_t max_pending_per_key) : max_pending_(max_pending_per_key) {
  for (size_t i = 0; i < std::max<size_t>(1, workers); ++i) workers_.emplace_back([this] { Work(); });
}

KeyedQueue::~KeyedQueue() { Stop(); }

bool KeyedQueue::Post(const std::string& key, std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  std::deque<std::function<void()>>& tasks = pending_[key];
  if (tasks.size() >= max_pending_) return false;
  tasks.push_back(std::move(task));
  // With more than one task waiting the key is already in ready_, or Work will requeue it after
  // the current task.
  if (tasks.size() == 1 && !running_.contains(key)) {
    ready_.push_back(key);
    wake_.notify_one();
  }
  return true;
}

void KeyedQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    pending_.clear();
    ready_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  workers_.clear();
}

void KeyedQueue::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.empty()) continue;
    std::function<void()> task = std::move(it->second.front());
    it->second.pop_front();
    running_.insert(key);
    lock.unlock();
    task();
    // Destroys the task's captures while unlocked, before the key may run again.
    task = nullptr;
    lock.lock();
    running_.erase(key);
    // Looked up afresh: Stop may have cleared pending_ meanwhile.
    it = pending_.find(key);
    if (it == pending_.end()) continue;
    if (it->second.empty()) {
      pending_.erase(it);
    } else if (!stopping_) {
      // Behind the keys already waiting: one busy chat cannot hog a worker.
      ready_.push_back(key);
      wake_.notify_one();
    }
  }
}

}  // namespace tarnwick
