// Keeping a turn's requests under the model's context window: before each
// model call the turn cuts oversized tool results, then compacts the turns
// before it; a request the model still refuses as too long gets the same
// with a lower mark, once.
#include "session/context_fit.h"

#include <algorithm>

#include "base/strings.h"
#include "logger/logger.h"
#include "session/session.h"

namespace tarnwick::session {

namespace {

constexpr int64_t kBytesPerToken = 3;
constexpr int64_t kTokensPerMessage = 8;  // role, separators, the call's framing
constexpr int64_t kTokensPerImage = 1000;
// A tool result is never cut below this: what is left must still say something.
constexpr int64_t kMinShare = 200;

// Whether byte i of text starts a UTF-8 character.
bool StartsCharacter(const std::string& text, size_t i) {
  return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

}  // namespace

int64_t EstimateTokens(std::string_view text) {
  return (static_cast<int64_t>(text.size()) + kBytesPerToken - 1) / kBytesPerToken;
}

int64_t EstimateTokens(const openai::ChatMessage& m) {
  int64_t tokens = kTokensPerMessage + EstimateTokens(m.content) + EstimateTokens(m.name);
  for (const openai::ContentPart& p : m.parts)
    tokens += p.type == "image_url" ? kTokensPerImage : EstimateTokens(p.text);
  for (const openai::ToolCall& c : m.tool_calls) {
    tokens += kTokensPerMessage + EstimateTokens(c.id) + EstimateTokens(c.name) + EstimateTokens(c.arguments);
  }
  return tokens;
}

int64_t EstimateTokens(std::span<const openai::ChatMessage> messages) {
  int64_t tokens = 0;
  for (const openai::ChatMessage& m : messages) tokens += EstimateTokens(m);
  return tokens;
}

int64_t EstimateTokens(std::span<const openai::ToolDefinition> tools) {
  int64_t tokens = 0;
  for (const openai::ToolDefinition& t : tools) {
    tokens += kTokensPerMessage + EstimateTokens(t.name) + EstimateTokens(t.description) +
              EstimateTokens(t.parameters.dump());
  }
  return tokens;
}

std::string CutToFit(const std::string& text, int64_t tokens) {
  if (EstimateTokens(text) <= tokens) return text;
  std::string note_template =
      "\n\n[{} of {} bytes were left out here to fit the model's context window. Read the rest in smaller parts: "
      "read_file with an offset and a limit, or a narrower search or query.]";
  size_t keep = static_cast<size_t>(std::max<int64_t>(0, tokens * kBytesPerToken - 200));
  keep = std::min(keep, text.size());
  while (keep > 0 && !StartsCharacter(text, keep)) --keep;
  return text.substr(0, keep) + fmt::format(fmt::runtime(note_template), text.size() - keep, text.size());
}

int64_t Session::estimateRequest(int64_t tools_tokens) const {
  int64_t own = tools_tokens + EstimateTokens(history);
  // The model's own count of the last request, and what was added since.
  if (reported_prompt_tokens_ > 0 && reported_messages_ <= history.size()) {
    std::span<const openai::ChatMessage> added(history.messages().data() + reported_messages_,
                                               history.size() - reported_messages_);
    own = std::max(own, reported_prompt_tokens_ + EstimateTokens(added));
  }
  return own;
}

bool Session::fitContext(const Context& ctx, size_t& turn_start, int64_t tools_tokens, int64_t mark) {
  int64_t size = estimateRequest(tools_tokens);
  if (size <= mark) return true;
  logger::Info("[{}] The next request holds about {} tokens, more than the {} it may hold; making room", Label(), size,
               mark);
  cutToolResults(turn_start, tools_tokens, mark);
  if (estimateRequest(tools_tokens) <= mark) return true;
  // The turns before this one give way to a summary; this turn stays whole.
  // A lone summary is not summarised again.
  auto older = std::count_if(history.begin(), history.begin() + turn_start,
                             [](const openai::ChatMessage& m) { return m.role != "system"; });
  if (older >= 2) {
    size_t kept = history.size() - turn_start;
    Status compacted = compactHistory(ctx, "", turn_start);
    if (!compacted.ok()) {
      logger::Error("[{}] Compacting to fit the context window failed: {}", Label(), compacted.error());
    }
    turn_start = history.size() - kept;
    cutToolResults(turn_start, tools_tokens, mark);
  }
  size = estimateRequest(tools_tokens);
  if (size > mark) logger::Warning("[{}] The request still holds about {} tokens; sending it as it is", Label(), size);
  return size <= mark;
}

void Session::cutToolResults(size_t turn_start, int64_t tools_tokens, int64_t mark) {
  std::vector<size_t> results;
  int64_t theirs = 0;
  for (size_t i = turn_start; i < history.size(); ++i) {
    if (history[i].role != "tool") continue;
    results.push_back(i);
    theirs += EstimateTokens(history[i].content);
  }
  if (results.empty()) return;
  int64_t rest = estimateRequest(tools_tokens) - theirs;
  int64_t share = std::max<int64_t>(kMinShare, (mark - rest) / static_cast<int64_t>(results.size()));
  for (size_t i : results) {
    const std::string& content = history[i].content;
    if (EstimateTokens(content) <= share) continue;
    history.SetContent(i, CutToFit(content, share));
    // The model's count covered the result as it was.
    reported_prompt_tokens_ = 0;
  }
}

}  // namespace tarnwick::session
