// The spans of a turn and of its model calls, with the attributes the
// tracing backends read (Langfuse's too, when it is the exporter). Each
// records nothing when tracing is off. Used by the turn only.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "event/session_event.h"
#include "openai/types.h"
#include "otel/trace.h"

namespace tarnwick::session {

struct TurnIdentity {
  std::string agent_name;
  std::string chat_id;
  std::string model;
  std::string user_id;
};

class TurnTrace {
 public:
  // The turn's span under parent; ctx() carries it to the turn's steps.
  TurnTrace(const Context& parent, const TurnIdentity& who, const std::string& prompt);
  const Context& ctx() const { return ctx_; }
  // Ends the span with the turn's result and what it used; returns the
  // trace id for the verbose log ("" when not recorded).
  std::string End(const Result<std::string>& result, const event::TurnCounts& counts);

 private:
  otel::Span span_;
  Context ctx_;
  bool langfuse_;
};

class ModelCallTrace {
 public:
  // The messages are read (as the call's input) only when the span records.
  ModelCallTrace(const Context& ctx, const std::string& model, int64_t tools,
                 std::span<const openai::ChatMessage> messages);
  const Context& ctx() const { return ctx_; }
  // The call's outcome: the answer text or the error, and its tokens.
  void End(const Result<std::string>& answer, int64_t prompt_tokens, int64_t completion_tokens);

 private:
  otel::Span span_;
  Context ctx_;
  bool langfuse_;
  std::string model_;
};

}  // namespace tarnwick::session
