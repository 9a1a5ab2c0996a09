/*
 * Cuts a byte stream into lines and collects their fields into an event until a blank line
 * dispatches it. Feed keeps an unfinished line in pending_ between calls, so chunks may split
 * anywhere, even between "\r" and "\n".
 */
#include "http/sse.h"

namespace tarnwick::http {

bool SseDecoder::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      skip_lf_ = c == '\r';
      std::string line = std::move(pending_);
      pending_.clear();
      if (!Line(line)) return false;
      continue;
    }
    pending_ += c;
  }
  return true;
}

bool SseDecoder::Finish() {
  if (!pending_.empty()) {
    std::string line = std::move(pending_);
    pending_.clear();
    if (!Line(line)) return false;
  }
  return Dispatch();
}

bool SseDecoder::Line(std::string_view line) {
  if (line.empty()) return Dispatch();
  if (line.front() == ':') return true;
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  // Only one space belongs to the syntax: "data:  x" yields " x".
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) current_.data += '\n';
    current_.data += value;
    has_data_ = true;
  } else if (field == "event") {
    current_.event = value;
  } else if (field == "id") {
    current_.id = value;
  }
  return true;
}

bool SseDecoder::Dispatch() {
  // Tests the flag, not the text: an empty "data:" line still makes an event, while a lone
  // "event:" is dropped.
  if (!has_data_) {
    current_ = SseEvent{};
    return true;
  }
  SseEvent ev = std::move(current_);
  current_ = SseEvent{};
  has_data_ = false;
  if (ev.event.empty()) ev.event = "message";
  return on_event_(ev);
}

}  // namespace tarnwick::http
