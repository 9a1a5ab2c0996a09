// Incremental decoding of a server-sent event stream: feed the bytes as they
// arrive, receive each complete event. Comment lines (":" keep-alives) are
// skipped; several "data:" lines of one event are joined with "\n".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::http {

struct SseEvent {
  std::string event;  // "message" when the stream names none
  std::string data;
  std::string id;
};

class SseDecoder {
 public:
  // on_event returns false to stop decoding; Feed then returns false too.
  explicit SseDecoder(std::function<bool(const SseEvent&)> on_event) : on_event_(std::move(on_event)) {}
  bool Feed(std::string_view bytes);
  // Delivers a final event that the stream ended without a blank line.
  bool Finish();

 private:
  bool Line(std::string_view line);
  bool Dispatch();

  std::function<bool(const SseEvent&)> on_event_;
  std::string pending_;  // an incomplete line
  SseEvent current_;
  bool has_data_ = false;
  bool skip_lf_ = false;  // the last chunk ended in "\r"
};

}  // namespace tarnwick::http
