// The agent's notebook: memory entries (title, Markdown content, a
// folder-like path) in one SQLite file per agent, listed as a folded tree.
// Every statement commits on its own and all go through one connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "sqlite/db.h"

namespace tarnwick::memory {

struct MemoryEntry {
  int64_t id = 0;
  std::string path, title, content, created_at, updated_at;
  OrderedJson ToJson() const;  // "ID", "Path", "Title", "Content", "CreatedAt", "UpdatedAt"
};

// One line of a tree listing: a folder (with the number of entries below
// it) or an entry (a leaf).
struct TreeNode {
  std::string path;
  bool is_leaf = false;
  int64_t id = 0;      // leaves
  std::string title;   // leaves
  int64_t count = 0;   // folders
  int depth = 0;       // below the listed prefix
  std::string updated_at;  // a folder's is the latest of its entries
  OrderedJson ToJson() const;  // zero ids and counts, empty texts left out
};

// " project/db/ " -> "/project/db"; "", "/" and "//" -> "/".
std::string NormalizePath(std::string_view path);
// 0 for "/", else the number of segments.
int PathDepth(std::string_view path);
// The folder of the first depth segments ("/" for depth <= 0).
std::string PathAt(std::string_view path, int depth);

class Store {
 public:
  // Opens or creates dir/<agent>-memory.db; dir is created (0700) when
  // missing and the file is readable by the owner only.
  static Result<std::unique_ptr<Store>> New(const std::string& dir, const std::string& agent_name);

  const std::string& path() const { return path_; }

  Result<int64_t> Write(std::string_view title, std::string_view content, std::string_view path);
  Result<MemoryEntry> Get(int64_t id);
  // Sets the values given; at least one is required. A blank title is refused.
  Status Update(int64_t id, const std::optional<std::string>& title, const std::optional<std::string>& content,
                const std::optional<std::string>& path);
  Status Delete(int64_t id);
  // The entries at or below prefix, levels deeper than depth (3 when below
  // 1) folded into their folders, sorted by path. The prefix is compared
  // exactly, letter case and "_" or "%" included.
  Result<std::vector<TreeNode>> Tree(std::string_view prefix, int depth);

  void Close();

 private:
  Store() = default;
  Status CheckChanged(int64_t id, const char* what);

  std::string path_;
  std::mutex mu_;  // the connection
  sqlite::Db db_;
};

}  // namespace tarnwick::memory
