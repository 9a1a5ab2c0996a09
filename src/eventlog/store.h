// The event log: every session event except streamed chunks, one row each,
// in a SQLite database per agent (write-ahead log, one connection). Inserts
// are queued and committed by a writer thread in one transaction per batch,
// so logging costs a turn microseconds; a crash loses at most the rows not
// yet committed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "event/session_event.h"
#include "eventlog/usage.h"
#include "sqlite/db.h"

namespace tarnwick::eventlog {

class Store {
 public:
  // Opens or creates base_data_dir/logs/<name>.db.
  static Result<std::unique_ptr<Store>> New(const std::string& base_data_dir, const std::string& agent_name);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // Queues one event for storing; "llm_chunk" events are not stored. Waits
  // only when kMaxQueued rows are already waiting (the disk has stalled).
  Status Insert(const event::Event& event);
  // Waits until every row queued so far is committed; the writer's last
  // error, if any.
  Status Flush();
  static constexpr size_t kMaxQueued = 10000;

  // Rows (committed or queued before the call) with since <= timestamp (< until when until > 0), in id order, one
  // JSON text per row ({"id":..., then the event's keys}), handed to emit in
  // pages so that a large answer is never held whole. since <= 0 means 24
  // hours ago. emit returns false to stop. The store is free for inserts
  // while emit runs.
  Status QueryRange(int64_t since, int64_t until, const std::function<bool(std::vector<std::string>& rows)>& emit);

  // The same, collected (for small ranges and tests).
  Result<std::vector<std::string>> QueryRange(int64_t since, int64_t until);

  // The usage of the turns and tool calls in [query.since, query.until),
  // summed from the usage tables (committed or queued rows).
  Result<UsageReport> QueryUsage(const UsageQuery& query);

 private:
  struct Row {
    std::string type, data, agent_name, agent_type, terminal_type, session_key;
    int64_t timestamp = 0;
    UsageEvent usage;
  };
  Store() = default;
  void WriteLoop();
  Status InsertBatch(std::vector<Row>& rows);
  // Creates the usage tables and fills them from the events already stored
  // (a database of an older version); once per database.
  Status MigrateUsage();
  Status InsertUsage(const UsageEvent& event);

  std::mutex mu_;  // the database handle and the deriver
  sqlite::Db db_;
  // Declared after db_: finalized before it closes.
  sqlite::Stmt insert_, insert_turn_, insert_tool_;
  UsageDeriver deriver_;
  std::string path_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;  // rows queued, room made, rows committed
  std::deque<Row> queue_;
  uint64_t queued_ = 0;     // rows ever queued
  uint64_t committed_ = 0;  // rows ever handled by the writer
  bool stopping_ = false;
  std::optional<Error> last_error_;
  std::thread writer_;
};

}  // namespace tarnwick::eventlog
