// One Session per conversation key of a terminal. The current chat ID of
// every key is kept in a state file, so conversations come back after a
// restart: a key's session is restored from its chat record on first use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>

#include "session/session.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  // Loads the state file of the agent name and terminal type.
  static std::shared_ptr<SessionManager> New(const TerminalOptions& options, const std::string& terminal_type);

  // The session of a key, created or restored on first use; thread-safe.
  std::shared_ptr<session::Session> Get(const std::string& key);
  // Records the key's current chat ID and saves the state file when it changed.
  void Touch(const std::string& key);

  // Renames the keys for which rename gives a new name, and saves the state
  // file when any changed (a change of key form between versions).
  using KeyRename = std::function<std::optional<std::string>(const std::string&)>;
  void RenameKeys(const KeyRename& rename);

  // "<agent>.<type>.json" in the sessions directory; the agent name is made
  // safe as a file name.
  Result<std::string> StateFile() const;

 private:
  SessionManager() = default;
  std::shared_ptr<session::Session> Restore(const std::string& key);
  void Load();
  void Save();
  // Saves, leaving out of the file the old names of renamed keys.
  void SaveDropping(const KeyRename* renamed);

  TerminalOptions options_;
  std::string terminal_type_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<session::Session>> sessions_;
  std::map<std::string, std::string> chat_ids_;
};

}  // namespace tarnwick::terminal
