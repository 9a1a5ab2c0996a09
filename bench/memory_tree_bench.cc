// memory_tree over 10,000 entries through the toolkit, beside a bare SQLite
// query of the same rows (read column by column) in the same run.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "measure.h"
#include "support/scoped.h"
#include "toolkit/args.h"
#include "toolkits/memory/memory.h"

using namespace tarnwick;
using namespace tarnwick::bench;
using Clock = std::chrono::steady_clock;

// The toolkit and a second, raw connection share one database file. The toolkit comes first
// because nothing here creates the memories table that the inserts need.
int main() {
  testing::TempDir dir;
  auto client = std::move(toolkits::MemoryToolkit::New({dir.path()}, "", "bench").value());
  sqlite3* db = nullptr;
  sqlite3_open(client->store().path().c_str(), &db);
  // One transaction holds all the inserts; without it SQLite would commit each of the 10,000 rows
  // by itself.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < 10000; ++i) {
    // The three parts together make each path unique: i = 4321 gives /project21/topic3/n4.
    std::string path = "/project" + std::to_string(i % 100) + "/topic" + std::to_string(i / 100 % 10) + "/n" +
                       std::to_string(i / 1000);
    std::string sql = "INSERT INTO memories (path, title, content) VALUES ('" + path + "', 'entry " +
                      std::to_string(i) + "', 'some content')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  std::vector<double> tool, bare;
  for (int round = 0; round < 31; ++round) {
    auto start = Clock::now();
    Result<mcp::CallToolResult> r = client->CallTool(Context::Background(), "memory_tree", Json::object());
    tool.push_back(Ms(Clock::now() - start));
    // A failed call ends the run, so its time never reaches a printed median.
    if (!r.ok() || r->is_error) {
      std::fprintf(stderr, "memory_tree failed\n");
      return 1;
    }

    start = Clock::now();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, path, title, updated_at FROM memories ORDER BY path", -1, &stmt, nullptr);
    size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Stepping alone would not fetch the values, so all four columns are read to make the work
      // comparable.
      bytes += static_cast<size_t>(sqlite3_column_int64(stmt, 0) != 0);
      for (int c = 1; c < 4; ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
    }
    sqlite3_finalize(stmt);
    bare.push_back(Ms(Clock::now() - start));
  }
  sqlite3_close(db);
  // Of 31 sorted samples Median takes index 15, the exact middle.
  std::printf("memory_tree over 10000 entries: %.2f ms (median of 31; target < 20 ms)\n", Median(tool));
  std::printf("bare SQLite query of the same rows: %.2f ms\n", Median(bare));
  return 0;
}
