/*
 * Starts children with posix_spawn and runs them to their end. Spawn collects the stream wiring,
 * signal state and process group in spawn attributes, then hands the pid and the parent's pipe
 * ends to a Child. The reaped_ flag records whether the Child still owes a waitpid; Wait, TryWait,
 * Detach and the destructor all go by it. RunProcess builds on Spawn with one poll loop that
 * watches the pipes, a pidfd for the child's exit and an eventfd for cancellation.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/child_env.h"

namespace tarnwick {

namespace {

// How long RunProcess goes on reading output after the child itself has exited.
constexpr auto kExitGrace = std::chrono::milliseconds(200);

// Exit code 3 gives code 3 and signal 0; death by SIGKILL gives code -1 and signal 9, so ok() is
// false for both.
ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.code = -1;
  }
  return s;
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile. The copy dup2
  // makes for the child does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Wires one standard stream of the child; returns the parent's end of a pipe.
Result<UniqueFd> SetUpStream(posix_spawn_file_actions_t* fa, Stdio mode, int target,
                             std::vector<UniqueFd>& child_ends) {
  switch (mode) {
    case Stdio::kInherit:
      return UniqueFd();
    case Stdio::kNull:
      posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      return UniqueFd();
    case Stdio::kPipe: {
      Pipe p = TRY(MakePipe());
      bool child_reads = target == 0;
      UniqueFd& child_end = child_reads ? p.read : p.write;
      posix_spawn_file_actions_adddup2(fa, child_end.get(), target);
      // The file action stores only the descriptor's number, so the child's end has to stay open
      // until posix_spawn has run.
      child_ends.push_back(std::move(child_end));
      return std::move(child_reads ? p.write : p.read);
    }
  }
  return UniqueFd();
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Result<Child> Child::Spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return Error("no program to run", ErrorCode::kInvalidArgument);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Frees both spawn objects on every return below, including the early ones hidden in TRY.
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  Child child;
  // Closed when Spawn returns. If the parent kept a write end open, it would never see end of file
  // on that output.
  std::vector<UniqueFd> child_ends;
  child.in_ = TRY(SetUpStream(&fa, options.in, 0, child_ends));
  child.out_ = TRY(SetUpStream(&fa, options.out, 1, child_ends));
  child.err_ = TRY(SetUpStream(&fa, options.err, 2, child_ends));
  // File actions run in the order they were added, so this must follow the dup2 actions, whose
  // source descriptors it closes.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());

  // Ignored signals and the blocked mask survive an exec, so both are reset for the child.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child leader of a new group whose id equals its pid, which Kill relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // In a box, the box's own launcher may come first.
  std::vector<std::string> command =
      options.sandbox ? TRY(sandbox::Command(*options.sandbox, options.argv, options.dir)) : options.argv;
  std::vector<char*> argv;
  // The pointers refer to the strings in command, which must stay unchanged until the spawn is
  // done.
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Without an environment of the caller's, ours less our own secrets.
  std::vector<std::string> inherited;
  if (!options.env) inherited = ChildEnviron(EnvPolicy::kOurSecrets);
  std::vector<char*> envp;
  for (const auto& e : options.env ? *options.env : inherited) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char** env = envp.data();

  pid_t pid;
  bool has_slash = command[0].find('/') != std::string::npos;
  int rc = 0;
  // The outcome of the spawn travels in rc as an error number; the returned status is left to the
  // sandbox call.
  auto spawn = [&] {
    rc = has_slash ? posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env)
                   : posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), env);
    return Ok();
  };
  if (options.sandbox) {
    TRY(sandbox::RunRestricted(*options.sandbox, spawn));
  } else {
    (void)spawn();
  }
  if (rc != 0) {
    Error err = Error::FromErrno(rc, "exec: " + options.argv[0]);
    // ENOENT can mean a missing program or a missing working directory. The access check tells
    // them apart, and its errno then describes the directory.
    if (!options.dir.empty() && rc == ENOENT && ::access(options.dir.c_str(), X_OK) != 0) {
      err = Error::FromErrno(errno, "chdir " + options.dir);
    }
    return err;
  }
  // Set only after a successful start, so on the error returns above the destructor has nothing to
  // kill or wait for.
  child.pid_ = pid;
  child.reaped_ = false;
  return child;
}

// The source is left with pid -1 and marked as reaped, so its destructor touches no process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  Child incoming(std::move(other));
  std::swap(pid_, incoming.pid_);
  std::swap(reaped_, incoming.reaped_);
  std::swap(in_, incoming.in_);
  std::swap(out_, incoming.out_);
  std::swap(err_, incoming.err_);
  return *this;  // incoming now holds the old child and ends it
}

Child::~Child() {
  if (!reaped_) {
    // The pid is not reaped yet and so cannot have been reused; the kill also keeps the wait below
    // from lasting as long as the program would.
    Kill(SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

void Child::Kill(int sig) {
  // A negative pid addresses the whole group. Without the guard, a pid_ of -1 would turn into a
  // signal to process 1.
  if (pid_ > 0) ::kill(-pid_, sig);
}

Result<ExitStatus> Child::Wait() {
  if (reaped_) return Error("process already waited for");
  int status;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno != EINTR) return Error::FromErrno(errno, "wait");
  }
  reaped_ = true;
  return FromWaitStatus(status);
}

std::optional<ExitStatus> Child::TryWait() {
  if (reaped_) return std::nullopt;
  int status;
  // A child still running (0) and a failed call (-1) both give no status. The status is handed out
  // once; later calls return none.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  reaped_ = true;
  return FromWaitStatus(status);
}

void Child::Detach() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (reaped_) return;
  // Ownership passes to the thread, so the destructor neither kills nor waits. The thread copies
  // the pid because this object may be gone by then.
  reaped_ = true;
  std::thread([pid = pid_] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<RunResult> RunProcess(const Context& ctx, SpawnOptions options, const RunOptions& run) {
  TRY(ctx.Err());
  // Without input the child reads /dev/null and sees end of file at once.
  options.in = run.input.empty() ? Stdio::kNull : Stdio::kPipe;
  options.out = Stdio::kPipe;
  options.err = Stdio::kPipe;
  Child child = TRY(Child::Spawn(options));

  // A pidfd becomes readable when the process ends, so the exit can be polled together with the
  // pipes. On an early return from here on, child's destructor kills the group.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  if (!exited.valid()) return Error::FromErrno(errno, "pidfd_open");
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error::FromErrno(errno, "eventfd");
  // Declared after wake, so it is destroyed before the descriptor it writes to is closed.
  CancelHook hook = ctx.OnCancel([fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  // A blocking write of large input could stall while the child itself waits for its output to be
  // read, and neither side would move.
  if (child.stdin_fd().valid()) SetNonBlocking(child.stdin_fd().get());
  std::string_view pending_input = run.input;

  RunResult result;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (run.timeout) deadline = Clock::now() + *run.timeout;
  std::optional<Clock::time_point> drain_until;  // set once the child has exited
  bool cancelled = false;

  // Does one read per round; end of file or an error closes the stream. Bytes past the limit are
  // still read so that the child does not block on a full pipe: with max_capture 10, 8 bytes kept
  // and 5 read, the total grows by 5 but only 2 are stored.
  auto drain = [&](UniqueFd& fd, std::string& keep, size_t& total) {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      fd.reset();
      return;
    }
    total += static_cast<size_t>(n);
    if (keep.size() < run.max_capture) keep.append(buf, std::min(static_cast<size_t>(n), run.max_capture - keep.size()));
  };

  for (;;) {
    bool leader_running = !drain_until.has_value();
    if (!leader_running && !child.stdout_fd().valid() && !child.stderr_fd().valid()) break;

    std::vector<pollfd> fds;
    auto watch = [&](int fd, short events) {
      fds.push_back({fd, events, 0});
      return fds.size() - 1;
    };
    // SIZE_MAX marks a descriptor not watched in this round; the others hold their index in fds.
    size_t no = SIZE_MAX, ne = SIZE_MAX, ni = SIZE_MAX, nx = SIZE_MAX;
    if (child.stdout_fd().valid()) no = watch(child.stdout_fd().get(), POLLIN);
    if (child.stderr_fd().valid()) ne = watch(child.stderr_fd().get(), POLLIN);
    if (child.stdin_fd().valid()) ni = watch(child.stdin_fd().get(), POLLOUT);
    if (leader_running) nx = watch(exited.get(), POLLIN);
    size_t nw = watch(wake.get(), POLLIN);

    int timeout_ms = -1;
    Clock::time_point now = Clock::now();
    // After the exit only the grace period counts. Once a time-out has fired its deadline is
    // spent, and poll waits for the exit without a limit.
    std::optional<Clock::time_point> next = drain_until;
    if (leader_running && deadline && !result.timed_out) next = deadline;
    if (next) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
      // The cast drops fractions, so 1.7 ms left becomes 1 and then 2. Without the extra
      // millisecond poll would wake early and spin until the time is reached.
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left + 1));
    }
    int rc = ::poll(fds.data(), fds.size(), timeout_ms);
    if (rc < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
    now = Clock::now();

    if (drain_until && now >= *drain_until) break;
    if (leader_running && deadline && !result.timed_out && now >= *deadline) {
      result.timed_out = true;
      // The loop goes on after the kill, so output already written and the exit itself are still
      // collected.
      child.Kill(SIGKILL);
    }
    if (rc <= 0) continue;
    if (fds[nw].revents) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake.get(), &v, sizeof v);
      cancelled = true;
      child.Kill(SIGKILL);
      break;
    }
    if (no != SIZE_MAX && fds[no].revents) drain(child.stdout_fd(), result.out, result.out_total);
    if (ne != SIZE_MAX && fds[ne].revents) drain(child.stderr_fd(), result.err, result.err_total);
    if (ni != SIZE_MAX && fds[ni].revents) {
      // The child no longer reads its input, so what is left of it is dropped.
      if (fds[ni].revents & (POLLERR | POLLHUP)) {
        child.stdin_fd().reset();
      } else {
        ssize_t n = ::write(child.stdin_fd().get(), pending_input.data(), pending_input.size());
        if (n > 0) pending_input.remove_prefix(static_cast<size_t>(n));
        // Closing after the last byte gives the child its end of file. A full pipe or an
        // interrupted call keeps the rest for a later round.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) child.stdin_fd().reset();
      }
    }
    if (nx != SIZE_MAX && fds[nx].revents) {
      // From here the pidfd is no longer watched, and the loop ends when both outputs close or the
      // grace runs out.
      drain_until = now + kExitGrace;
      child.stdin_fd().reset();
    }
  }

  // The child has exited or been killed by now; this reaps it before a cancellation is reported.
  result.status = TRY(child.Wait());
  if (cancelled) return ctx.Err().ok() ? Error::Canceled() : std::move(ctx.Err()).error();
  return result;
}

std::vector<std::string> EnvironWith(const std::vector<std::pair<std::string, std::string>>& overrides) {
  return ChildEnviron(EnvPolicy::kOurSecrets, {}, overrides);
}

}  // namespace tarnwick
