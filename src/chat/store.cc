/*
 * Keeps chat records as JSON files in one private directory. Save and Export encode a record and
 * write it atomically; Load checks that the name stays inside the directory, then reads, parses
 * and rebuilds the record. Each of them gets the directory from GetChatsDir, which creates it when
 * needed, so no setup call is required. GenerateID supplies ids that match the file names Save
 * builds from chat_id.
 */
#include "chat/store.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "base/file.h"
#include "config/paths.h"
#include "tools/path.h"

namespace tarnwick::chat {

namespace {

// Gives fourteen digits, from year to second. Local time can repeat when clocks go back, so the
// text alone is not unique.
std::string FormatLocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

Result<std::string> WriteRecord(const ChatRecord& record, const std::string& name) {
  std::string dir = TRY(GetChatsDir());
  std::string path = tools::JoinPath(dir, name);
  TRY(WriteFileAtomic(path, EncodeRecord(record), kPrivateFileMode));
  return path;
}

}  // namespace

OrderedJson ToJson(const TokenUsage& u) {
  OrderedJson j;
  j["prompt_tokens"] = u.prompt_tokens;
  j["completion_tokens"] = u.completion_tokens;
  j["total_tokens"] = u.total_tokens;
  j["tool_calls"] = u.tool_calls;
  j["llm_success_count"] = u.llm_success_count;
  j["llm_failure_count"] = u.llm_failure_count;
  return j;
}

TokenUsage UsageFromJson(const Json& v) {
  if (!v.is_object()) return {};
  // The values are matched by position, so their order must follow the field order of TokenUsage.
  return TokenUsage{IntField(v, "prompt_tokens"), IntField(v, "completion_tokens"), IntField(v, "total_tokens"),
                    IntField(v, "tool_calls"),    IntField(v, "llm_success_count"), IntField(v, "llm_failure_count")};
}

std::string EncodeRecord(const ChatRecord& r) {
  JsonWriter w(2);
  w.BeginObject();
  w.Key("chat_id").String(r.chat_id).Key("parent_id").String(r.parent_id).Key("kind").String(r.kind);
  // Title and owner are left out when empty, while the ids and kind are always written.
  if (!r.title.empty()) w.Key("title").String(r.title);
  if (!r.owner.empty()) w.Key("owner").String(r.owner);
  w.Key("messages");
  openai::WriteMessages(w, r.messages);
  w.Key("usage").Value(ToJson(r.usage));
  w.EndObject();
  return w.Take();
}

Result<ChatRecord> RecordFromJson(const Json& v) {
  if (!v.is_object()) return Error("chat record is not an object", ErrorCode::kInvalidArgument);
  ChatRecord r;
  r.chat_id = StringField(v, "chat_id");
  r.parent_id = StringField(v, "parent_id");
  r.kind = StringField(v, "kind");
  r.title = StringField(v, "title");
  r.owner = StringField(v, "owner");
  // Missing or null messages leave the list empty; a value that cannot be converted fails the
  // whole record.
  if (auto m = v.find("messages"); m != v.end() && !m->is_null()) r.messages = TRY(openai::MessagesFromJson(*m));
  if (auto u = v.find("usage"); u != v.end()) r.usage = UsageFromJson(*u);
  return r;
}

// Tries the current second and moves on one second at a time until an id is free, so three calls
// within one second yield ids for that second and the two after it. The set covers ids handed out
// but not yet saved; the file check covers chats saved earlier. If the directory cannot be
// resolved, only the set is consulted.
std::string GenerateID() {
  static std::mutex mu;
  static std::set<std::string> issued;
  std::lock_guard lock(mu);
  Result<std::string> dir = config::DefaultDataDir("", "chats");
  for (std::time_t t = std::time(nullptr);; ++t) {
    std::string id = FormatLocalTime(t);
    if (issued.count(id)) continue;
    if (dir.ok() && FileExists(tools::JoinPath(*dir, "chat-" + id + ".json"))) continue;
    issued.insert(id);
    return id;
  }
}

Result<std::string> GetChatsDir() {
  Result<std::string> dir = config::DefaultDataDir("", "chats");
  if (!dir.ok()) return std::move(dir).error().Wrap("failed to resolve chats directory");
  Status made = MakeDirs(*dir, kPrivateDirMode);
  if (!made.ok()) return std::move(made).error().Wrapf("failed to create chats directory {}", *dir);
  return dir;
}

// Saving again under the same chat_id replaces the earlier file.
Result<std::string> Save(const ChatRecord& record) { return WriteRecord(record, "chat-" + record.chat_id + ".json"); }

// The name is fixed, so each export replaces the last one; Load reads it when given an empty name.
Result<std::string> Export(const ChatRecord& record) { return WriteRecord(record, "chat.json"); }

Result<LoadedRecord> Load(const std::string& filename) {
  std::string dir = TRY(GetChatsDir());
  std::string name = filename.empty() ? "chat.json" : filename;
  std::string path = tools::JoinPath(dir, name);
  // A refused name gets the same kind of error as a file that does not exist.
  auto refuse = [&] {
    return Error::FromErrno(ENOENT, "").Wrapf("failed to read file {}", tools::IsAbsolutePath(name) ? name : path);
  };
  // A relative name such as "../x" is joined first and then tested, so it is judged by where it
  // leads.
  if (tools::IsAbsolutePath(name) || !tools::IsWithinDir(dir, path)) return refuse();
  // A link inside the directory must not lead outside it either.
  char real_dir[PATH_MAX], real_path[PATH_MAX];
  // Both sides are resolved, because the directory may itself be reached through a link and would
  // not match a resolved path otherwise. If either cannot be resolved, as with a missing file,
  // ReadFile below reports the failure.
  if (::realpath(dir.c_str(), real_dir) != nullptr && ::realpath(path.c_str(), real_path) != nullptr &&
      !tools::IsWithinDir(real_dir, real_path)) {
    return refuse();
  }
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return std::move(text).error().Wrapf("failed to read file {}", path);
  Result<Json> parsed = ParseJson(*text);
  if (!parsed.ok()) return std::move(parsed).error().Wrap("failed to parse JSON");
  Result<ChatRecord> record = RecordFromJson(*parsed);
  if (!record.ok()) return std::move(record).error().Wrap("failed to parse JSON");
  return LoadedRecord{std::move(record).value(), path};
}

// Measures the encoded messages in bytes, not tokens, and encodes them all on each call.
int64_t EstimateSize(std::span<const openai::ChatMessage> messages) {
  return static_cast<int64_t>(openai::EncodeMessages(messages).size());
}

}  // namespace tarnwick::chat
