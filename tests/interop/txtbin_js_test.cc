// The page's txtbin framing (public/txtbin/txtbin.js, run in Node) against
// ours, in both directions.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "txtbin/txtbin.h"

namespace tarnwick {
namespace {

// Under node -e there is no script file, so argv[1] is the first argument after the code: the path
// of txtbin.js. Binary data travels as hex because JSON strings can't hold arbitrary bytes. Each
// decode has its own try, so a malformed frame gives an error entry and the rest still run.
const std::string kScript = R"(
const TxtBin = require(process.argv[1]);
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const hex = (b) => Buffer.from(b).toString('hex');
const out = {
  encoded: input.encode.map((c) => hex(TxtBin.encode(c.text, c.binary == null ? undefined : Buffer.from(c.binary, 'hex')))),
  decoded: input.decode.map((h) => {
    try {
      const d = TxtBin.decode(Buffer.from(h, 'hex'));
      return { text: d.text, binary: d.binary == null ? null : hex(d.binary) };
    } catch (e) { return { error: e.message }; }
  }),
};
console.log(JSON.stringify(out));
)";

TEST(TxtBinJs, PageAndServerAgreeOnEveryForm) {
  // The lengths 255 and 256 lie on either side of the largest number one byte can hold, and 70000
  // is past the 65535 of two bytes.
  struct Case {
    std::string text;
    std::optional<std::string> binary;
  } cases[] = {
      {R"({"event":"heartbeat"})", std::nullopt},
      {"", std::nullopt},
      {"\nstarts with a newline", std::nullopt},
      {"héllo ✓ 中文", std::string("\x00\x01\xff", 3)},
      {std::string(255, 'x'), std::string("t")},
      {std::string(256, 'x'), std::string("t")},
      {std::string(70000, 'y'), std::string("")},
  };
  Json input = {{"encode", Json::array()}, {"decode", Json::array()}};
  for (const Case& c : cases) {
    // A missing binary is sent as null, which the script turns into undefined; an empty one is
    // sent as "".
    input["encode"].push_back({{"text", c.text}, {"binary", c.binary ? Json(HexEncode(*c.binary)) : Json()}});
    // The page decodes the frames we encode. What the page encodes is compared with ours byte for
    // byte below, which covers the other direction.
    input["decode"].push_back(HexEncode(txtbin::Encode(c.text, c.binary)));
  }
  // Malformed frames fail in both.
  for (std::string bad : {std::string("\x01", 1), std::string("\x01\x05x", 3), std::string("\x07x", 2)}) {
    // Added after the 7 good cases, so the answers for these frames are at indexes 7, 8 and 9.
    input["decode"].push_back(HexEncode(bad));
  }
  SpawnOptions spawn{.argv = {"node", "-e", kScript, std::string(TARNWICK_TESTS_DIR) + "/../webclient/public/txtbin/txtbin.js"}};
  RunOptions run;
  // Passed on stdin because of its size: 70000 characters become 140000 hex digits, more than
  // Linux accepts in a single argument.
  run.input = EncodeJson(input);
  run.timeout = std::chrono::seconds(30);
  Result<RunResult> r = RunProcess(Context::Background(), spawn, run);
  ASSERT_TRUE(r.ok());
  Result<Json> out = ParseJson(r->out);
  ASSERT_TRUE(out.ok()) << r->out << r->err;

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ((*out)["encoded"][i], HexEncode(txtbin::Encode(c.text, c.binary))) << i;
    const Json& d = (*out)["decoded"][i];
    EXPECT_EQ(d["text"], c.text) << i;
    // An empty binary doesn't survive the trip: the last case encodes "" and must decode to null,
    // the same as no binary at all.
    bool has_tail = c.binary && !c.binary->empty();
    EXPECT_EQ(d["binary"], has_tail ? Json(HexEncode(*c.binary)) : Json()) << i;
  }
  const Json& decoded = (*out)["decoded"];
  EXPECT_EQ(decoded[std::size(cases)]["error"], "invalid data: not enough length bytes");
  EXPECT_EQ(decoded[std::size(cases) + 1]["error"], "invalid data: text length exceeds data size");
  EXPECT_EQ(decoded[std::size(cases) + 2]["error"], "Invalid data format");
}

}  // namespace
}  // namespace tarnwick
