// SQLite files of an agent: their names, opening them privately, and owning
// handles. The databases hold what the user told the agent, so they are
// created readable by the owner only.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::sqlite {

// "My Agent/1" -> "My_Agent1": letters, digits, "-" and "_" kept, spaces
// become "_", the rest dropped; "agent" when nothing is left.
std::string AgentFileName(std::string_view agent_name);

// "file:" URI of a path, with the characters that URIs give a meaning
// ("?", "#", "%") escaped so any directory name opens the right file.
std::string FileUri(std::string_view path);

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// "<what>: <SQLite's message>".
Error SqliteError(sqlite3* db, const std::string& what);

// Opens or creates the file (0600 when new; an existing file keeps its
// mode) on one connection with a 5000 ms busy time-out and the write-ahead
// log. The error is SQLite's message.
Result<Db> OpenPrivate(const std::string& path);

Result<Stmt> Prepare(sqlite3* db, std::string_view sql);

// Binds text by reference: the text must outlive the statement's step.
void BindText(sqlite3_stmt* stmt, int index, std::string_view text);
std::string ColumnText(sqlite3_stmt* stmt, int index);

}  // namespace tarnwick::sqlite
