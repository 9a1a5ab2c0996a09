#include "session/history.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace tarnwick::session {

namespace {

// Versions a body may be asked about: a few changes back is plenty, since a
// body is written for every request and changes between two are rare.
constexpr size_t kKeptChanges = 16;

uint64_t NewVersion() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

History::History() : changes_{{NewVersion(), 0}} {}

History& History::operator=(std::vector<openai::ChatMessage> messages) {
  messages_ = std::move(messages);
  Changed(0);
  return *this;
}

void History::SetContent(size_t i, std::string content) {
  messages_[i].content = std::move(content);
  Changed(i);
}

void History::Changed(size_t from) {
  changes_.push_back({NewVersion(), from});
  if (changes_.size() > kKeptChanges) changes_.erase(changes_.begin());
}

std::optional<size_t> History::UnchangedSince(uint64_t version) const {
  size_t unchanged = std::numeric_limits<size_t>::max();
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    if (change->version == version) return unchanged;
    unchanged = std::min(unchanged, change->from);
  }
  return std::nullopt;
}

}  // namespace tarnwick::session
