/*
 * Reads and writes the timer file and converts between Timer and JSON. LoadTimers, SaveTimers and
 * UpdateTimers take the lock and leave the work to LoadLocked and SaveLocked, which rely on their
 * caller holding it. A list remembers in never_written whether the file held an array, so that a
 * file without timers can be told from a list that was emptied.
 */
#include "timer/store.h"

#include <mutex>

#include "base/file.h"
#include "base/ids.h"
#include "tools/path.h"

namespace tarnwick::timer {

namespace {

// Not recursive: code that runs under it, such as the change given to UpdateTimers, must not call
// LoadTimers, SaveTimers or UpdateTimers, or it would wait for itself.
std::mutex& StoreMutex() {
  static std::mutex mu;
  return mu;
}

Result<TimerList> LoadLocked(const std::string& path) {
  TimerList list;
  if (!FileExists(path)) return list;
  std::string text = TRY(ReadFile(path));
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return std::move(parsed).error().Wrap("timer file " + path);
  if (!parsed->is_object()) return Error("timer file " + path + ": not a JSON object");
  const Json* timers = FindField(*parsed, "timers");
  if (timers == nullptr || timers->is_null()) return list;
  if (!timers->is_array()) return Error("timer file " + path + ": \"timers\" is not a list");
  list.never_written = false;
  for (const Json& t : *timers) {
    Result<Timer> timer = Timer::FromJson(t);
    // One bad entry fails the whole load. Were it skipped, UpdateTimers would save the list
    // without it.
    if (!timer.ok()) return std::move(timer).error().Wrap("timer file " + path);
    list.timers.push_back(std::move(timer).value());
  }
  return list;
}

Status SaveLocked(const std::string& path, const TimerList& list) {
  TRY(MakeDirs(tools::DirName(path), kPrivateDirMode));
  OrderedJson root;
  root["timers"] = list.TimersJson();
  // Messages are what the user asked for, sometimes with chat ids: private.
  return WriteFileAtomic(path, EncodeJsonIndent(root) + "\n", kPrivateFileMode);
}

}  // namespace

OrderedJson Timer::ToJson() const {
  OrderedJson j;
  j["timerId"] = id;
  j["timerType"] = type;
  j["timerValue"] = value;
  j["timerStatus"] = status;
  j["message"] = message;
  if (!terminal_type.empty()) j["terminalType"] = terminal_type;
  if (!session_key.empty()) j["sessionKey"] = session_key;
  if (receipt_disabled) j["receiptDisabled"] = true;
  return j;
}

// Checks JSON types only; whether type, value and status make sense is for ValidateTimer. A new
// field needs a line here and in ToJson, or the next update would drop it from the file.
Result<Timer> Timer::FromJson(const Json& j) {
  if (!j.is_object()) return Error("a timer is not a JSON object");
  for (const char* key : {"timerId", "timerType", "timerValue", "timerStatus", "message", "terminalType", "sessionKey"}) {
    const Json* v = FindField(j, key);
    if (v != nullptr && !v->is_string() && !v->is_null()) return Error(std::string("timer key ") + key + " is not text");
  }
  Timer t;
  t.id = StringField(j, "timerId");
  t.type = StringField(j, "timerType");
  t.value = StringField(j, "timerValue");
  t.status = StringField(j, "timerStatus");
  t.message = StringField(j, "message");
  t.terminal_type = StringField(j, "terminalType");
  t.session_key = StringField(j, "sessionKey");
  const Json* receipt = FindField(j, "receiptDisabled");
  t.receipt_disabled = receipt != nullptr && receipt->is_boolean() && receipt->get<bool>();
  return t;
}

OrderedJson TimerList::TimersJson() const {
  // An empty list loaded from [] is written as [] again; one from a missing file gives null.
  if (never_written && timers.empty()) return nullptr;
  OrderedJson array = OrderedJson::array();
  for (const Timer& t : timers) array.push_back(t.ToJson());
  return array;
}

std::string TimerFilePath(const std::string& base_data_dir, const std::string& agent_name) {
  return tools::JoinPath(tools::JoinPath(base_data_dir, "timers"), agent_name.empty() ? "timer.json" : agent_name + "-timer.json");
}

Result<TimerList> LoadTimers(const std::string& path) {
  std::lock_guard lock(StoreMutex());
  return LoadLocked(path);
}

Status SaveTimers(const std::string& path, const TimerList& list) {
  std::lock_guard lock(StoreMutex());
  return SaveLocked(path, list);
}

Result<TimerList> UpdateTimers(const std::string& path, const std::function<Status(TimerList&)>& change) {
  std::lock_guard lock(StoreMutex());
  TimerList list = TRY(LoadLocked(path));
  // A failed change returns here, before anything is written, so the file stays as it was.
  TRY(change(list));
  // From now on the file holds an array, even if the change left the list empty.
  list.never_written = false;
  TRY(SaveLocked(path, list));
  return list;
}

// Changes the list in memory only; saving is left to the caller. The reference points into the
// vector, so a later addition may invalidate it.
Timer& AddTimer(TimerList& list, std::string type, std::string value, std::string message, std::string terminal_type,
                std::string session_key, bool receipt_disabled) {
  list.timers.push_back(Timer{NewKsuid(), std::move(type), std::move(value), "enabled", std::move(message),
                              std::move(terminal_type), std::move(session_key), receipt_disabled});
  return list.timers.back();
}

}  // namespace tarnwick::timer
