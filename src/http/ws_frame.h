// WebSocket frames as the server side reads and writes them: the peer's
// frames are masked and arrive in any pieces; ours are unmasked and written
// many to a call. No extension is negotiated, so the reserved bits are 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::http::ws_frame {

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes the server sends.
constexpr uint16_t kNormalClosure = 1000;
constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kInvalidData = 1007;  // text that is not UTF-8
constexpr uint16_t kTooBig = 1009;

constexpr size_t kMaxHeaderBytes = 10;

// Writes the header of an unmasked final frame to out; returns its length.
size_t EncodeHeader(uint8_t (&out)[kMaxHeaderBytes], Opcode opcode, uint64_t payload_bytes);
// That length, for a payload of so many bytes.
constexpr size_t HeaderBytes(uint64_t payload_bytes) { return payload_bytes < 126 ? 2 : payload_bytes <= 0xffff ? 4 : 10; }

// The payload of a close frame.
std::string ClosePayload(uint16_t code);

struct Event {
  enum Kind {
    kNeedMore,  // feed more bytes
    kMessage,   // a whole text or binary message in payload
    kPing,      // to be answered with a pong carrying payload
    kPong,
    kClose,     // the peer's close; code 0 when it gave none
    kFail,      // the peer broke the protocol: close with code
  };
  Kind kind = kNeedMore;
  bool binary = false;
  uint16_t code = 0;
  std::string payload;
};

// Reads the peer's frames. Bytes are appended with Feed, events taken with
// Next until it says kNeedMore. A message over max_message_bytes fails as
// soon as its length is known, before its bytes are kept.
class Decoder {
 public:
  explicit Decoder(size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  void Feed(std::string_view bytes);
  Event Next();
  // Frees the buffers once nothing is kept (an idle connection stays small).
  void Trim();

 private:
  Event Fail(uint16_t code, std::string why);

  const size_t max_message_bytes_;
  std::string in_;
  size_t taken_ = 0;  // bytes of in_ already read
  std::string message_;  // a fragmented message so far
  bool in_message_ = false;
  bool message_binary_ = false;
  bool failed_ = false;
};

}  // namespace tarnwick::http::ws_frame
