/*
 * Pins down a format that carries text with an optional binary tail. Text that needs no frame is
 * encoded as itself; otherwise the data holds a count byte, that many big-endian length bytes, the
 * text and then the tail. One test encodes and decodes back, the other feeds Decode hand-made
 * frames.
 */
#include "txtbin/txtbin.h"

#include <gtest/gtest.h>

namespace tarnwick::txtbin {
namespace {

// Builds strings from byte values, including zero, at which a string made from a plain literal
// would end.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// "\nhi" is framed even without a tail, since a first byte below the space marks a frame. The
// length takes as few bytes as it can: 255 fits in one, 256 needs two (1, 0) and 65536 three (1,
// 0, 0).
TEST(TxtBin, EncodesPlainTextAsItselfAndFramesTheRest) {
  struct Case {
    std::string text;
    std::optional<std::string> binary;
    std::string want;
  } cases[] = {
      {R"({"type":"message"})", std::nullopt, R"({"type":"message"})"},
      {"", std::nullopt, ""},
      {"\nhi", std::nullopt, Bytes({1, 3}) + "\nhi"},
      {"", std::string("\xff"), Bytes({1, 0, 0xff})},
      {std::string(255, 'a'), std::string("b"), Bytes({1, 0xff}) + std::string(255, 'a') + "b"},
      {std::string(256, 'a'), std::string("b"), Bytes({2, 1, 0}) + std::string(256, 'a') + "b"},
      {std::string(65536, 'a'), std::string(""), Bytes({3, 1, 0, 0}) + std::string(65536, 'a')},
  };
  for (const Case& c : cases) {
    std::string got = Encode(c.text, c.binary);
    EXPECT_EQ(got, c.want) << c.text.substr(0, 20);
    Result<Decoded> back = Decode(got);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->text, c.text);
    // An empty tail cannot be told from none.
    EXPECT_EQ(back->binary.value_or(""), c.binary.value_or(""));
  }
}

// {4, 0, 0} promises four length bytes but has two, and {1, 5, 'x'} claims five bytes of text with
// one left. A length wider than needed is accepted: {2, 0, 3} still means three.
TEST(TxtBin, DecodingRejectsMalformedFrames) {
  struct Case {
    std::string data;
    std::string error;  // empty: decodes
    std::string text;
    std::optional<std::string> binary;
  } cases[] = {
      {"", "", "", std::nullopt},
      {Bytes({1}), "invalid data: not enough length bytes"},
      {Bytes({4, 0, 0}), "invalid data: not enough length bytes"},
      {Bytes({1, 5, 'x'}), "invalid data: text length exceeds data size"},
      {Bytes({0, 'x'}), "invalid data format"},
      {Bytes({7, 'x'}), "invalid data format"},
      {Bytes({0x1f}), "invalid data format"},
      {Bytes({2, 0, 3}) + "abc", "", "abc", std::nullopt},
      {Bytes({2, 0, 3}) + "abc" + Bytes({0xff, 0xfe}), "", "abc", Bytes({0xff, 0xfe})},
      {" leading space", "", " leading space", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<Decoded> d = Decode(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(d.ok()) << c.error;
      EXPECT_EQ(d.error().ToString(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().ToString();
    EXPECT_EQ(d->text, c.text);
    // Compares the optionals themselves, so a frame without a tail must give no binary rather than
    // an empty one.
    EXPECT_EQ(d->binary, c.binary);
  }
}

}  // namespace
}  // namespace tarnwick::txtbin
