/*
 * Checks the frame codec against protoc's Python code, which runs as a child process. Sample
 * frames are encoded and decoded on both sides and compared as JSON, and the encodings also byte
 * for byte, so a mistake made alike in our encoder and decoder still shows. The remaining tests
 * cover header access and bytes that are not a valid frame.
 */
#include "platform/feishu/frame.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/subprocess.h"

namespace tarnwick::platform::feishu {
namespace {

// The payload is written as hex because it may hold any bytes, while JSON strings must be UTF-8.
// Headers become a list of pairs, which keeps their order and any repeated key.
Json FrameJson(const Frame& f) {
  Json headers = Json::array();
  for (const auto& [k, v] : f.headers) headers.push_back({k, v});
  return {{"seq_id", f.seq_id},           {"log_id", f.log_id},         {"service", f.service},
          {"method", f.method},           {"headers", headers},         {"payload_encoding", f.payload_encoding},
          {"payload_type", f.payload_type}, {"payload", HexEncode(f.payload)}, {"log_id_new", f.log_id_new}};
}

// protoc's Python code for the frame, fed one request.
Json Protoc(const Json& request) {
  SpawnOptions spawn{.argv = {"/usr/bin/python3", TW_FEISHU_FRAME_PEER}};
  Result<RunResult> r = RunProcess(Context::Background(), spawn, {.input = EncodeJson(request), .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.ok() && r->status.ok()) << (r.ok() ? r->err : r.error().ToString());
  // Any failure gives an empty object, so the caller's check on the number of answers fails before
  // it indexes into them.
  return r.ok() ? ParseJson(r->out).value_or(Json::object()) : Json::object();
}

std::vector<Frame> Samples() {
  Frame ping{.service = 17, .method = kMethodControl, .headers = {{"type", "ping"}}};
  Frame event{.seq_id = 42,
              .log_id = 7'000'000'001,
              .service = 17,
              .method = kMethodData,
              .headers = {{"type", "event"}, {"message_id", "m-1"}, {"sum", "2"}, {"seq", "1"}, {"trace_id", "t"}},
              .payload = R"({"schema":"2.0","header":{"event_id":"e1"}})"};
  // Edge values: the largest 64-bit number, a negative service, an empty header, a NUL inside a
  // value (hence the explicit length of 8), a payload that is not UTF-8 and whose length of 300
  // needs a two-byte varint.
  Frame odd{.seq_id = UINT64_MAX, .log_id = 0, .service = -5, .method = 1,
            .headers = {{"", ""}, {"名字", std::string("nul\0byte", 8)}},
            .payload_encoding = "gzip", .payload_type = "json", .payload = std::string(300, '\xff'), .log_id_new = "L"};
  // Other tests take the event frame as Samples()[1], so keep it second.
  return {ping, event, odd, Frame{}};
}

TEST(FeishuFrame, OurEncodingIsProtocsAndEachDecodesTheOther) {
  const std::vector<Frame> samples = Samples();
  Json request = {{"encode", Json::array()}, {"decode", Json::array()}};
  for (const Frame& f : samples) {
    request["encode"].push_back(FrameJson(f));
    request["decode"].push_back(HexEncode(EncodeFrame(f)));
  }
  Json answer = Protoc(request);
  ASSERT_EQ(answer.value("encoded", Json::array()).size(), samples.size()) << answer;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Frame& f = samples[i];
    // Identical bytes are asked for, not merely an equivalent message, so the order of fields and
    // the treatment of defaults must agree with protoc as well.
    EXPECT_EQ(answer["encoded"][i], HexEncode(EncodeFrame(f))) << i;
    EXPECT_EQ(answer["decoded"][i], FrameJson(f)) << i;
    Result<Frame> back = DecodeFrame(HexDecode(answer["encoded"][i].get<std::string>()).value());
    ASSERT_TRUE(back.ok()) << back.error().ToString();
    EXPECT_EQ(FrameJson(*back), FrameJson(f)) << i;
  }
}

TEST(FeishuFrame, AcknowledgementsAndHeaders) {
  Frame f = Samples()[1];
  EXPECT_EQ(f.Header("message_id"), "m-1");
  EXPECT_EQ(f.Header("biz_rt"), "");
  // A new key is appended and an existing one is replaced in place: five headers become six, not
  // seven.
  f.SetHeader("biz_rt", "3");
  f.SetHeader("type", "event");
  EXPECT_EQ(f.headers.size(), 6u);
  EXPECT_EQ(f.headers.back(), (std::pair<std::string, std::string>{"biz_rt", "3"}));
}

TEST(FeishuFrame, MalformedBytesAreErrors) {
  std::string good = EncodeFrame(Samples()[1]);
  // A tag byte is the field number times 8 plus the wire type. 0x42 is field 8, length-delimited:
  // it announces five bytes and two follow. 0x50, 0x59 and 0x65 are fields 10, 11 and 12 as
  // varint, 64-bit and 32-bit values, each to be skipped by its own width.
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"", true},                                        // every field absent: defaults
      {"\x08", false},                                   // truncated varint
      {std::string("\x08") + std::string(10, '\xff') + "\x01", false},  // longer than 10 bytes
      {std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11), false},  // over 64 bits
      {"\x42\x05" "ab", false},                          // payload longer than the frame
      {"\x0b\x0c", false},                               // a group
      {"\x0a\x01x", false},                              // SeqID with the wrong wire type
      {"\x2a\x03\x0a\x01k", true},                       // a header without its value
      {"\x2a\x02\x08\x01", false},                       // a header field of the wrong type
      {std::string("\x00\x01", 2), false},                // field number 0
      {"\x50\x05\x59" + std::string(8, '\0') + "\x65" + std::string(4, '\0') + good, true},  // unknown fields
      {good.substr(0, good.size() - 1), false},
  };
  for (const Case& c : cases) {
    Result<Frame> f = DecodeFrame(c.bytes);
    EXPECT_EQ(f.ok(), c.ok) << HexEncode(c.bytes);
  }
  // Index 10 is the case with unknown fields in front of a good frame; rows added above it shift
  // the index. The payload shows that decoding resumed at the right byte after them.
  EXPECT_EQ(DecodeFrame(cases[10].bytes)->payload, Samples()[1].payload);
}

}  // namespace
}  // namespace tarnwick::platform::feishu
