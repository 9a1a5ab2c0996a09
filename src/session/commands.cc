// Session commands, compaction and the chat record of a session.
#include <functional>

#include "base/strings.h"
#include "logger/logger.h"
#include "session/context_fit.h"
#include "session/session.h"

namespace tarnwick::session {

namespace {

// How often compaction halves a history the model refuses before giving up.
constexpr int kMaxCompactCuts = 4;

constexpr const char* kSummaryRequest =
    "Please briefly summarize the key information, important conclusions, and context of the above "
    "conversation to continue the conversation. The summary should retain all important details.";

using CommandFn = std::function<Result<std::string>(Session&, const Context&, const std::string& arg)>;

// Replies with the id that newChat() has just generated. The old id lives on only as parent_id and
// in the saved record.
Result<std::string> NewChatCommand(Session& s, const Context&, const std::string&) {
  s.newChat();
  return logger::Emoji("\u2705 ") + "New chat started (chat_id: " + s.GetChatID() + ")";
}

// Passes no next message, so the summary request goes out without the hint about what comes next.
// On failure the history and chat id are as before, because compactHistory replaces them only once
// it has a summary.
Result<std::string> CompactCommand(Session& s, const Context& ctx, const std::string&) {
  Status compacted = s.compactHistory(ctx, "");
  if (!compacted.ok()) return std::move(compacted).error().Wrap("failed to compact");
  return fmt::format("{}Compacted (chat_id: {}, parent: {}, {} messages)", logger::Emoji("\u2705 "), s.GetChatID(),
                     s.parent_id, s.history.size());
}

// Builds the record directly instead of going through Save(), because Save() takes process_mu and
// HandleCommand already holds it while a command runs.
Result<std::string> ExportCommand(Session& s, const Context&, const std::string&) {
  Result<std::string> path = chat::Export(s.buildChatRecord());
  if (!path.ok()) return std::move(path).error().Wrap("failed to export chat");
  return fmt::format("{}Chat exported to: {} ({} messages)", logger::Emoji("\u2705 "), *path, s.history.size());
}

// Load and the owner check both come before the first assignment, so a missing file or a refused
// one leaves the current chat as it was.
Result<std::string> RestoreCommand(Session& s, const Context&, const std::string& file) {
  Result<chat::LoadedRecord> loaded = chat::Load(file);
  if (!loaded.ok()) return std::move(loaded).error().Wrap("failed to restore chat");
  // Someone elsewhere (a browser, a chat platform) may restore only what their own conversation wrote.
  if (!s.HasLocalUser() && loaded->record.owner != s.OwnerKey()) {
    return Error("failed to restore chat: " + file + " belongs to another conversation", ErrorCode::kPermissionDenied);
  }
  // The whole history is replaced, system messages included. The assignment also counts as a
  // change from message 0, so no request body written for the old chat is taken as still matching.
  s.history = std::move(loaded->record.messages);
  s.SetChatID(loaded->record.chat_id);
  s.parent_id = loaded->record.parent_id;
  return fmt::format("{}Chat restored (chat_id: {}, {} messages)", logger::Emoji("\u2705 "), s.GetChatID(),
                     s.history.size());
}

// Halves the conversation part of messages, oldest first, so that it starts
// with a user message (no tool result without its call); system messages stay.
// Returns how many messages went, 0 when nothing could.
size_t DropOldestHalf(std::vector<openai::ChatMessage>& messages) {
  // Positions in messages of what is not a system message; cut below counts in this list, not in
  // messages.
  std::vector<size_t> conversation;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != "system") conversation.push_back(i);
  }
  // With the roles system, user, assistant, tool, assistant, user, assistant, six messages are
  // conversation and cut starts at 3. That is an assistant message, so cut moves on to 4, the
  // second user message, and four messages go.
  size_t cut = conversation.size() / 2;
  while (cut < conversation.size() && messages[conversation[cut]].role != "user") ++cut;
  // cut is 0 for an empty conversation or a single user message. It reaches the end when no user
  // message follows the middle. Either way messages stays untouched, and the 0 tells
  // compactHistory to stop trying.
  if (cut == 0 || cut >= conversation.size()) return 0;
  std::vector<openai::ChatMessage> kept;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == "system" || i >= conversation[cut]) kept.push_back(std::move(messages[i]));
  }
  messages = std::move(kept);
  return cut;
}

// What runs each command of Commands(), by its word.
const CommandFn* FindCommand(const std::string& word) {
  // The keys must be lower case, since CommandWord lowers what was typed before the lookup. The
  // map is static, so the pointer returned below stays valid after the call.
  static const std::map<std::string, CommandFn, std::less<>> commands = {
      {"/newchat", NewChatCommand},
      {"/compact", CompactCommand},
      {"/export", ExportCommand},
      {"/restore", RestoreCommand},
  };
  auto it = commands.find(word);
  return it == commands.end() ? nullptr : &it->second;
}

// The command word of a message, lower-cased ("" when there is none).
std::string CommandWord(std::string_view trimmed) {
  std::vector<std::string> words = Fields(trimmed);
  return words.empty() ? "" : ToLower(words.front());
}

// Everything after the first space, without surrounding quotes and blanks.
std::string CommandArgument(std::string_view trimmed) {
  // Only the first space separates, so an argument may hold spaces itself: /restore "my chat.json"
  // gives my chat.json. Without a space the argument is empty, and RestoreCommand hands that on to
  // chat::Load.
  size_t space = trimmed.find(' ');
  if (space == std::string_view::npos) return "";
  std::string_view arg = trimmed.substr(space + 1);
  while (!arg.empty() && (arg.front() == '\'' || arg.front() == '"')) arg.remove_prefix(1);
  while (!arg.empty() && (arg.back() == '\'' || arg.back() == '"')) arg.remove_suffix(1);
  // Trimming comes after the quotes are gone, so blanks just inside them go too: " a.json " in
  // quotes becomes a.json.
  return std::string(TrimSpace(arg));
}

}  // namespace

// Only describes the commands. What counts as one is decided by the map in FindCommand, so a new
// command needs an entry in both places.
const std::vector<CommandInfo>& Commands() {
  static const std::vector<CommandInfo> commands = {
      {"/newchat", "/newchat", "Start a new chat (clear history)", "Start a new conversation (clear history)", 4},
      {"/compact", "/compact", "Summarize and compress conversation history", "Compact conversation history", 3},
      {"/export", "/export", "Export chat to ~/.tarnwick/chats/chat.json", "Export chat history to file", 1},
      {"/restore", "/restore [file]", "Restore chat (default: chat.json)", "Restore a previously exported chat", 2},
  };
  return commands;
}

// Looks at the first word only: "/NewChat please" is a command, "please /newchat" is not.
bool IsCommand(const std::string& message) { return FindCommand(CommandWord(TrimSpace(message))) != nullptr; }

// nullopt means the message is no command; a Result holding an error means it was one and failed.
// Takes no lock itself, so the caller must hold process_mu, as HandleCommand does.
std::optional<Result<std::string>> Session::tryHandleCommand(const Context& ctx, const std::string& message) {
  std::string_view trimmed = TrimSpace(message);
  const CommandFn* fn = FindCommand(CommandWord(trimmed));
  if (fn == nullptr) return std::nullopt;
  return (*fn)(*this, ctx, CommandArgument(trimmed));
}

std::optional<Result<std::string>> Session::HandleCommand(const Context& ctx, const std::string& message) {
  // Tested before locking, so an ordinary message gets its nullopt without waiting for a turn that
  // holds process_mu.
  if (!IsCommand(message)) return std::nullopt;
  std::lock_guard lock(process_mu);
  return tryHandleCommand(ctx, message);
}

// Reads the session without locking; callers hold process_mu. The OwnerKey() stored here is what
// RestoreCommand later compares with the key of the session that wants the chat back.
chat::ChatRecord Session::buildChatRecord() const {
  return chat::ChatRecord{GetChatID(), parent_id, kind, agent_name, OwnerKey(), history.messages(), Usage()};
}

// For callers that do not hold process_mu. Code already running under it uses autoSave() instead.
Result<std::string> Session::Save() {
  std::lock_guard lock(process_mu);
  return chat::Save(buildChatRecord());
}

// Failure is logged and not returned, so newChat and compactHistory carry on without a saved file.
void Session::autoSave() {
  Result<std::string> path = chat::Save(buildChatRecord());
  if (!path.ok()) {
    logger::Error("Chat Session auto-save failed: {}", path.error());
  } else if (logger::VerboseMode) {
    logger::Info("Chat Session auto-saved to: {}", *path);
  }
}

void Session::newChat() {
  // Must come first: the record is built from the history and chat id that the next steps replace.
  autoSave();
  std::vector<openai::ChatMessage> kept;
  for (const openai::ChatMessage& m : history) {
    if (m.role == "system") kept.push_back(m);
  }
  history = std::move(kept);
  std::string old_id = GetChatID();
  parent_id = old_id;
  SetChatID(chat::GenerateID());
  emit(event::EventType::kNewChat, event::NewChatData(old_id, GetChatID()));
  // Sub-sessions start afresh as well, each under its own lock and with its own new id, and the
  // call recurses into their sub-sessions. Locks are taken from parent to child; taking them the
  // other way round elsewhere could deadlock.
  for (auto& [name, sub] : sub_sessions) {
    std::lock_guard lock(sub->process_mu);
    sub->newChat();
  }
}

// Replaces the messages before keep_from with one summary and keeps the rest word for word. With
// 10 messages and keep_from 6, messages 0 to 5 are summarised and 6 to 9 stay. fitContext relies
// on that tail keeping its length to find its turn again afterwards.
Status Session::compactHistory(const Context& ctx, const std::string& next_message, size_t keep_from) {
  keep_from = std::min(keep_from, history.size());
  size_t conversation = 0;
  for (size_t i = 0; i < keep_from; ++i) conversation += history[i].role != "system";
  // System messages survive compaction anyway, so a range holding nothing else has nothing to
  // summarise.
  if (keep_from < 2 || conversation == 0) return Error("history is too short to compact");
  autoSave();

  std::string request_text = kSummaryRequest;
  if (!next_message.empty()) request_text += "The next message will be: <message>" + next_message + " </message>";
  logger::Info("[{}] Calling AI to summarize", Label());
  // A working copy: the request is appended to it and old messages may be dropped from it, while
  // history stays whole until a summary exists.
  std::vector<openai::ChatMessage> messages(history.begin(), history.begin() + keep_from);
  // Starts out failed so that the loop below runs, unless summarising in parts has already filled
  // it.
  Result<openai::ChatMessage> summary = Error("not asked");
  int64_t window = llm_config ? llm_config->context_window : 0;
  // The mark is a percentage of the window: 90 of 100000 tokens gives 90000. A window of 0 means
  // the size is not known; the estimate is then skipped and only a refusal by the model shortens
  // the history.
  int64_t mark = window * (llm_config ? llm_config->ContextHighMark() : 90) / 100;
  if (window > 0 && EstimateTokens(messages) + EstimateTokens(request_text) > mark) {
    // The whole would not fit the model's window: summarise it in parts.
    Result<std::string> parts = summariseInParts(ctx, messages, request_text, mark);
    if (!parts.ok()) return std::move(parts).error().Wrap("failed to compact history");
    summary = openai::ChatMessage{.role = "assistant", .content = *parts};
  }
  for (int attempt = 0; !summary.ok(); ++attempt) {
    messages.push_back(openai::ChatMessage{.role = "user", .content = request_text});
    summary = callLLMWithRetry(ctx, NewRequest(messages, {}));
    // The request comes off again before any cut, or DropOldestHalf would take it for a user
    // message of the conversation.
    messages.pop_back();
    if (summary.ok()) break;
    // A history that no longer fits the model's context is refused as it
    // stands: summarise its newer part rather than stay stuck on every turn.
    bool refused = summary.error().Is(ErrorCode::kRejected) || summary.error().Is(ErrorCode::kTooLarge);
    // Only a refusal is worth a shorter history; other errors end the loop at once. Attempts 0 to
    // 3 may cut, so the model is asked at most five times.
    size_t dropped = refused && attempt < kMaxCompactCuts ? DropOldestHalf(messages) : 0;
    if (dropped == 0) return std::move(summary).error().Wrap("failed to compact history");
    logger::Warning("[{}] The model refused the history to summarise; leaving out its {} oldest messages", Label(),
                    dropped);
  }

  std::vector<openai::ChatMessage> compacted;
  for (size_t i = 0; i < keep_from; ++i) {
    if (history[i].role == "system") compacted.push_back(history[i]);
  }
  // The order becomes system messages, summary, then the messages from keep_from on.
  compacted.push_back(
      openai::ChatMessage{.role = "assistant", .content = "Conversation history summary:\n" + summary->content});
  // The turn under way, when it asked for the room, stays as it is.
  compacted.insert(compacted.end(), history.begin() + static_cast<ptrdiff_t>(keep_from), history.end());
  history = std::move(compacted);
  std::string old_id = GetChatID();
  parent_id = old_id;
  SetChatID(chat::GenerateID());
  kind = "compact";
  logger::Info("Compacted: new chat {} (parent: {})", GetChatID(), old_id);
  emit(event::EventType::kNewChat, event::NewChatData(old_id, GetChatID()));
  // The second save writes the compacted chat under its new id; the first one kept the full chat
  // under the old id, which parent_id now names.
  autoSave();
  return Ok();
}

// Packs the conversation into parts of about budget tokens, has each summarised by a call of its
// own and joins the answers. One failed call fails the whole, and compactHistory then leaves the
// history alone.
Result<std::string> Session::summariseInParts(const Context& ctx, std::span<const openai::ChatMessage> messages,
                                              const std::string& request_text, int64_t mark) {
  // With a mark of 90000 and a request of 70 tokens, each part may hold 89830. The floor of 500
  // keeps the budget positive when the mark is small.
  int64_t budget = std::max<int64_t>(500, mark - EstimateTokens(request_text) - 100);
  // Starts with one empty part so that back() is valid from the first message on.
  std::vector<std::string> parts(1);
  for (const openai::ChatMessage& m : messages) {
    if (m.role == "system") continue;
    std::string line = m.role + ": " + m.content;
    for (const openai::ContentPart& p : m.parts) line += p.type == "text" ? p.text : " [image]";
    for (const openai::ToolCall& c : m.tool_calls) line += "\n(calls " + c.name + " with " + c.arguments + ")";
    line = CutToFit(line, budget) + "\n\n";
    // With a budget of 1000, lines of 600, 300 and 200 tokens give two parts: the first two lines
    // make 900, and the third would make 1100. The empty check stops a large first line from
    // leaving an empty part before it.
    if (!parts.back().empty() && EstimateTokens(parts.back()) + EstimateTokens(line) > budget) parts.emplace_back();
    parts.back() += line;
  }
  logger::Info("[{}] The history is larger than the model's context window; summarising it in {} parts", Label(),
               parts.size());
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::vector<openai::ChatMessage> ask = {openai::ChatMessage{
        .role = "user",
        .content =
            fmt::format("Part {} of {} of a conversation:\n\n{}\n{}", i + 1, parts.size(), parts[i], request_text)}};
    Result<openai::ChatMessage> summary = callLLMWithRetry(ctx, NewRequest(ask, {}));
    if (!summary.ok()) return std::move(summary).error();
    if (!joined.empty()) joined += "\n\n";
    joined += summary->content;
  }
  // Many parts could add up to a long text, so the joined summary is held to about half a part's
  // budget.
  return CutToFit(joined, budget / 2);
}

}  // namespace tarnwick::session
