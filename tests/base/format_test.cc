#include "base/format.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"héllo 世界", "\"héllo 世界\""},
      {"\xff", "\"\\xff\""},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatTest, Duration) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {1s, "1s"},           {90s, "1m30s"},        {2h, "2h0m0s"},
      {1500ms, "1.5s"},    {250ms, "250ms"},     {1200ns, "1.2µs"},     {5ns, "5ns"},
      {-3s, "-3s"},        {61min + 1s, "1h1m1s"}, {100ms + 5us, "100.005ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(StringsTest, Helpers) {
  EXPECT_EQ(TrimSpace("  a b\t\n"), "a b");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a \t b  "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReplaceAll("aXbXc", "X", "--"), "a--b--c");
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("世界"), 4u);
  EXPECT_EQ(DisplayWidth("\x1b[31;1mred\x1b[0m"), 3u);
  EXPECT_TRUE(IsValidUtf8("héllo"));
  EXPECT_FALSE(IsValidUtf8("\xc3"));
}

TEST(StringsTest, PrefixesAndExcerptsCutNoCharacter) {
  struct Case {
    std::string_view text;
    size_t max;
    std::string_view prefix;
  } cases[] = {
      {"abc", 5, "abc"},   {"abc", 2, "ab"},    {"a世b", 1, "a"},    {"a世b", 2, "a"},
      {"a世b", 3, "a"},    {"a世b", 4, "a世"},  {"世", 0, ""},       {"\x80\x80\x80\x80x", 4, "\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8Prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
  EXPECT_EQ(Excerpt("ab世界", 4), "ab...");
  EXPECT_EQ(Excerpt("ab世界", 8), "ab世界");
}

}  // namespace
}  // namespace tarnwick
