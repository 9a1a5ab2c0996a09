#include "base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/signals.h"

namespace tarnwick {
namespace {

// A reader blocked on a pipe whose writer stays open leaves its read when
// its thread is interrupted, and keeps the part of a line it had read.
TEST(LineReaderTest, AnInterruptedReadEndsAndKeepsWhatItRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  LineReader reader(in.get());
  reader.set_interruptible(true);
  ASSERT_EQ(::write(out.get(), "par", 3), 3);

  std::optional<Result<std::optional<std::string>>> got;
  std::atomic<bool> done{false};
  std::thread blocked([&] {
    got = reader.ReadLine(Context::Background());
    done = true;
  });
  // A wake that comes before the read starts is lost: repeat it.
  while (!done) {
    signals::Interrupt(blocked.native_handle());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  blocked.join();
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().Is(ErrorCode::kCanceled)) << got->error().ToString();

  ASSERT_EQ(::write(out.get(), "tial\nnext\n", 10), 10);
  Result<std::optional<std::string>> line = reader.ReadLine(Context::Background());
  ASSERT_TRUE(line.ok() && line->has_value());
  EXPECT_EQ(**line, "partial");
}

}  // namespace
}  // namespace tarnwick
