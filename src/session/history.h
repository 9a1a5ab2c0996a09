// A conversation's messages, which count every change but an append. The
// request body of a long conversation is then reused without comparing
// every message with the one written before: what has not changed since the
// body's version is known (openai::RequestCache).
//
// Messages are read as from a vector; they change only through the members
// below, so no change goes uncounted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "openai/types.h"

namespace tarnwick::session {

class History {
 public:
  History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::vector<openai::ChatMessage>& messages() const { return messages_; }
  operator std::span<const openai::ChatMessage>() const { return messages_; }
  size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  const openai::ChatMessage& operator[](size_t i) const { return messages_[i]; }
  const openai::ChatMessage& back() const { return messages_.back(); }
  auto begin() const { return messages_.begin(); }
  auto end() const { return messages_.end(); }

  // An append: the messages before it stay as they were.
  void push_back(openai::ChatMessage message) { messages_.push_back(std::move(message)); }
  // Changes.
  History& operator=(std::vector<openai::ChatMessage> messages);
  void SetContent(size_t i, std::string content);

  // Unique among all histories of the process, and new with every change.
  uint64_t version() const { return changes_.back().version; }
  // How many leading messages are as they were at `version` (appends aside;
  // SIZE_MAX when nothing changed since), or none when that version is not
  // one of this history's recent ones.
  std::optional<size_t> UnchangedSince(uint64_t version) const;

 private:
  // A change made `version`, and left the messages before `from` as they were.
  struct Change {
    uint64_t version;
    size_t from;
  };
  void Changed(size_t from);

  std::vector<openai::ChatMessage> messages_;
  std::vector<Change> changes_;  // the latest, oldest first: the first is where the count starts
};

}  // namespace tarnwick::session
