/*
 * Checks the text encodings, image type detection and sortable ids against fixed expected strings.
 * The decoders return results that can fail, so bad input is tested through ok() and good input by
 * dereferencing.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/mime.h"

namespace tarnwick {
namespace {

// The last row tells the alphabets apart: bytes fb ff split into the 6-bit values 62, 63 and 60,
// giving "+/8=" or "-_8". One decoder accepts both forms, padded or not.
TEST(EncodingTest, Base64RoundTripsBothAlphabets) {
  struct Case {
    std::string raw, std_form, url_form;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std_form);
    EXPECT_EQ(Base64UrlEncode(c.raw), c.url_form);
    EXPECT_EQ(*Base64Decode(c.std_form), c.raw);
    EXPECT_EQ(*Base64Decode(c.url_form), c.raw);
  }
  EXPECT_FALSE(Base64Decode("Zm9v!").ok());
  // A single character carries only 6 bits, too few for a byte.
  EXPECT_FALSE(Base64Decode("Z").ok());
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0g").ok());
}

TEST(MimeTest, SniffsImageTypesAndBuildsDataUrls) {
  EXPECT_EQ(SniffImageMime(std::string("\x89PNG\r\n\x1a\n rest", 13)), "image/png");
  EXPECT_EQ(SniffImageMime("GIF89a...."), "image/gif");
  // The length is passed explicitly because the literal contains zero bytes that would otherwise
  // end the string early.
  EXPECT_EQ(SniffImageMime(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(SniffImageMime("\xff\xd8\xff\xe0"), "image/jpeg");
  // Unrecognised bytes fall back to JPEG.
  EXPECT_EQ(SniffImageMime("??"), "image/jpeg");
  EXPECT_EQ(ImageDataUrl("GIF89a"), "data:image/gif;base64,R0lGODlh");
}

TEST(IdsTest, KsuidsHaveFixedShapeAndSortByTime) {
  uint8_t zero[16] = {};
  uint8_t ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xff);
  // Ids count seconds from 1400000000, so this is the smallest one and the next line, with all 32
  // time bits and the payload set, the largest.
  EXPECT_EQ(KsuidFromParts(1400000000, zero), "000000000000000000000000000");
  EXPECT_EQ(KsuidFromParts(1400000000 + 0xffffffffLL, ones), "aWgEPTl1tmebfsQzFP4bxwgy80V");
  // The earlier id gets the largest payload and the later one the smallest, so only the time can
  // decide the order.
  EXPECT_LT(KsuidFromParts(1700000000, ones), KsuidFromParts(1700000001, zero));

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewKsuid();
    ASSERT_EQ(id.size(), 27u);
    ASSERT_EQ(id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tarnwick
