/*
 * Turns SIGINT and SIGTERM into ordinary function calls on a background thread. The signal handler
 * only writes the signal number as one byte to a pipe; the watcher thread reads it and calls the
 * handlers subscribed to that signal. Subscribing installs this machinery first, and destroying a
 * Subscription removes its handler. Interrupt stands apart: it uses SIGURG to break a thread out
 * of a blocking system call.
 */
#include "base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace tarnwick::signals {

namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  // The write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

struct Subscriber {
  std::set<int> signals;
  // Shared so that Deliver can keep the handler alive after its subscriber is erased.
  std::shared_ptr<Handler> handler;
};

class Watcher {
 public:
  static Watcher& Instance() {
    // Never destroyed: the watcher thread runs until the process ends.
    alignas(Watcher) static unsigned char storage[sizeof(Watcher)];
    static Watcher* w = ::new (storage) Watcher();
    return *w;
  }

  void Install() {
    std::lock_guard lock(mu_);
    if (installed_) return;
    installed_ = true;
    // The pipe must exist before the handlers are set, since OnSignal writes to it.
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    for (int signo : {SIGINT, SIGTERM}) {
      struct sigaction sa{};
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(signo, &sa, nullptr);
    }
    std::thread([this] { Run(); }).detach();
  }

  int Add(std::initializer_list<int> signals, Handler handler) {
    std::lock_guard lock(mu_);
    int id = next_id_++;
    subscribers_[id] = Subscriber{std::set<int>(signals), std::make_shared<Handler>(std::move(handler))};
    return id;
  }

  // Called from within the handler being removed, this returns at once, as waiting there for its
  // own end would deadlock.
  void Remove(int id) {
    std::unique_lock lock(mu_);
    subscribers_.erase(id);
    // A call in progress on the watcher thread must end before the handler's owner goes.
    if (running_ == id && std::this_thread::get_id() != watcher_id_) done_cv_.wait(lock, [&] { return running_ != id; });
  }

 private:
  void Run() {
    watcher_id_ = std::this_thread::get_id();
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(g_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      Deliver(b);
    }
  }

  void Deliver(int signo) {
    // Handlers are called from this copy without mu_ held, so they may themselves add or remove
    // subscriptions.
    std::vector<std::pair<int, std::shared_ptr<Handler>>> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, sub] : subscribers_) {
        if (sub.signals.count(signo)) targets.emplace_back(id, sub.handler);
      }
    }
    if (targets.empty()) {
      // Nobody listens: the signal's default action.
      ::signal(signo, SIG_DFL);
      ::raise(signo);
      return;
    }
    for (auto& [id, handler] : targets) {
      {
        std::lock_guard lock(mu_);
        // An earlier handler or another thread may have removed this one since the copy. Checking
        // and setting running_ under one lock means Remove either prevents the call or sees it
        // running.
        if (!subscribers_.count(id)) continue;
        running_ = id;
      }
      (*handler)(signo);
      {
        std::lock_guard lock(mu_);
        running_ = -1;
      }
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable done_cv_;
  bool installed_ = false;
  std::map<int, Subscriber> subscribers_;
  int next_id_ = 1;
  int running_ = -1;
  std::thread::id watcher_id_;
};

}  // namespace

Subscription::~Subscription() { Watcher::Instance().Remove(id_); }

void Install() { Watcher::Instance().Install(); }

void Interrupt(pthread_t thread) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa{};
    // An empty handler, not SIG_IGN: an ignored signal would not interrupt the call.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
    ::sigaction(SIGURG, &sa, nullptr);
  });
  ::pthread_kill(thread, SIGURG);
}

std::unique_ptr<Subscription> Subscribe(std::initializer_list<int> signals, Handler handler) {
  Install();
  return std::make_unique<Subscription>(Watcher::Instance().Add(signals, std::move(handler)));
}

}  // namespace tarnwick::signals
