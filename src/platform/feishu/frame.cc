/*
 * Reads and writes the long connection's frames as protobuf wire bytes. EncodeFrame appends a tag
 * and a value per field through the Put helpers, building nested headers in a buffer of their own.
 * DecodeFrame walks the input with a Reader, a cursor that checks the remaining length before it
 * moves, and passes each header's bytes to DecodeHeader, which runs a Reader of its own. A failed
 * read ends the whole decode through TRY, so no partly filled frame reaches the caller.
 */
#include "platform/feishu/frame.h"

namespace tarnwick::platform::feishu {

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// Seven bits per byte, lowest first; the high bit says that more follow. 300 becomes 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The wire type takes the low three bits: field 5 with kLength is 5 << 3 | 2 = 0x2A. DecodeFrame
// splits the tag the same way.
void PutTag(std::string& out, uint32_t field, WireType type) { PutVarint(out, (uint64_t{field} << 3) | type); }

void PutBytes(std::string& out, uint32_t field, std::string_view bytes) {
  PutTag(out, field, kLength);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

// An int32 goes on the wire sign-extended to 64 bits, as protobuf does.
uint64_t Int32Wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Reads one message's fields in order.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Done() const { return p_ >= in_.size(); }

  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= in_.size()) return Error("feishu frame: truncated varint", ErrorCode::kInvalidArgument);
      auto b = static_cast<uint8_t>(in_[p_++]);
      // The tenth byte lands at shift 63, where one bit is left. Anything above 1 is refused, a
      // set continuation bit (0x80) included.
      if (shift == 63 && b > 1) return Error("feishu frame: varint overflows 64 bits", ErrorCode::kInvalidArgument);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Error("feishu frame: varint longer than 10 bytes", ErrorCode::kInvalidArgument);
  }

  // The view points into the reader's input, so a caller that keeps the bytes must copy them.
  Result<std::string_view> Bytes() {
    uint64_t n = TRY(Varint());
    // Compared with what is left, not as p_ + n, which could wrap for a huge n. p_ never passes
    // the end, so the subtraction cannot wrap either.
    if (n > in_.size() - p_) return Error("feishu frame: truncated field", ErrorCode::kInvalidArgument);
    std::string_view out = in_.substr(p_, n);
    p_ += n;
    return out;
  }

  Status Skip(uint32_t type) {
    switch (type) {
      case kVarint: TRY(Varint()); return Ok();
      case kLength: TRY(Bytes()); return Ok();
      case kFixed64: return Advance(8);
      case kFixed32: return Advance(4);
      default: return Error("feishu frame: unsupported wire type " + std::to_string(type), ErrorCode::kInvalidArgument);
    }
  }

 private:
  Status Advance(size_t n) {
    if (n > in_.size() - p_) return Error("feishu frame: truncated field", ErrorCode::kInvalidArgument);
    p_ += n;
    return Ok();
  }

  std::string_view in_;
  size_t p_ = 0;
};

Error WrongType(uint32_t field) {
  return Error("feishu frame: field " + std::to_string(field) + " has the wrong wire type", ErrorCode::kInvalidArgument);
}

Result<std::pair<std::string, std::string>> DecodeHeader(std::string_view bytes) {
  Reader r(bytes);
  std::pair<std::string, std::string> header;
  while (!r.Done()) {
    uint64_t tag = TRY(r.Varint());
    auto field = static_cast<uint32_t>(tag >> 3);
    auto type = static_cast<uint32_t>(tag & 7);
    if ((field == 1 || field == 2) && type != kLength) return WrongType(field);
    if (field == 1) {
      header.first = std::string(TRY(r.Bytes()));
    } else if (field == 2) {
      header.second = std::string(TRY(r.Bytes()));
    } else {
      TRY(r.Skip(type));
    }
  }
  return header;
}

}  // namespace

// An absent key and an empty value look the same to the caller.
std::string Frame::Header(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

// The value changes in place, so the header keeps its position. Later duplicates stay as they
// were, but Header reads the first and so sees the new value.
void Frame::SetHeader(const std::string& key, std::string value) {
  for (auto& [k, v] : headers) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(key, std::move(value));
}

std::string EncodeFrame(const Frame& frame) {
  std::string out;
  PutTag(out, 1, kVarint);
  PutVarint(out, frame.seq_id);
  PutTag(out, 2, kVarint);
  PutVarint(out, frame.log_id);
  PutTag(out, 3, kVarint);
  // A negative number takes ten bytes here: -1 is sent as 64 set bits, and DecodeFrame gets -1
  // back from the low 32.
  PutVarint(out, Int32Wire(frame.service));
  PutTag(out, 4, kVarint);
  PutVarint(out, Int32Wire(frame.method));
  for (const auto& [key, value] : frame.headers) {
    // The length goes before the header's bytes, so the header is finished in its own buffer
    // first.
    std::string header;
    PutBytes(header, 1, key);
    PutBytes(header, 2, value);
    PutBytes(out, 5, header);
  }
  if (!frame.payload_encoding.empty()) PutBytes(out, 6, frame.payload_encoding);
  if (!frame.payload_type.empty()) PutBytes(out, 7, frame.payload_type);
  if (!frame.payload.empty()) PutBytes(out, 8, frame.payload);
  if (!frame.log_id_new.empty()) PutBytes(out, 9, frame.log_id_new);
  return out;
}

Result<Frame> DecodeFrame(std::string_view bytes) {
  Reader r(bytes);
  Frame frame;
  // Fields may come in any order. A repeated single field keeps its last value, while headers add
  // up in the order they arrive.
  while (!r.Done()) {
    uint64_t tag = TRY(r.Varint());
    auto field = static_cast<uint32_t>(tag >> 3);
    auto type = static_cast<uint32_t>(tag & 7);
    if (field == 0) return Error("feishu frame: field number 0", ErrorCode::kInvalidArgument);
    if (field >= 1 && field <= 4) {
      if (type != kVarint) return WrongType(field);
      uint64_t v = TRY(r.Varint());
      if (field == 1) frame.seq_id = v;
      if (field == 2) frame.log_id = v;
      // int32 fields keep the low 32 bits, as protobuf parsers do.
      if (field == 3) frame.service = static_cast<int32_t>(static_cast<uint32_t>(v));
      if (field == 4) frame.method = static_cast<int32_t>(static_cast<uint32_t>(v));
      continue;
    }
    if (field >= 5 && field <= 9) {
      if (type != kLength) return WrongType(field);
      std::string_view v = TRY(r.Bytes());
      switch (field) {
        case 5: frame.headers.push_back(TRY(DecodeHeader(v))); break;
        case 6: frame.payload_encoding = std::string(v); break;
        case 7: frame.payload_type = std::string(v); break;
        case 8: frame.payload = std::string(v); break;
        case 9: frame.log_id_new = std::string(v); break;
      }
      continue;
    }
    TRY(r.Skip(type));
  }
  return frame;
}

}  // namespace tarnwick::platform::feishu
