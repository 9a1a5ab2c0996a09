// Sizes of what a request sends, in tokens, estimated from the text (a
// model's tokenizer is not at hand): three bytes to a token, which no
// common tokenizer goes under for English or code; a fixed share for each
// message's framing and each image. Used to keep a turn's requests, and the
// compaction's, under the model's context window.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "openai/types.h"

namespace tarnwick::session {

int64_t EstimateTokens(std::string_view text);
int64_t EstimateTokens(const openai::ChatMessage& message);
int64_t EstimateTokens(std::span<const openai::ChatMessage> messages);
int64_t EstimateTokens(std::span<const openai::ToolDefinition> tools);

// The text cut to about tokens, with a note of how much was left out and how
// to read the rest; the text itself when it fits.
std::string CutToFit(const std::string& text, int64_t tokens);

}  // namespace tarnwick::session
