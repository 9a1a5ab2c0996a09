#include "session/history.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnwick::session {
namespace {

openai::ChatMessage Text(const char* role, const char* content) { return {.role = role, .content = content}; }

// What a body written at some version may keep: appends keep everything,
// a change keeps what lies before it, and the lowest of several holds.
TEST(HistoryTest, ChangesSinceAVersionAreCounted) {
  History h;
  uint64_t empty = h.version();
  h.push_back(Text("system", "s"));
  h.push_back(Text("user", "u"));
  EXPECT_EQ(h.version(), empty);  // appends make no version
  EXPECT_EQ(h.UnchangedSince(empty), SIZE_MAX);

  h.push_back(Text("tool", "long result"));
  h.push_back(Text("assistant", "a"));
  h.SetContent(2, "cut");
  uint64_t cut = h.version();
  EXPECT_NE(cut, empty);
  EXPECT_EQ(h[2].content, "cut");
  EXPECT_EQ(h.UnchangedSince(empty), 2u);
  EXPECT_EQ(h.UnchangedSince(cut), SIZE_MAX);

  h.SetContent(3, "b");
  EXPECT_EQ(h.UnchangedSince(cut), 3u);
  EXPECT_EQ(h.UnchangedSince(empty), 2u);
  h = std::vector<openai::ChatMessage>{Text("system", "s"), Text("assistant", "summary")};
  EXPECT_EQ(h.UnchangedSince(cut), 0u);
  EXPECT_EQ(h.size(), 2u);
}

// A version this history never had, another history's, or one too many
// changes back is not known: nothing may be kept.
TEST(HistoryTest, AnUnknownVersionKeepsNothing) {
  History a, b;
  EXPECT_NE(a.version(), b.version());
  EXPECT_EQ(a.UnchangedSince(b.version()), std::nullopt);
  EXPECT_EQ(a.UnchangedSince(0), std::nullopt);
  a.push_back(Text("user", "u"));
  uint64_t old = a.version();
  for (int i = 0; i < 100; ++i) a.SetContent(0, std::to_string(i));
  EXPECT_EQ(a.UnchangedSince(old), std::nullopt);
  uint64_t recent = a.version();
  a.SetContent(0, "x");
  EXPECT_EQ(a.UnchangedSince(recent), 0u);
}

}  // namespace
}  // namespace tarnwick::session
