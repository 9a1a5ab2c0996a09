/*
 * Keeps memory entries in one SQLite file and lists them as a folded tree. New creates the
 * directory, opens the file and applies the schema; after that the entry methods prepare one
 * statement each, under mu_, on the shared connection. Paths are normalized on the way in, which
 * Tree relies on when it selects a prefix as a byte range and folds deep entries into folders.
 * After Close the entry methods return an error instead of touching the connection.
 */
#include "memory/store.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/file.h"
#include "base/strings.h"

namespace tarnwick::memory {

namespace {

// Runs at each open, so every statement must tolerate existing objects. AUTOINCREMENT keeps the id
// of a deleted entry from being given to a new one. CURRENT_TIMESTAMP yields fixed-width UTC text,
// so comparing two stamps as strings compares their times.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS memories ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "path TEXT NOT NULL DEFAULT '/', "
    "title TEXT NOT NULL, "
    "content TEXT NOT NULL, "
    "created_at TEXT DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TEXT DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS idx_memories_path ON memories(path);";

Error Failed(sqlite3* db, const char* what) { return sqlite::SqliteError(db, what); }

std::string NotFound(int64_t id) { return "memory entry not found: " + std::to_string(id); }

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

OrderedJson MemoryEntry::ToJson() const {
  OrderedJson j;
  j["ID"] = id;
  j["Path"] = path;
  j["Title"] = title;
  j["Content"] = content;
  j["CreatedAt"] = created_at;
  j["UpdatedAt"] = updated_at;
  return j;
}

OrderedJson TreeNode::ToJson() const {
  OrderedJson j;
  j["path"] = path;
  j["is_leaf"] = is_leaf;
  if (id != 0) j["id"] = id;
  if (!title.empty()) j["title"] = title;
  if (count != 0) j["count"] = count;
  j["depth"] = depth;
  if (!updated_at.empty()) j["updated_at"] = updated_at;
  return j;
}

// Only the ends are cleaned: "a//b/" becomes "/a//b". For "//" the loop removes everything, and
// the last line turns the empty result back into "/".
std::string NormalizePath(std::string_view raw) {
  std::string p(TrimSpace(raw));
  if (p.empty()) return "/";
  if (p[0] != '/') p.insert(p.begin(), '/');
  if (p != "/") {
    while (!p.empty() && p.back() == '/') p.pop_back();
  }
  return p.empty() ? "/" : p;
}

int PathDepth(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return 0;
  return static_cast<int>(std::count(path.begin(), path.end(), '/')) + 1;
}

std::string PathAt(std::string_view path, int depth) {
  if (depth <= 0) return "/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t end = 0;
  // For "/a/b/c" and depth 2, end moves to 1 and then 3 in "a/b/c", giving "/a/b". The loop must
  // stop at npos, since npos + 1 wraps to 0 and would search from the start again; a path with
  // fewer segments is kept whole.
  for (int d = 0; d < depth && end != std::string_view::npos; ++d) {
    end = path.find('/', d == 0 ? 0 : end + 1);
  }
  std::string_view folder = path.substr(0, end);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return folder.empty() ? "/" : "/" + std::string(folder);
}

Result<std::unique_ptr<Store>> Store::New(const std::string& dir, const std::string& agent_name) {
  if (IsBlank(dir)) return Error("memory directory must not be empty");
  if (Status made = MakeDirs(dir, kPrivateDirMode); !made.ok()) {
    return std::move(made).error().Wrap("failed to create memory directory " + dir);
  }
  std::unique_ptr<Store> store(new Store());  // the constructor is private
  store->path_ = dir + "/" + sqlite::AgentFileName(agent_name) + "-memory.db";
  Result<sqlite::Db> db = sqlite::OpenPrivate(store->path_);
  if (!db.ok()) return std::move(db).error().Wrap("failed to open memory database " + store->path_);
  store->db_ = std::move(db).value();
  if (sqlite3_exec(store->db_.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Built before Close, which drops the handle the error is taken from.
    Error e = Failed(store->db_.get(), "failed to initialize memory schema");
    store->Close();
    return e;
  }
  return store;
}

void Store::Close() {
  std::lock_guard lock(mu_);
  db_.reset();
}

Result<int64_t> Store::Write(std::string_view title, std::string_view content, std::string_view path) {
  if (IsBlank(title)) return Error("title must not be empty");
  std::string normalized = NormalizePath(path);
  // Declared before stmt, so the statement is destroyed first, while the connection is still
  // locked.
  std::lock_guard lock(mu_);
  if (!db_) return Error("failed to write memory: the store is closed");
  Result<sqlite::Stmt> stmt = sqlite::Prepare(db_.get(), "INSERT INTO memories (path, title, content) VALUES (?, ?, ?)");
  if (!stmt.ok()) return Failed(db_.get(), "failed to write memory");
  sqlite::BindText(stmt->get(), 1, normalized);
  sqlite::BindText(stmt->get(), 2, title);
  sqlite::BindText(stmt->get(), 3, content);
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return Failed(db_.get(), "failed to write memory");
  // The row id belongs to the connection's latest insert, so it must be read before mu_ is
  // released.
  int64_t id = sqlite3_last_insert_rowid(db_.get());
  if (id == 0) return Error("failed to read inserted memory id: no row was inserted");
  return id;
}

Result<MemoryEntry> Store::Get(int64_t id) {
  std::lock_guard lock(mu_);
  if (!db_) return Error("failed to read memory entry: the store is closed");
  Result<sqlite::Stmt> stmt =
      sqlite::Prepare(db_.get(), "SELECT path, title, content, created_at, updated_at FROM memories WHERE id = ?");
  if (!stmt.ok()) return Failed(db_.get(), "failed to read memory entry");
  sqlite3_bind_int64(stmt->get(), 1, id);
  int rc = sqlite3_step(stmt->get());
  // The id is the primary key, so one step is enough: a row, or DONE when there is no such entry.
  if (rc == SQLITE_DONE) return Error(NotFound(id));
  if (rc != SQLITE_ROW) return Failed(db_.get(), "failed to read memory entry");
  MemoryEntry e;
  e.id = id;
  e.path = sqlite::ColumnText(stmt->get(), 0);
  e.title = sqlite::ColumnText(stmt->get(), 1);
  e.content = sqlite::ColumnText(stmt->get(), 2);
  e.created_at = sqlite::ColumnText(stmt->get(), 3);
  e.updated_at = sqlite::ColumnText(stmt->get(), 4);
  return e;
}

// The caller must still hold mu_, as sqlite3_changes reports the connection's latest change.
// SQLite counts a matched row even when its values stay the same, so 0 means that no row has this
// id.
Status Store::CheckChanged(int64_t id, const char* what) {
  int changed = sqlite3_changes(db_.get());
  if (changed < 0) return Failed(db_.get(), what);
  if (changed == 0) return Error(NotFound(id));
  return Ok();
}

Status Store::Update(int64_t id, const std::optional<std::string>& title, const std::optional<std::string>& content,
                     const std::optional<std::string>& path) {
  // Checked first, as the updated_at clause added below would otherwise make a valid statement
  // that changes only the time. Empty content is accepted as a value; a missing optional leaves
  // the column alone.
  if (!title && !content && !path) return Error("nothing to update");
  if (title && IsBlank(*title)) return Error("title must not be empty");
  std::vector<std::string> clauses;
  std::vector<std::string> values;
  if (title) {
    clauses.push_back("title = ?");
    values.push_back(*title);
  }
  if (content) {
    clauses.push_back("content = ?");
    values.push_back(*content);
  }
  if (path) {
    clauses.push_back("path = ?");
    values.push_back(NormalizePath(*path));
  }
  clauses.push_back("updated_at = CURRENT_TIMESTAMP");
  // Each pushed clause with a "?" has its value at the same position; updated_at has neither. With
  // title and path given, title binds to 1, path to 2, and n ends at 3 for the id.
  std::string sql = "UPDATE memories SET " + Join(clauses, ", ") + " WHERE id = ?";
  std::lock_guard lock(mu_);
  if (!db_) return Error("failed to update memory entry: the store is closed");
  Result<sqlite::Stmt> stmt = sqlite::Prepare(db_.get(), sql);
  if (!stmt.ok()) return Failed(db_.get(), "failed to update memory entry");
  int n = 1;
  for (const std::string& v : values) sqlite::BindText(stmt->get(), n++, v);
  sqlite3_bind_int64(stmt->get(), n, id);
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return Failed(db_.get(), "failed to update memory entry");
  return CheckChanged(id, "failed to confirm memory update");
}

Status Store::Delete(int64_t id) {
  std::lock_guard lock(mu_);
  if (!db_) return Error("failed to delete memory entry: the store is closed");
  Result<sqlite::Stmt> stmt = sqlite::Prepare(db_.get(), "DELETE FROM memories WHERE id = ?");
  if (!stmt.ok()) return Failed(db_.get(), "failed to delete memory entry");
  sqlite3_bind_int64(stmt->get(), 1, id);
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return Failed(db_.get(), "failed to delete memory entry");
  return CheckChanged(id, "failed to confirm memory deletion");
}

Result<std::vector<TreeNode>> Store::Tree(std::string_view raw_prefix, int depth) {
  const std::string prefix = NormalizePath(raw_prefix);
  const int prefix_depth = PathDepth(prefix);
  // With prefix "/project" (depth 1) and depth 2, deepest is 3: "/project/db/tips" is listed
  // itself, while "/project/db/pg/tips" only counts in "/project/db" and "/project/db/pg".
  const int deepest = prefix_depth + (depth < 1 ? 3 : depth);
  // The prefix itself and everything below "prefix/": one range of the path
  // index, [prefix, prefix + "0") as '0' follows '/', less the siblings
  // such as "prefix-x" that sort inside it. Byte comparison, so no letter
  // case folding and no wildcards.
  const std::string below = prefix == "/" ? "/" : prefix + "/";
  // For "/project" the bound is "/project0"; for "/" it is "0", which lies above every normalized
  // path.
  const std::string end = below.substr(0, below.size() - 1) + "0";
  std::lock_guard lock(mu_);
  if (!db_) return Error("failed to read memory tree: the store is closed");
  Result<sqlite::Stmt> stmt = sqlite::Prepare(db_.get(),
                                              "SELECT id, path, title, updated_at FROM memories "
                                              "WHERE path >= ?1 AND path < ?2 AND (path = ?1 OR path >= ?3) "
                                              "ORDER BY path");
  if (!stmt.ok()) return Failed(db_.get(), "failed to read memory tree");
  sqlite::BindText(stmt->get(), 1, prefix);
  sqlite::BindText(stmt->get(), 2, end);
  sqlite::BindText(stmt->get(), 3, below);

  // Rows come in path order, so the entries below one folder are
  // consecutive: the folder open at each level is the only one to look up.
  std::vector<TreeNode> leaves;
  std::vector<TreeNode> folders;
  std::vector<size_t> open_folder;  // by level below the prefix: index into folders
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    sqlite3_stmt* s = stmt->get();
    std::string path = sqlite::ColumnText(s, 1);
    std::string updated = sqlite::ColumnText(s, 3);
    int entry_depth = PathDepth(path);
    // Only proper ancestors below the prefix become folders, so d stops before the entry's own
    // level, and the prefix gets no folder node.
    for (int d = prefix_depth + 1; d < entry_depth && d <= deepest; ++d) {
      size_t level = static_cast<size_t>(d - prefix_depth - 1);
      if (open_folder.size() <= level) open_folder.resize(level + 1, SIZE_MAX);
      std::string folder = PathAt(path, d);
      size_t& index = open_folder[level];
      // The full path is compared, so a folder left from another branch does not match: after
      // "/a/x/1", "/b/x/1" opens a new "x".
      if (index == SIZE_MAX || folders[index].path != folder) {
        index = folders.size();
        folders.push_back(TreeNode{.path = std::move(folder), .depth = d - prefix_depth});
      }
      // Taken after the push_back, which may move the elements; open_folder holds indexes for the
      // same reason.
      TreeNode& node = folders[index];
      ++node.count;
      if (updated > node.updated_at) node.updated_at = updated;
    }
    // Skipped only after the loop, so that folders count entries too deep to be listed.
    if (entry_depth > deepest) continue;
    leaves.push_back(TreeNode{.path = std::move(path),
                              .is_leaf = true,
                              .id = sqlite3_column_int64(s, 0),
                              .title = sqlite::ColumnText(s, 2),
                              .depth = entry_depth - prefix_depth,
                              .updated_at = std::move(updated)});
  }
  // The loop also ends on an error, and a partial tree must not pass for a complete one.
  if (rc != SQLITE_DONE) return Failed(db_.get(), "failed to scan memory tree entry");
  // Leaves are in path order already; folders are sorted and merged in,
  // a folder before an entry stored at that very path.
  auto by_path = [](const TreeNode& a, const TreeNode& b) { return a.path < b.path; };
  // Folders stand in order of first appearance, which can differ: '-' sorts before '/', so
  // "/b-x/y" comes before "/b/c" and adds "/b-x" ahead of "/b".
  std::stable_sort(folders.begin(), folders.end(), by_path);
  std::vector<TreeNode> nodes;
  nodes.reserve(folders.size() + leaves.size());
  std::merge(std::make_move_iterator(folders.begin()), std::make_move_iterator(folders.end()),
             std::make_move_iterator(leaves.begin()), std::make_move_iterator(leaves.end()), std::back_inserter(nodes),
             by_path);
  return nodes;
}

}  // namespace tarnwick::memory
