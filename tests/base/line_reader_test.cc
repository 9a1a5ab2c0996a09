#include "base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// What each read gives for input written at once and then closed: a line,
// "error" for one over the limit, or "end". Both forms of read agree.
TEST(LineReaderTest, LinesAreSplitTheSameAsViewsAndAsCopies) {
  struct Case {
    std::string input;
    std::vector<std::string> reads;
  };
  const Case cases[] = {
      {"a\nbc\n", {"a", "bc", "end"}},
      {"crlf\r\n\n\r\n", {"crlf", "", "", "end"}},
      {"first\nlast", {"first", "last", "end"}},
      {"last\r", {"last\r", "end"}},
      {"0123456789\nok\n", {"error", "ok", "end"}},
      {"ok\n0123456789", {"ok", "error", "end"}},
      {"", {"end"}},
  };
  for (const Case& c : cases) {
    for (bool views : {true, false}) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      UniqueFd in(fds[0]), out(fds[1]);
      ASSERT_EQ(::write(out.get(), c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
      out.reset();
      LineReader reader(in.get());
      std::vector<std::string> reads;
      for (size_t i = 0; i < c.reads.size(); ++i) {
        Result<std::optional<std::string>> line = std::optional<std::string>();
        if (views) {
          Result<std::optional<std::string_view>> view = reader.NextLine(Context::Background(), 9);
          if (!view.ok()) {
            line = std::move(view).error();
          } else if (*view) {
            line = std::optional<std::string>(std::string(**view));
          }
        } else {
          line = reader.ReadLine(Context::Background(), 9);
        }
        reads.push_back(!line.ok() ? "error" : *line ? **line : "end");
      }
      EXPECT_EQ(reads, c.reads) << "input " << c.input << (views ? ", as views" : ", as copies");
    }
  }
}

}  // namespace
}  // namespace tarnwick
