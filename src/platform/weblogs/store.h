// The event log: every session event except streamed chunks, one row each,
// in a SQLite database per agent (write-ahead log, one connection).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "session/event.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::platform::weblogs {

// "My Agent/1" -> "My_Agent1": letters, digits, "-" and "_" kept, spaces
// become "_", the rest dropped; "agent" when nothing is left.
std::string DatabaseName(std::string_view agent_name);

// "file:" URI of a path, with the characters that URIs give a meaning
// ("?", "#", "%") escaped so any directory name opens the right file.
std::string FileUri(std::string_view path);

class Store {
 public:
  // Opens or creates base_data_dir/logs/<name>.db.
  static Result<std::unique_ptr<Store>> New(const std::string& base_data_dir, const std::string& agent_name);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // Stores one event; "llm_chunk" events are not stored.
  Status Insert(const session::Event& event);

  // Rows with since <= timestamp (< until when until > 0), in id order, one
  // JSON text per row ({"id":..., then the event's keys}), handed to emit in
  // pages so that a large answer is never held whole. since <= 0 means 24
  // hours ago. emit returns false to stop. The store is free for inserts
  // while emit runs.
  Status QueryRange(int64_t since, int64_t until, const std::function<bool(std::vector<std::string>& rows)>& emit);

  // The same, collected (for small ranges and tests).
  Result<std::vector<std::string>> QueryRange(int64_t since, int64_t until);

 private:
  Store() = default;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string path_;
};

}  // namespace tarnwick::platform::weblogs
