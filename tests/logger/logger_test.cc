/*
 * Checks when emoji are switched on, from whether output is a console and from the terminal's
 * environment variables, and what happens to a text when they are off.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace tarnwick::logger {
namespace {

// Global because FakeGetenv is a plain function and can't capture a map; each case replaces it
// before the call.
std::map<std::string, std::string> fake_env;
const char* FakeGetenv(const char* name) {
  auto it = fake_env.find(name);
  return it == fake_env.end() ? nullptr : it->second.c_str();
}

TEST(LoggerTest, EmojiDetection) {
  struct Case {
    bool console;
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {false, {{"TERM_PROGRAM", "vscode"}}, false},  // a pipe or file never gets emoji
      {true, {{"TERM_PROGRAM", "vscode"}}, true},
      {true, {{"KITTY_WINDOW_ID", "1"}}, true},
      {true, {{"VTE_VERSION", ""}, {"TERM", "xterm"}}, false},
      {true, {{"TERM", "xterm-256color"}}, true},
      {true, {{"TERM", "tmux-256color"}}, true},
      {true, {{"TERM", "linux"}}, false},
      {true, {}, false},
  };
  for (const Case& c : cases) {
    fake_env = c.env;
    EXPECT_EQ(DetectEmojiSupport(c.console, FakeGetenv), c.want);
  }
}

// The switch is global, so its value is restored at the end. Off, the symbol goes but the space
// after it stays.
TEST(LoggerTest, EmojiSwitch) {
  bool saved = EnableEmoji;
  EnableEmoji = true;
  EXPECT_EQ(Emoji("✅ "), "✅ ");
  EnableEmoji = false;
  EXPECT_EQ(Emoji("✅ "), " ");
  EnableEmoji = saved;
}

}  // namespace
}  // namespace tarnwick::logger
