/*
 * Keeps a tree of nodes linked child to parent: cancellation travels down through stop callbacks,
 * value lookups walk up. Derive gives a context its own cancel state and hooks it to the nearest
 * state above, while WithValue adds a node that borrows that state. A parent's cancel, an explicit
 * Cancel and the timer thread all end in CancelWith, where the first reason wins. The timer holds
 * weak references, so a pending deadline keeps no context alive.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

namespace tarnwick {

namespace {
constexpr int kRunning = 0;
constexpr int kCanceled = 1;
constexpr int kDeadline = 2;
}  // namespace

struct Context::CancelState {
  std::stop_source source;
  std::atomic<int> reason{kRunning};
  std::optional<Clock::time_point> deadline;
  uint64_t timer_id = 0;
  // Declared last so it is unregistered first: it points at this state.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  // The exchange lets one caller through, so a deadline firing after a Cancel leaves kCanceled in
  // place. The reason is stored before the stop is requested: callbacks run inside request_stop,
  // on this thread, and those of derived contexts read it there.
  void CancelWith(int why) {
    int expected = kRunning;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
  ~CancelState();
};

struct Context::Node {
  // This node's own state, or the nearest ancestor's (which `parent` keeps
  // alive); null for Background.
  CancelState* cancel = nullptr;
  // Set by Derive alone; a value node leaves it false, so Cancel on it does nothing instead of
  // cancelling the context it came from.
  bool owns_cancel = false;
  std::shared_ptr<const Node> parent;
  std::string key;
  std::any value;
};

namespace {

// A cancellable node and its state in one allocation. The state goes first
// (the reverse of the order here): it unhooks from its parent's state, which
// the node keeps alive.
struct CancelNode {
  Context::Node node;
  Context::CancelState state;
};

// One thread fires every deadline in the process; it sleeps while none is due.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Never destroyed: contexts may still be released while the process exits.
    alignas(DeadlineTimer) static unsigned char storage[sizeof(DeadlineTimer)];
    static DeadlineTimer* timer = ::new (storage) DeadlineTimer();
    return *timer;
  }

  uint64_t Add(Context::Clock::time_point when, std::weak_ptr<Context::CancelState> state) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    uint64_t id = next_id_++;
    // A later entry needs no wake-up: the thread already sleeps until a sooner time and then reads
    // the queue afresh.
    bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(Key{when, id}, std::move(state));
    index_.emplace(id, when);
    if (earliest) cv_.notify_one();
    return id;
  }

  // Finds nothing once the deadline has fired, since Run drops both entries first.
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(Key{it->second, id});
    index_.erase(it);
  }

 private:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      Context::Clock::time_point due = first->first.first;  // a copy: the entry may go while we wait
      if (due > Context::Clock::now()) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::weak_ptr<Context::CancelState> weak = std::move(first->second);
      index_.erase(first->first.second);
      queue_.erase(first);
      // Unlocked because CancelWith runs callers' callbacks, and because this reference may be the
      // last: the state's destructor then calls Remove, which takes mu_ itself.
      lock.unlock();
      if (auto state = weak.lock()) state->CancelWith(kDeadline);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::CancelState>> queue_;
  std::unordered_map<uint64_t, Context::Clock::time_point> index_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

Context::CancelState::~CancelState() {
  if (timer_id != 0) DeadlineTimer::Instance().Remove(timer_id);
}

Context Context::Background() {
  static const std::shared_ptr<const Node> root = std::make_shared<Node>();
  return Context(root);
}

Context Context::Derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto both = std::make_shared<CancelNode>();
  CancelState* state = &both->state;
  CancelState* up = parent.node_->cancel;
  std::optional<Clock::time_point> inherited = up ? up->deadline : std::nullopt;
  // With a parent due in 5 s, asking for 10 s keeps the parent's deadline and relies on the link
  // below; asking for 2 s needs a timer entry.
  bool own_timer = deadline && (!inherited || *deadline < *inherited);
  state->deadline = own_timer ? deadline : inherited;
  both->node.cancel = state;
  both->node.owns_cancel = true;
  both->node.parent = parent.node_;
  if (up) {
    // Runs at once when the parent is already cancelled, so the parent's reason beats a deadline
    // that has also passed.
    state->parent_link.emplace(up->source.get_token(), [state, up] { state->CancelWith(up->reason.load()); });
  }
  if (own_timer) {
    if (*deadline <= Clock::now()) {
      state->CancelWith(kDeadline);
    } else {
      state->timer_id = DeadlineTimer::Instance().Add(*deadline, std::shared_ptr<CancelState>(both, state));
    }
  }
  const Node* node = &both->node;
  // Points at the node but owns the whole allocation, state included.
  return Context(std::shared_ptr<const Node>(std::move(both), node));
}

Context Context::WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return Derive(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto node = std::make_shared<Node>();
  node->cancel = parent.node_->cancel;
  node->parent = parent.node_;
  node->key = std::move(key);
  node->value = std::move(value);
  return Context(std::move(node));
}

void Context::Cancel() const {
  if (node_->owns_cancel) node_->cancel->CancelWith(kCanceled);
}

bool Context::Done() const { return node_->cancel && node_->cancel->source.stop_requested(); }

Status Context::Err() const {
  if (!node_->cancel) return Ok();
  switch (node_->cancel->reason.load()) {
    case kCanceled:
      return Error::Canceled();
    case kDeadline:
      return Error::DeadlineExceeded();
    default:
      return Ok();
  }
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return node_->cancel ? node_->cancel->deadline : std::nullopt;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this local variable: a stop request or the timeout ends the wait.
  cv.wait_for(lock, token(), timeout, [] { return false; });
  return Done();
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token(), [] { return false; });
}

// Null on a context that nothing can cancel. Otherwise fn runs on the cancelling thread, which for
// a deadline is the shared timer thread, so a slow fn delays other deadlines.
CancelHook Context::OnCancel(std::function<void()> fn) const {
  if (!node_->cancel) return nullptr;
  return std::make_unique<std::stop_callback<std::function<void()>>>(token(), std::move(fn));
}

std::stop_token Context::token() const {
  return node_->cancel ? node_->cancel->source.get_token() : std::stop_token();
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // An empty value is passed over and doesn't hide one stored under the same key further up. The
    // result points into the node, so it lasts as long as some context holds that node.
    if (n->value.has_value() && n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace tarnwick
