/*
 * Builds SQLite names and URIs, opens connections and wraps the raw handles so that they close
 * themselves. A caller opens with OpenPrivate, passes the handle to Prepare, binds values, steps
 * with SQLite's own functions and reads the columns. The connection is opened without SQLite's
 * mutex, so two threads must not use one Db at the same time.
 */
#include "sqlite/db.h"

#include "base/file.h"

namespace tarnwick::sqlite {

std::string AgentFileName(std::string_view agent_name) {
  std::string out;
  for (char c : agent_name) {
    // Only ASCII passes: the bytes of an accented or Chinese letter lie outside these ranges and
    // are dropped.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '_';
    }
  }
  return out.empty() ? "agent" : out;
}

std::string FileUri(std::string_view path) {
  std::string out = "file:";
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      static const char* hex = "0123456789ABCDEF";
      // "?" is 0x3F, so its halves 3 and F select the digits of "%3F", and "a?b" becomes
      // "file:a%3Fb".
      out += '%';
      out += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      out += hex[static_cast<unsigned char>(c) & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

Error SqliteError(sqlite3* db, const std::string& what) {
  return Error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

Result<Db> OpenPrivate(const std::string& path) {
  // Created before SQLite sees it, so the write-ahead log and its index,
  // which take the database's mode, are private too.
  TRY(TouchPrivateFile(path));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(FileUri(path).c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is looked at, because SQLite can hand back a handle even when opening fails,
  // and that handle needs closing too.
  Db db(raw);
  if (rc != SQLITE_OK) return SqliteError(raw, "open");
  sqlite3_busy_timeout(raw, 5000);
  // A process killed mid-write loses at most its last transaction; only a
  // power loss can take the ones since the last checkpoint.
  if (sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqliteError(raw, "open");
  }
  return db;
}

Result<Stmt> Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed along, so sql needs no terminating NUL.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return SqliteError(db, "prepare");
  }
  return Stmt(raw);
}

void BindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string ColumnText(sqlite3_stmt* stmt, int index) {
  const unsigned char* text = sqlite3_column_text(stmt, index);
  // The length is asked for after the text, so it counts the UTF-8 bytes just returned and keeps
  // embedded NULs. SQL NULL and empty text both come out as "".
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text),
                                                       static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
}

}  // namespace tarnwick::sqlite
