/*
 * Builds unmasked frame headers for outgoing payloads and turns the peer's byte stream into
 * events. Feed appends to one buffer and Next parses from a read offset into it; a frame cut short
 * leaves the offset alone and is parsed again from its first byte once more has come. Data frames
 * gather in a message buffer until the final one, and control frames may come between them without
 * touching it. A failure is final: Feed then ignores its input and Next reports kNeedMore.
 */
#include "http/ws_frame.h"

#include "base/strings.h"

namespace tarnwick::http::ws_frame {

size_t EncodeHeader(uint8_t (&out)[kMaxHeaderBytes], Opcode opcode, uint64_t payload_bytes) {
  out[0] = 0x80 | opcode;
  if (payload_bytes < 126) {
    out[1] = static_cast<uint8_t>(payload_bytes);
    return 2;
  }
  // Lengths go high byte first: 300 is 0x012c, so the header ends in 126, 0x01, 0x2c.
  if (payload_bytes <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payload_bytes >> 8);
    out[3] = static_cast<uint8_t>(payload_bytes);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(payload_bytes >> (8 * (7 - i)));
  return 10;
}

std::string ClosePayload(uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

void Decoder::Feed(std::string_view bytes) {
  if (failed_) return;
  // Drop what was read before growing the buffer.
  if (taken_ > 0 && taken_ >= in_.size() / 2) {
    // Erasing moves the unread tail to the front, so it waits until about half the buffer is read:
    // with 30 of 100 bytes read, nothing moves.
    in_.erase(0, taken_);
    taken_ = 0;
  }
  in_.append(bytes);
}

void Decoder::Trim() {
  if (taken_ == in_.size()) {
    // Swapping with an empty string gives the memory back, where clear() may keep the capacity.
    std::string().swap(in_);
    taken_ = 0;
  }
  if (!in_message_) std::string().swap(message_);
}

Event Decoder::Fail(uint16_t code, std::string why) {
  failed_ = true;
  in_.clear();
  taken_ = 0;
  message_.clear();
  return {.kind = Event::kFail, .code = code, .payload = std::move(why)};
}

namespace {

// Close codes a peer may send (RFC 6455 7.4): the defined ones, and those
// registered or private.
bool ValidCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace

Event Decoder::Next() {
  for (;;) {
    if (failed_) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(in_.data()) + taken_;
    size_t available = in_.size() - taken_;
    if (available < 2) return {};
    bool fin = p[0] & 0x80;
    auto opcode = static_cast<Opcode>(p[0] & 0x0f);
    bool control = opcode & 0x8;
    if (p[0] & 0x70) return Fail(kProtocolError, "reserved bits set");
    if (!(p[1] & 0x80)) return Fail(kProtocolError, "unmasked frame from the client");
    // 3 to 7 fail as data opcodes, 11 to 15 as control opcodes.
    if (control ? opcode > kPong : opcode > kBinary) return Fail(kProtocolError, "unknown opcode");
    uint64_t length = p[1] & 0x7f;
    size_t header = 2;
    if (length == 126) {
      header = 4;
      if (available < header) return {};
      length = (uint64_t{p[2]} << 8) | p[3];
    } else if (length == 127) {
      header = 10;
      if (available < header) return {};
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
      if (length >> 63) return Fail(kProtocolError, "frame length out of range");
    }
    if (control && (!fin || length > 125)) return Fail(kProtocolError, "fragmented or long control frame");
    if (!control) {
      if ((opcode == kContinuation) != in_message_) return Fail(kProtocolError, "unexpected continuation");
      // Judged on the declared length: with a limit of 1000 and 600 bytes gathered, a frame of 401
      // fails before its payload has come.
      if (length > max_message_bytes_ || message_.size() + length > max_message_bytes_) {
        return Fail(kTooBig, "message over the limit");
      }
    }
    header += 4;  // the mask
    // The header is tested first, as the unsigned subtraction would otherwise wrap.
    if (available < header || available - header < length) return {};
    const uint8_t* mask = p + header - 4;
    std::string payload(reinterpret_cast<const char*>(p + header), length);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    taken_ += header + length;

    switch (opcode) {
      case kPing:
        return {.kind = Event::kPing, .payload = std::move(payload)};
      case kPong:
        return {.kind = Event::kPong, .payload = {}};
      case kClose: {
        if (payload.size() == 1) return Fail(kProtocolError, "close frame of one byte");
        Event close{.kind = Event::kClose, .payload = {}};
        if (payload.size() >= 2) {
          // The casts matter where char is signed: 0x03 0xe8 gives 1000, but a sign-extended 0xe8
          // would overwrite the high byte with ones.
          close.code = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
          if (!ValidCloseCode(close.code)) return Fail(kProtocolError, "invalid close code");
          close.payload = payload.substr(2);
          if (!IsValidUtf8(close.payload)) return Fail(kInvalidData, "close reason is not UTF-8");
        }
        return close;
      }
      default:
        break;
    }
    if (opcode != kContinuation) {
      in_message_ = true;
      message_binary_ = opcode == kBinary;
    }
    // A message in a single frame takes over the payload without a copy.
    if (message_.empty() && fin) {
      message_ = std::move(payload);
    } else {
      message_ += payload;
    }
    if (!fin) continue;  // a loop, not recursion: fragments may be many
    in_message_ = false;
    Event message{.kind = Event::kMessage, .binary = message_binary_, .payload = std::move(message_)};
    // A moved-from string has no promised content, and the next message must start from an empty
    // one.
    message_.clear();
    // Checked on the whole message, since a fragment may end in the middle of a character.
    if (!message.binary && !IsValidUtf8(message.payload)) return Fail(kInvalidData, "text message is not UTF-8");
    return message;
  }
}

}  // namespace tarnwick::http::ws_frame
