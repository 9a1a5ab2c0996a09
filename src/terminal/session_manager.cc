/*
 * Maps conversation keys to live sessions and keeps the current chat ID of each on disk. New loads
 * the saved IDs; Get then builds a session on demand, from its chat record when an ID is known,
 * and attaches a listener. On a done or new-chat event that listener calls Touch, which stores a
 * changed ID and rewrites the file. Get and Touch hold mu_, which is not recursive, so the private
 * helpers they call take no lock themselves.
 */
#include "terminal/session_manager.h"

#include "base/file.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "tools/path.h"

namespace tarnwick::terminal {

std::shared_ptr<SessionManager> SessionManager::New(const TerminalOptions& options, const std::string& terminal_type) {
  std::shared_ptr<SessionManager> m(new SessionManager());  // the constructor is private
  m->options_ = options;
  m->terminal_type_ = terminal_type;
  m->Load();
  return m;
}

Result<std::string> SessionManager::StateFile() const {
  std::string dir = TRY(config::DefaultDataDir(options_.config_dir, "sessions"));
  Status made = MakeDirs(dir, kPrivateDirMode);
  if (!made.ok()) return std::move(made).error().Wrapf("failed to create sessions directory {}", dir);
  return tools::JoinPath(dir, SafeFileName(options_.agent_name) + "." + terminal_type_ + ".json");
}

// A file that can't be read just means no known chats. The content is checked in full before the
// first entry is copied, so a single number among ten texts rejects the whole file and leaves
// chat_ids_ empty rather than half filled.
void SessionManager::Load() {
  Result<std::string> path = StateFile();
  if (!path.ok()) return;
  Result<std::string> text = ReadFile(*path);
  if (!text.ok()) return;
  Result<Json> parsed = ParseJson(*text);
  if (parsed.ok() && !parsed->is_object()) parsed = Error("not a JSON object of texts");
  if (parsed.ok()) {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!it->is_string()) {
        parsed = Error("value of " + it.key() + " is not a text");
        break;
      }
    }
  }
  if (!parsed.ok()) {
    logger::Warning("Session manager: failed to parse state {}: {}", *path, parsed.error());
    return;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) chat_ids_[it.key()] = it->get<std::string>();
  if (logger::VerboseMode) logger::Info("Session manager: loaded {} sessions from {}", chat_ids_.size(), *path);
}

// Only chat_ids_ is renamed: a live session stays under its old key, so call this before the first
// Get. The rename function runs with mu_ held and must not call back into Get or Touch. If two
// keys end up with one name, the later in key order wins.
void SessionManager::RenameKeys(const KeyRename& rename) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> renamed;
    for (auto& [key, id] : chat_ids_) {
      std::optional<std::string> to = rename(key);
      changed = changed || to.has_value();
      renamed[to.value_or(key)] = id;
    }
    chat_ids_ = std::move(renamed);
  }
  if (changed) SaveDropping(&rename);
}

void SessionManager::Save() { SaveDropping(nullptr); }

// With {a:1, b:2} in the file and {b:3, c:4} in memory, the result is {a:1, b:3, c:4}. A rename
// needs the extra filter because the old name is still in the file and the merge would bring it
// back. A file that does not parse as an object contributes nothing and is replaced.
void SessionManager::SaveDropping(const KeyRename* renamed) {
  Result<std::string> path = StateFile();
  if (!path.ok()) {
    logger::Warning("Session manager: failed to resolve state path: {}", path.error());
    return;
  }
  // Another manager of the same type and agent name shares this file: keep
  // the keys it wrote, and write ours over them.
  Json state = Json::object();
  if (Result<std::string> text = ReadFile(*path); text.ok()) {
    Result<Json> existing = ParseJson(*text);
    if (existing.ok() && existing->is_object()) {
      for (auto it = existing->begin(); it != existing->end(); ++it) {
        if (it->is_string() && !(renamed && (*renamed)(it.key()))) state[it.key()] = *it;
      }
    }
  }
  for (const auto& [key, id] : chat_ids_) state[key] = id;
  Status written = WriteJsonFile(*path, state, kPrivateFileMode);
  if (!written.ok()) logger::Warning("Session manager: failed to save state {}: {}", *path, written.error());
}

// Null means there is nothing to continue from, and Get then starts an empty session. The agent
// name, key and listener are left to Get, which sets them on restored and new sessions alike.
std::shared_ptr<session::Session> SessionManager::Restore(const std::string& key) {
  auto it = chat_ids_.find(key);
  if (it == chat_ids_.end() || it->second.empty()) return nullptr;
  const std::string& chat_id = it->second;
  Result<chat::LoadedRecord> loaded = chat::Load("chat-" + chat_id + ".json");
  if (!loaded.ok()) {
    if (loaded.error().Is(ErrorCode::kNotFound)) {
      logger::Info("Session manager: no chat file for {}/{} (chat_id: {}), starting fresh", options_.agent_name, key,
                   chat_id);
    } else {
      Result<std::string> dir = chat::GetChatsDir();
      std::string path = dir.ok() ? tools::JoinPath(*dir, "chat-" + chat_id + ".json") : "";
      logger::Warning("Session manager: failed to restore {}/{} (chat_id: {}, path: {}): {}", options_.agent_name,
                      key, chat_id, path, loaded.error());
    }
    return nullptr;
  }
  auto s = session::Session::New(options_.client, options_.llm, options_.system_prompts);
  s->history = std::move(loaded->record.messages);
  s->SetChatID(loaded->record.chat_id);
  s->parent_id = loaded->record.parent_id;
  s->SetUsage(loaded->record.usage);
  logger::Info("Session manager: restored {}/{} (chat_id: {}, {} messages)", options_.agent_name, key, chat_id,
               s->history.size());
  return s;
}

// The lock is held through the restore, file reading included, so two threads asking for a new key
// at once get the same session instead of two with separate histories.
std::shared_ptr<session::Session> SessionManager::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  std::shared_ptr<session::Session> s = Restore(key);
  if (!s) s = session::Session::New(options_.client, options_.llm, options_.system_prompts);
  s->agent_name = options_.agent_name;
  s->terminal_type = terminal_type_;
  s->session_key = key;
  // The manager owns the session and the session holds this listener, so a shared pointer back to
  // the manager would keep both alive forever.
  s->AddEventListener([weak = weak_from_this(), key](const event::Event& e) {
    if (e.type != event::EventType::kDone && e.type != event::EventType::kNewChat) return;
    if (auto self = weak.lock()) self->Touch(key);
  });
  sessions_[key] = s;
  return s;
}

void SessionManager::Touch(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  std::string id = it->second->GetChatID();
  // Indexing adds an empty entry for a new key, so a session without a chat ID compares equal and
  // nothing is written. Restore treats an empty entry like an absent one.
  if (chat_ids_[key] == id) return;
  chat_ids_[key] = id;
  Save();
}

}  // namespace tarnwick::terminal
