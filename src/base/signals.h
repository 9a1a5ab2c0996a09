// Process signals reach the program through one watcher thread: a handler
// installed for each watched signal only writes its number to a pipe, and the
// watcher calls the subscribers on its own thread. A signal that nobody has
// subscribed to takes its default action (the process ends).
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

namespace tarnwick::signals {

using Handler = std::function<void(int signo)>;

// Unsubscribes when destroyed (waiting for a running call to finish).
class Subscription {
 public:
  explicit Subscription(int id) : id_(id) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  int id_;
};

// Starts watching SIGINT and SIGTERM; safe to call more than once.
void Install();

// Calls handler on the watcher thread for every arrival of one of the signals.
[[nodiscard]] std::unique_ptr<Subscription> Subscribe(std::initializer_list<int> signals, Handler handler);

}  // namespace tarnwick::signals
