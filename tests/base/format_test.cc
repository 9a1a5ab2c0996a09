/*
 * Checks the text helpers against tables of inputs and exact expected strings: quoting, time
 * stamps, durations, splitting and trimming, display width and cuts that respect UTF-8. The stamp
 * test is the one that changes process state, stepping TZ through several zones and putting it
 * back at the end. The cutting tests count limits in bytes but expect whole characters.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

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

// Stamps are written by hand; they must read as strftime's, in any zone.
TEST(FormatTest, Rfc3339StampsMatchStrftime) {
  // Copied into a string because the setenv calls below may invalidate the pointer getenv
  // returned. had_zone keeps an unset TZ apart from an empty one.
  std::string zone = getenv("TZ") != nullptr ? getenv("TZ") : "";
  bool had_zone = getenv("TZ") != nullptr;
  // POSIX zone strings count westward, so "IST-05:30" lies east of UTC and prints as +0530.
  for (const char* tz : {"UTC0", "IST-05:30", "NST+03:30", "XYZ-14"}) {
    setenv("TZ", tz, 1);
    tzset();
    for (std::time_t t : {std::time_t{0}, std::time_t{951782400}, std::time_t{1797552000}, std::time_t{-62135596800},
                          std::time_t{253402300799}, std::time_t{1483228799}}) {
      std::tm tm{};
      localtime_r(&t, &tm);
      char want[64];
      size_t n = std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S%z", &tm);
      std::string expected(want, n);
      // strftime's %z is "+0530"; the stamp's is "+05:30", or "Z" for none.
      std::string z = expected.substr(expected.size() - 5);
      expected.resize(expected.size() - 5);
      // "+0530" splits after three characters into "+05" and "30", giving "+05:30".
      expected += z == "+0000" ? "Z" : z.substr(0, 3) + ":" + z.substr(3);
      EXPECT_EQ(FormatRFC3339(t), expected) << tz << " " << t;
    }
  }
  // The zone belongs to the whole process, so later tests would run in the last one tried.
  if (had_zone) {
    setenv("TZ", zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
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
  // "a世b" takes 1+3+1 bytes: a limit of 3 falls inside 世 and gives "a", a limit of 4 gives "a世".
  for (const Case& c : cases) EXPECT_EQ(Utf8Prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
  // The limit covers the kept text, not the dots: 4 bytes end inside 世, so "ab" stays and "..."
  // follows. The whole string is exactly 8 bytes and passes uncut.
  EXPECT_EQ(Excerpt("ab世界", 4), "ab...");
  EXPECT_EQ(Excerpt("ab世界", 8), "ab世界");
}

}  // namespace
}  // namespace tarnwick
