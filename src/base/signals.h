// Process signals reach the program through one watcher thread: a handler
// installed for each watched signal only writes its number to a pipe, and the
// watcher calls the subscribers on its own thread. A signal that nobody has
// subscribed to takes its default action (the process ends).
#pragma once

#include <pthread.h>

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

// Wakes `thread` from a blocking system call, which then fails with EINTR:
// the signal used (SIGURG) gets a handler that does nothing and restarts
// no call. A wake sent just before the call starts is lost, so the waker
// repeats it until the thread says it is out. The caller keeps the thread
// alive meanwhile.
void Interrupt(pthread_t thread);

}  // namespace tarnwick::signals
