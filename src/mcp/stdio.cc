#include "mcp/stdio.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/fd.h"
#include "base/line_reader.h"
#include "base/scheduling.h"
#include "base/signals.h"

namespace tarnwick::mcp {

namespace {
constexpr size_t kMaxMessageBytes = 64 << 20;
// Threads kept waiting to take over receiving; more are started when more
// requests run at once, and end when they finish.
constexpr int kSpareReceivers = 1;
// How long a handler may keep the right passed on before the spare thread
// takes it: what a cancellation or a ping waits behind a long request at
// most, and what saves waking the spare for every quick one. While requests
// keep coming the timer fires once per interval for nothing, and that wake
// competes for a core with the client; at 2 ms it was the slowest 1% of
// round trips, at 20 ms it is lost in the noise.
constexpr long kPatienceNs = 20'000'000;
}  // namespace

// One thread at a time holds the right to receive. A request handler that
// runs on that thread passes the right on (HandOffReceiving) and answers
// from there; when it is done and nobody has taken the right yet, it takes
// it back, so a quick request is read, handled and answered on one thread.
// The spare thread takes the right once a handler has kept it passed on
// for kPatienceNs: a timer wakes it, not every hand-off. The timer is not
// disarmed when the right comes back: a spare woken early finds the right
// held, or not yet due, and waits again, so a run of quick requests costs
// one timer per kPatienceNs rather than two calls each.
//
// The holder reads with a plain blocking read: one system call a message,
// where a poll that a Close could wake would make two. Close wakes it with
// a signal instead, repeated until it is out of the read.
struct LineTransport::Shared {
  Shared(int in_fd, int out_fd)
      : out_fd(out_fd),
        reader(in_fd),
        patience(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    reader.set_interruptible(true);
  }

  int out_fd;
  std::mutex write_mu;
  bool answer_parse_errors = false;

  LineReader reader;  // used by the thread that holds the right only
  Context ctx = Context::WithCancel(Context::Background());
  MessageHandler on_message;
  TextHandler on_text;  // offered each line first, when set
  CloseHandler on_close;

  UniqueFd patience;  // a timer armed at a hand-off; it wakes the spare
  UniqueFd wake;      // readable once the input ended or Close was called

  std::mutex mu;
  std::condition_variable closed_cv;  // Close waits here for the read to end
  bool held = false;                  // a thread holds the right to receive
  std::thread::id holder;             // which one
  bool reading = false;               // the holder is inside a read of in_fd
  pthread_t reader_thread{};          // the holder, while reading
  bool ended = false;                 // input ended or Close was called
  bool armed = false;                 // the patience timer runs
  // When the right passed on may be taken: kPatienceNs after a hand-off to
  // a waiting spare, at once after one to a new thread (and at the start).
  std::chrono::steady_clock::time_point due;
  int spare = 0;                      // threads waiting for the right

  // Writes one message and its newline.
  Status Write(std::string line);
  void Arm();  // under mu: the timer fires by `due` at the latest
  void End();         // under mu
  // Waits (without mu) until the patience timer fires or the end; true
  // when the timer fired.
  bool WaitAsSpare();
  // What each receiving thread runs: wait for the right, receive with it.
  static void Run(std::shared_ptr<Shared> self);
  // Receives and dispatches until the input ends or a handler hands off
  // and another thread has taken over; false when the input ended.
  bool Receive();
};

Status LineTransport::Shared::Write(std::string line) {
  line += '\n';
  std::lock_guard lock(write_mu);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(out_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::FromErrno(errno, "write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void LineTransport::Shared::Arm() {
  if (armed) return;  // it fires no later than any `due` set since
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - std::chrono::steady_clock::now());
  itimerspec when{};
  when.it_value.tv_nsec = std::clamp<long>(wait.count(), 1, kPatienceNs);
  ::timerfd_settime(patience.get(), 0, &when, nullptr);
  armed = true;
}

void LineTransport::Shared::End() {
  ended = true;
  held = false;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
}

bool LineTransport::Shared::WaitAsSpare() {
  pollfd fds[2] = {{patience.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  uint64_t expirations;
  return ::read(patience.get(), &expirations, sizeof expirations) == sizeof expirations;
}

void LineTransport::Shared::Run(std::shared_ptr<Shared> self) {
  // A peer waits on each answer: on a loaded machine, a message is read and
  // answered ahead of the CPU-bound work beside it.
  AskForShortSlices();
  std::unique_lock lock(self->mu);
  while (!self->ended) {
    if (self->held || std::chrono::steady_clock::now() < self->due) {
      // Another thread receives, or a handler passed the right on only
      // now: wait as the spare, unless enough wait.
      if (self->spare >= kSpareReceivers) break;
      if (!self->held) self->Arm();
      self->spare++;
      lock.unlock();
      bool fired = self->WaitAsSpare();
      lock.lock();
      self->spare--;
      if (fired) self->armed = false;
      continue;
    }
    self->held = true;
    self->holder = std::this_thread::get_id();
    lock.unlock();
    bool more = self->Receive();
    lock.lock();
    if (!more) break;
  }
}

bool LineTransport::Shared::Receive() {
  Error why("connection closed");
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (holder != std::this_thread::get_id() || !held) {
        // A handler passed the right on. Take it back if nobody has.
        if (held || ended) return !ended;
        held = true;
        holder = std::this_thread::get_id();
      }
      if (ended) return false;
      reading = true;
      reader_thread = ::pthread_self();
    }
    Result<std::optional<std::string_view>> line = reader.NextLine(Context::Background(), kMaxMessageBytes);
    {
      std::lock_guard lock(mu);
      reading = false;
      if (ended) closed_cv.notify_all();
    }
    if (ctx.Done()) {  // Close has run: nothing more is handled
      why = ctx.Err().error();
      break;
    }
    if (!line.ok() && line.error().Is(ErrorCode::kCanceled)) continue;  // a stray signal
    if (!line.ok() && line.error().Is(ErrorCode::kInvalidArgument)) {
      // The reader has skipped the line; the peer learns why and the
      // connection goes on.
      if (answer_parse_errors) (void)Write(EncodeJson(ErrorResponse(Json(), kInvalidRequest, "Message longer than 64 MiB")));
      continue;
    }
    if (!line.ok()) {
      why = std::move(line).error();
      break;
    }
    if (!line->has_value()) break;
    if ((*line)->empty()) continue;
    if (on_text && on_text(**line)) continue;
    Result<Json> message = ParseJson(**line);
    if (!message.ok()) {
      if (answer_parse_errors) (void)Write(EncodeJson(ErrorResponse(Json(), kParseError, "Parse error")));
      continue;
    }
    on_message(std::move(message).value());
  }
  {
    std::lock_guard lock(mu);
    End();
  }
  on_close(why);
  return false;
}

LineTransport::LineTransport(int in_fd, int out_fd) : shared_(std::make_shared<Shared>(in_fd, out_fd)) {}

LineTransport::~LineTransport() { LineTransport::Close(); }

void LineTransport::set_answer_parse_errors(bool on) { shared_->answer_parse_errors = on; }

Status LineTransport::Start(MessageHandler on_message, CloseHandler on_close) {
  shared_->on_message = std::move(on_message);
  shared_->on_close = std::move(on_close);
  std::thread(Shared::Run, shared_).detach();
  return Ok();
}

bool LineTransport::HandOffReceiving() {
  std::lock_guard lock(shared_->mu);
  if (!shared_->patience.valid() || !shared_->wake.valid()) return false;
  if (!shared_->held || shared_->holder != std::this_thread::get_id() || shared_->ended) return false;
  shared_->held = false;
  if (shared_->spare == 0) {
    shared_->due = std::chrono::steady_clock::now();
    std::thread(Shared::Run, shared_).detach();
  } else {
    shared_->due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kPatienceNs);
    shared_->Arm();
  }
  return true;
}

void LineTransport::OfferText(TextHandler handler) { shared_->on_text = std::move(handler); }

Status LineTransport::Send(const Context&, const Json& message) { return shared_->Write(EncodeJson(message)); }

Status LineTransport::SendEncoded(const Context&, std::string message) { return shared_->Write(std::move(message)); }

void LineTransport::Close() {
  shared_->ctx.Cancel();
  std::unique_lock lock(shared_->mu);
  shared_->End();
  // Nobody reads our file descriptor once we return (its owner may close
  // it), unless the read is our own caller's. The reader holds mu to leave
  // its read, so it lives while it is signalled.
  auto out = [&] { return !shared_->reading || shared_->holder == std::this_thread::get_id(); };
  while (!out()) {
    signals::Interrupt(shared_->reader_thread);
    shared_->closed_cv.wait_for(lock, std::chrono::milliseconds(1), out);
  }
}

Result<std::unique_ptr<ProcessTransport>> ProcessTransport::Spawn(const SpawnOptions& options) {
  SpawnOptions o = options;
  o.in = Stdio::kPipe;
  o.out = Stdio::kPipe;
  o.err = Stdio::kInherit;
  Child child = TRY(Child::Spawn(o));
  return std::unique_ptr<ProcessTransport>(new ProcessTransport(std::move(child)));
}

ProcessTransport::ProcessTransport(Child child)
    : LineTransport(child.stdout_fd().get(), child.stdin_fd().get()), child_(std::move(child)) {}

ProcessTransport::~ProcessTransport() { ProcessTransport::Close(); }

void ProcessTransport::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Closing its input asks the server to end; it gets a moment before the kill.
  child_.stdin_fd().reset();
  for (int i = 0; i < 20 && !child_.TryWait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  child_.Kill(SIGTERM);
  for (int i = 0; i < 50 && !child_.TryWait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  child_.Kill(SIGKILL);
  LineTransport::Close();
}

}  // namespace tarnwick::mcp
