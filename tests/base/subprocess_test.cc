/*
 * Starts real shell commands and checks what comes back: captured streams, exit codes, signals and
 * errors. RunProcess covers the complete cycle of spawning, feeding input, capturing and waiting,
 * while the last test does these steps by hand on a Child. Several tests also measure time,
 * because a wrong wait shows up there as a delay rather than a wrong value.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "support/scoped.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

SpawnOptions Shell(const std::string& script) { return SpawnOptions{.argv = {"/bin/sh", "-c", script}}; }

// Running, not merely a zombie waiting for whoever adopted it.
bool Alive(pid_t pid) {
  Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  // The line reads like "42 (sh) Z 1", and the name in parentheses may itself contain spaces or a
  // ")". Searching from the end finds the closing one, and the state letter stands two places
  // after it.
  size_t close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
}

TEST(SubprocessTest, CapturesStreamsSeparatelyWithExitCode) {
  RunOptions opts;
  opts.input = "from stdin";
  // cat copies until its input ends, so the run finishes just if stdin is closed after the input
  // is written.
  Result<RunResult> r = RunProcess(Context::Background(), Shell("cat; echo err >&2; exit 3"), opts);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->out, "from stdin");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(SubprocessTest, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  SpawnOptions opts = Shell("pwd; echo $ONLY_VAR; echo ${HOME:-nohome}");
  opts.dir = dir.path();
  // The list replaces the environment instead of adding to it, so HOME is unset in the child and
  // the script prints "nohome".
  opts.env = std::vector<std::string>{"ONLY_VAR=x1", "PATH=/usr/bin:/bin"};
  Result<RunResult> r = RunProcess(Context::Background(), opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, dir.path() + "\nx1\nnohome\n");
  std::vector<std::string> env = EnvironWith({{"PATH", "/x"}, {"NEW_ONE", "1"}});
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/x"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "NEW_ONE=1"), env.end());
}

TEST(SubprocessTest, ReportsProgramsThatCannotStart) {
  // A program that is not found is an error of the call, not an exit code in a successful result.
  Result<RunResult> missing = RunProcess(Context::Background(), SpawnOptions{.argv = {"no-such-program-xyz"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
  SpawnOptions bad_dir = Shell("true");
  bad_dir.dir = "/no/such/dir";
  EXPECT_FALSE(RunProcess(Context::Background(), bad_dir).ok());
}

TEST(SubprocessTest, TimeoutKillsTheWholeGroup) {
  RunOptions opts;
  opts.timeout = 300ms;
  // The grandchild prints its pid, then both sleep.
  auto start = std::chrono::steady_clock::now();
  // The shell prints the background sleep's pid and then waits, so both are alive when the time
  // runs out. Killing the shell alone would leave the sleep running.
  Result<RunResult> r = RunProcess(Context::Background(), Shell("sleep 30 & echo $!; wait"), opts);
  ASSERT_TRUE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  pid_t grandchild = std::stoi(r->out);
  // The orphan's death is not tied to the return of RunProcess, so it gets up to a second to
  // disappear.
  for (int i = 0; i < 100 && Alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(grandchild));
}

TEST(SubprocessTest, CancellationReturnsPromptlyWithContextError) {
  Context ctx = Context::WithCancel(Context::Background());
  // The lambda holds a copy of the context, and cancelling the copy must reach the original that
  // RunProcess is watching.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Result<RunResult> r = RunProcess(ctx, Shell("sleep 30"));
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));
  EXPECT_LT(took, 1s);
}

TEST(SubprocessTest, CaptureIsBoundedButCounted) {
  RunOptions opts;
  opts.max_capture = 1000;
  // Output past the limit must still be read and counted: if reading stopped at 1000 bytes, head
  // would block on a full pipe.
  Result<RunResult> r = RunProcess(Context::Background(), Shell("head -c 3000000 /dev/zero; echo tail >&2"), opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->out_total, 3000000u);
  EXPECT_EQ(r->err, "tail\n");
}

TEST(SubprocessTest, BackgroundLeftoversDoNotHoldTheResult) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the write end of stdout, so waiting for the end of the stream
  // would take its full 5 seconds.
  Result<RunResult> r = RunProcess(Context::Background(), Shell("echo out; sleep 5 &"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(SubprocessTest, ChildInheritsNoOtherDescriptors) {
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // 57 is well above the numbers ls opens itself, so finding it in the list would mean that it was
  // inherited.
  ASSERT_EQ(::dup2(opened, 57), 57);  // dup2 leaves close-on-exec off
  ::close(opened);
  Result<RunResult> r = RunProcess(Context::Background(), SpawnOptions{.argv = {"ls", "/proc/self/fd"}});
  ::close(57);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> fds = Fields(r->out);
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "57"), fds.end()) << r->out;
  EXPECT_LE(fds.size(), 4u) << r->out;  // 0, 1, 2 and the directory ls reads
}

TEST(SubprocessTest, SpawnedChildWithPipes) {
  SpawnOptions opts{.argv = {"cat"}, .in = Stdio::kPipe, .out = Stdio::kPipe, .err = Stdio::kInherit};
  Result<Child> child = Child::Spawn(opts);
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(::write(child->stdin_fd().get(), "ping", 4), 4);
  // Closing the pipe is how cat learns that its input has ended; with it open, Wait below would
  // block.
  child->stdin_fd().reset();
  char buf[16] = {};
  ASSERT_EQ(::read(child->stdout_fd().get(), buf, sizeof buf), 4);
  // The buffer was zeroed, so the four bytes read are followed by the zero that the string
  // comparison needs.
  EXPECT_STREQ(buf, "ping");
  Result<ExitStatus> status = child->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->ok());
}

}  // namespace
}  // namespace tarnwick
