// Chat record files: one JSON file per chat in the chats directory under the
// base data directory ("chat-<id>.json"), and "chat.json" for exports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "openai/types.h"

namespace tarnwick::chat {

// A session's counters; cumulative over its lifetime.
struct TokenUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t tool_calls = 0;
  int64_t llm_success_count = 0;
  int64_t llm_failure_count = 0;
};

struct ChatRecord {
  std::string chat_id;
  std::string parent_id;
  std::string kind;   // "", "compact" or "subagent"
  std::string title;  // the agent name; left out of the file when empty
  // The conversation that wrote it ("web.w-1f3a..."); left out when empty
  // (records of older versions, and of sessions outside a terminal).
  std::string owner;
  std::vector<openai::ChatMessage> messages;
  TokenUsage usage;
};

OrderedJson ToJson(const TokenUsage& usage);
TokenUsage UsageFromJson(const Json& value);
// The record file's text: indented by two spaces, fields in order.
std::string EncodeRecord(const ChatRecord& record);
Result<ChatRecord> RecordFromJson(const Json& value);

// A chat ID: the local time as 14 digits (YYYYMMDDhhmmss). An ID already
// handed out by this process or already used by a file in the chats
// directory is never returned again: the next free second is taken instead.
std::string GenerateID();

// The chats directory, created (rwxr-xr-x) when missing.
Result<std::string> GetChatsDir();

// Writes "chat-<id>.json" and returns its path.
Result<std::string> Save(const ChatRecord& record);
// Writes "chat.json" and returns its path.
Result<std::string> Export(const ChatRecord& record);

struct LoadedRecord {
  ChatRecord record;
  std::string path;
};
// Reads a record by file name inside the chats directory ("" is "chat.json");
// absolute names and names leading outside the directory are refused.
Result<LoadedRecord> Load(const std::string& filename);

// Bytes of the messages encoded as JSON.
int64_t EstimateSize(std::span<const openai::ChatMessage> messages);

}  // namespace tarnwick::chat
