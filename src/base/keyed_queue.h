// Work for many conversations on a few threads: the tasks of one key run one
// at a time, in the order they were posted; different keys run side by side
// on a fixed pool. Each key's backlog is bounded, so a flood from one chat
// can neither exhaust memory nor starve the others.
//
//   KeyedQueue queue(4, 32);
//   if (!queue.Post("group-42", [=] { Handle(message); })) Warn("dropped");
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {

class KeyedQueue {
 public:
  KeyedQueue(size_t workers, size_t max_pending_per_key);
  // Stop().
  ~KeyedQueue();
  KeyedQueue(const KeyedQueue&) = delete;
  KeyedQueue& operator=(const KeyedQueue&) = delete;

  // False, and the task is dropped, when the key already has
  // max_pending_per_key tasks waiting or the queue is stopped.
  bool Post(const std::string& key, std::function<void()> task);
  // Drops the waiting tasks and returns when the running ones have ended.
  void Stop();

 private:
  void Work();

  const size_t max_pending_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::deque<std::function<void()>>> pending_;
  std::set<std::string> running_;  // keys with a task on a worker
  std::deque<std::string> ready_;        // keys with waiting tasks and none running
  std::vector<std::thread> workers_;
};

}  // namespace tarnwick
