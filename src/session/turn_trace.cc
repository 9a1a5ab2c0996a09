/*
 * Opens a tracing span for a turn or a single model call and closes it with the outcome. Each
 * constructor starts the span and keeps the context carrying it, so work started from ctx() nests
 * beneath. Neither class declares a destructor that ends the span, so its owner must call End once
 * on each path. Whether Langfuse is enabled is read at construction and kept, so both ends of a
 * span agree on which attributes to write.
 */
#include "session/turn_trace.h"

namespace tarnwick::session {

TurnTrace::TurnTrace(const Context& parent, const TurnIdentity& who, const std::string& prompt)
    : langfuse_(otel::LangfuseEnabled()) {
  std::tie(span_, ctx_) = otel::StartSpan(parent, who.agent_name);
  if (!span_.recording()) return;
  span_.SetAttribute("agent.chat_id", who.chat_id);
  span_.SetAttribute("agent.model", who.model);
  span_.SetAttribute("agent.prompt", prompt);
  if (langfuse_) {
    span_.SetAttribute("langfuse.observation.type", "agent");
    span_.SetAttribute("langfuse.trace.name", who.agent_name);
    span_.SetAttribute("langfuse.trace.input", prompt);
    span_.SetAttribute("langfuse.session.id", who.chat_id);
    span_.SetAttribute("langfuse.user.id", who.user_id);
  }
}

std::string TurnTrace::End(const Result<std::string>& result, const event::TurnCounts& counts) {
  if (!span_.recording()) return "";
  span_.SetAttribute("agent.usage.prompt_tokens", counts.prompt_tokens);
  span_.SetAttribute("agent.usage.completion_tokens", counts.completion_tokens);
  span_.SetAttribute("agent.usage.total_tokens", counts.total_tokens);
  // A failed turn has an empty result text; its error is recorded on the span separately.
  std::string text = result.ok() ? *result : "";
  span_.SetAttribute("agent.result", text);
  if (langfuse_) span_.SetAttribute("langfuse.trace.output", text);
  if (!result.ok()) span_.RecordError(result.error());
  span_.End();
  return span_.TraceID();
}

ModelCallTrace::ModelCallTrace(const Context& ctx, const std::string& model, int64_t tools,
                               std::span<const openai::ChatMessage> messages)
    : langfuse_(otel::LangfuseEnabled()), model_(model) {
  std::tie(span_, ctx_) = otel::StartSpan(ctx, "llm.call");
  if (!span_.recording()) return;
  span_.SetAttribute("llm.model", model);
  span_.SetAttribute("llm.tools_count", tools);
  span_.SetAttribute("llm.messages_count", static_cast<int64_t>(messages.size()));
  if (langfuse_) {
    span_.SetAttribute("langfuse.observation.type", "generation");
    span_.SetAttribute("gen_ai.system", "openai");
    span_.SetAttribute("gen_ai.request.model", model);
    // Encoding the messages means walking the entire history, so it is done just for a recording
    // span with Langfuse enabled.
    span_.SetAttribute("langfuse.observation.input", openai::EncodeMessages(messages));
  }
}

void ModelCallTrace::End(const Result<std::string>& answer, int64_t prompt_tokens, int64_t completion_tokens) {
  if (span_.recording()) {
    span_.SetAttribute("llm.usage.prompt_tokens", prompt_tokens);
    span_.SetAttribute("llm.usage.completion_tokens", completion_tokens);
    if (langfuse_) {
      span_.SetAttribute("gen_ai.usage.input_tokens", prompt_tokens);
      span_.SetAttribute("gen_ai.usage.output_tokens", completion_tokens);
      span_.SetAttribute("gen_ai.response.model", model_);
    }
    if (answer.ok()) {
      span_.SetAttribute("llm.result", *answer);
      if (langfuse_) span_.SetAttribute("langfuse.observation.output", *answer);
    }
  }
  // Unlike TurnTrace::End, this also reaches a span that is not recording; just the attributes
  // above depend on that check.
  if (!answer.ok()) span_.RecordError(answer.error());
  span_.End();
}

}  // namespace tarnwick::session
