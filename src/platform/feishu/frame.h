// The frames of the Feishu long connection: each WebSocket binary message is
// one protobuf (proto2) message Frame, encoded and decoded here by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::platform::feishu {

inline constexpr int32_t kMethodControl = 0;
inline constexpr int32_t kMethodData = 1;

struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = kMethodControl;
  // "type" (ping, pong, event, card), "message_id", "sum", "seq", "trace_id",
  // "timestamp", "biz_rt"; kept in order, as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;
  std::string log_id_new;

  // The first header of that key, "" when absent.
  std::string Header(std::string_view key) const;
  // Replaces the first header of that key, or adds it.
  void SetHeader(const std::string& key, std::string value);
};

// The wire form; the required fields are always written, the optional ones
// when not empty.
std::string EncodeFrame(const Frame& frame);
// Any bytes give a frame or an error: a truncated or malformed field or a
// group is an error. Unknown fields are skipped; a field that is absent keeps
// its default, as protobuf's own parsers do.
Result<Frame> DecodeFrame(std::string_view bytes);

}  // namespace tarnwick::platform::feishu
