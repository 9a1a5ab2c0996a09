// The conversation loop: one user message through model calls and tool calls
// until the model answers without tools.
#include <condition_variable>
#include <thread>

#include "base/strings.h"
#include "logger/logger.h"
#include "mcpclient/helpers.h"
#include "mcpclient/interface.h"
#include "otel/trace.h"
#include "session/session.h"

namespace tarnwick::session {

namespace {

constexpr const char* kStopRequested = "\u23f9\ufe0f Stop requested.";
constexpr const char* kReduceToolCalls =
    "Please provide a response based on the information obtained so far, reduce or stop using tool calls.";
constexpr const char* kUserStopped = "User chose to stop after reaching maximum iterations.";
// Before the text of a result that the toolkit marked as an error.
constexpr const char* kToolErrorPrefix = "Error: ";
// An empty answer asks again; a prompt that only ever answers empty must not spin.
constexpr int kMaxEmptyAnswers = 5;

std::string SessionUserID(const Session& s) {
  if (s.terminal_type.empty()) return "local";
  if (s.session_key.empty() || s.session_key == "default") return s.terminal_type;
  return s.terminal_type + "." + s.session_key;
}

// An answer handed from the question's thread to the turn; only the first counts.
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;
};

}  // namespace

void Session::setCancelFunc(std::optional<Context> turn) {
  std::lock_guard lock(cancel_mu_);
  running_turn_ = std::move(turn);
}

void Session::Cancel() {
  std::optional<Context> turn;
  {
    std::lock_guard lock(cancel_mu_);
    turn = running_turn_;
  }
  if (turn) turn->Cancel();
}

Result<std::string> Session::ProcessMessage(const Context& ctx, const std::string& message,
                                            const std::vector<std::string>& image_urls, EventFunc turn_listener) {
  if (ToLower(TrimSpace(message)) == "/stop") {
    Cancel();
    return std::string(kStopRequested);
  }
  std::lock_guard lock(process_mu);
  // Registered once the turn is ours, removed when it ends.
  RemoveListener remove = turn_listener ? AddEventListener(std::move(turn_listener)) : nullptr;
  struct Unlisten {
    RemoveListener& remove;
    ~Unlisten() {
      if (remove) remove();
    }
  } unlisten{remove};
  if (IsCommand(message)) return *tryHandleCommand(ctx, message);
  Context turn = Context::WithCancel(ctx);
  setCancelFunc(turn);
  Result<std::string> result = processWithMCP(turn, message, image_urls);
  setCancelFunc(std::nullopt);
  return result;
}

std::string Session::askAtIterationLimit(const Context& ctx) {
  std::string question = fmt::format(
      "\n{}Maximum iteration count ({}) reached, AI is still calling tools.\n"
      "Enter 1 or 'continue' to continue\n"
      "Enter 2 to continue but reduce tool calls\n"
      "Enter 3 or 'stop' to exit\n"
      "Enter any other text to provide additional instructions\n"
      "(auto-continue in 60 seconds): ",
      logger::Emoji("\u26a0\ufe0f  "), max_iterations);
  auto slot = std::make_shared<AnswerSlot>();
  if (user_prompt) {
    // The question's reader may outlive the wait; it only ever touches the slot.
    std::thread([slot, ask = user_prompt, question] {
      std::string answer = ask(question);
      std::lock_guard lock(slot->mu);
      if (!slot->answer) slot->answer = std::move(answer);
      slot->cv.notify_all();
    }).detach();
  }
  CancelHook wake = ctx.OnCancel([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  auto deadline = std::chrono::steady_clock::now() + question_timeout;
  bool answered = slot->cv.wait_until(lock, deadline, [&] { return slot->answer.has_value() || ctx.Done(); });
  if (!answered || !slot->answer) {
    if (!ctx.Done()) logger::Info("No response in 60 seconds, auto-continuing...");
    return "continue";
  }
  return *slot->answer;
}

Result<std::string> Session::processWithMCP(const Context& parent, const std::string& prompt,
                                            const std::vector<std::string>& image_urls) {
  bool langfuse = otel::LangfuseEnabled();
  // Named references rather than a structured binding: the lambdas below
  // capture them, which clang before 16 refuses for bindings.
  std::pair<otel::Span, Context> started = otel::StartSpan(parent, agent_name);
  otel::Span& turn_span = started.first;
  const Context& ctx = started.second;
  TokenUsage usage_before = Usage();
  if (turn_span.recording()) {
    turn_span.SetAttribute("agent.chat_id", GetChatID());
    turn_span.SetAttribute("agent.model", model);
    turn_span.SetAttribute("agent.prompt", prompt);
    if (langfuse) {
      turn_span.SetAttribute("langfuse.observation.type", "agent");
      turn_span.SetAttribute("langfuse.trace.name", agent_name);
      turn_span.SetAttribute("langfuse.trace.input", prompt);
      turn_span.SetAttribute("langfuse.session.id", GetChatID());
      turn_span.SetAttribute("langfuse.user.id", SessionUserID(*this));
    }
  }

  Result<std::string> result = std::string();
  bool set_pending = false;
  int64_t tool_failures = 0;
  // The turn's end actions, whichever way it ends.
  auto finish = [&](Result<std::string> r) -> Result<std::string> {
    TokenUsage after = Usage();
    TurnCounts counts{.prompt_tokens = after.prompt_tokens - usage_before.prompt_tokens,
                      .completion_tokens = after.completion_tokens - usage_before.completion_tokens,
                      .total_tokens = after.total_tokens - usage_before.total_tokens,
                      .model_calls = after.llm_success_count - usage_before.llm_success_count +
                                     after.llm_failure_count - usage_before.llm_failure_count,
                      .tool_calls = after.tool_calls - usage_before.tool_calls,
                      .failures = after.llm_failure_count - usage_before.llm_failure_count + tool_failures};
    const std::string* trigger = parent.ValueAs<std::string>(kTurnTriggerKey);
    emit(EventType::kDone, DoneData(GetChatID(), model, trigger ? *trigger : kTriggerPerson, counts));
    autoSave();
    if (set_pending) pending_image_urls.clear();
    if (turn_span.recording()) {
      turn_span.SetAttribute("agent.usage.prompt_tokens", counts.prompt_tokens);
      turn_span.SetAttribute("agent.usage.completion_tokens", counts.completion_tokens);
      turn_span.SetAttribute("agent.usage.total_tokens", counts.total_tokens);
      std::string text = r.ok() ? *r : "";
      turn_span.SetAttribute("agent.result", text);
      if (langfuse) turn_span.SetAttribute("langfuse.trace.output", text);
      if (!r.ok()) turn_span.RecordError(r.error());
      turn_span.End();
      if (logger::VerboseMode && !turn_span.TraceID().empty()) {
        logger::Info("[{}] Trace ID: {}", Label(), turn_span.TraceID());
      }
    }
    return r;
  };

  if (auto_compact_threshold > 0) {
    int64_t size = chat::EstimateSize(history);
    if (size > auto_compact_threshold) {
      logger::Info("Chat history ({} bytes) exceeds threshold ({} bytes), auto-compacting...", size,
                   auto_compact_threshold);
      Status compacted = compactHistory(ctx, prompt);
      if (!compacted.ok()) logger::Error("Auto-compact failed: {}", compacted.error());
    }
  }

  bool vision = llm_config && llm_config->vision;
  std::string shown = prompt;
  if (image_urls.empty()) {
    AddMessage("user", prompt);
  } else if (vision) {
    openai::ChatMessage m{.role = "user"};
    m.parts.push_back({.type = "text", .text = prompt});
    for (const std::string& url : image_urls) m.parts.push_back({.type = "image_url", .image_url = url, .detail = "auto"});
    history.push_back(std::move(m));
  } else {
    pending_image_urls = image_urls;
    set_pending = true;
    shown = prompt.empty() ? fmt::format("User sent {} image(s), please analyze them.", image_urls.size())
                           : fmt::format("{}\n\n\U0001f4ce {} image(s) attached.", prompt, image_urls.size());
    AddMessage("user", shown);
  }
  emit(EventType::kUserMessage, MessageData(shown, vision ? image_urls : std::vector<std::string>{}));

  std::vector<openai::ToolDefinition> tools;
  if (mcp_client) tools = mcp_client->ConvertToOpenAITools();

  int64_t iteration = 0;
  int64_t auto_continues = 0;
  for (;;) {
    if (ctx.Done()) return finish(std::move(ctx.Err()).error());
    if (iteration >= max_iterations) {
      // Nobody to ask (no person at a console): go on by itself a bounded
      // number of times, then end the turn instead of looping for ever.
      if (!user_prompt && auto_continues >= max_auto_continues) {
        std::string stopped = fmt::format(
            "Stopped: the maximum iteration count ({}) was reached {} times and there was no one to ask.",
            max_iterations, auto_continues + 1);
        logger::Warning("[{}] {}", Label(), stopped);
        return finish(stopped);
      }
      if (!user_prompt) ++auto_continues;
      for (int empty = 0;; ++empty) {
        std::string answer(TrimSpace(askAtIterationLimit(ctx)));
        std::string lower = ToLower(answer);
        if (lower.empty() && empty < kMaxEmptyAnswers && !ctx.Done()) continue;
        if (lower.empty()) lower = "continue";
        if (lower == "1" || lower == "c" || lower == "continue") {
          logger::Info("User chose to continue");
        } else if (lower == "2") {
          AddMessage("user", kReduceToolCalls);
          logger::Info("User chose to continue but reduce tool calls");
        } else if (lower == "3" || lower == "s" || lower == "stop") {
          return finish(std::string(kUserStopped));
        } else {
          AddMessage("user", answer);
        }
        iteration = 0;
        break;
      }
      if (ctx.Done()) return finish(std::move(ctx.Err()).error());
    }

    logger::Info("[{}] Calling LLM {} with tools={} messages={} temperature={:.2f} stream={}", Label(), model,
                 tools.size(), history.size(), getTemperature(), IsStreaming());
    emit(EventType::kLLMStart, LLMStartData(model, static_cast<int64_t>(tools.size()), static_cast<int64_t>(history.size())));

    openai::ChatRequest request = NewRequest(history, tools);
    auto [call_span, call_ctx] = otel::StartSpan(ctx, "llm.call");
    TokenUsage before_call = Usage();
    if (call_span.recording()) {
      call_span.SetAttribute("llm.model", model);
      call_span.SetAttribute("llm.tools_count", static_cast<int64_t>(tools.size()));
      call_span.SetAttribute("llm.messages_count", static_cast<int64_t>(history.size()));
      if (langfuse) {
        call_span.SetAttribute("langfuse.observation.type", "generation");
        call_span.SetAttribute("gen_ai.system", "openai");
        call_span.SetAttribute("gen_ai.request.model", model);
        call_span.SetAttribute("langfuse.observation.input", openai::EncodeMessages(history));
      }
    }
    Result<openai::ChatMessage> answer = callLLMWithRetry(call_ctx, request);
    if (call_span.recording()) {
      TokenUsage after_call = Usage();
      int64_t in = after_call.prompt_tokens - before_call.prompt_tokens;
      int64_t out = after_call.completion_tokens - before_call.completion_tokens;
      call_span.SetAttribute("llm.usage.prompt_tokens", in);
      call_span.SetAttribute("llm.usage.completion_tokens", out);
      if (langfuse) {
        call_span.SetAttribute("gen_ai.usage.input_tokens", in);
        call_span.SetAttribute("gen_ai.usage.output_tokens", out);
        call_span.SetAttribute("gen_ai.response.model", model);
      }
    }
    if (!answer.ok()) {
      call_span.RecordError(answer.error());
      call_span.End();
      Error err = std::move(answer).error();
      if (ctx.Done() || err.IsCancellation()) return finish(ctx.Done() ? std::move(ctx.Err()).error() : err);
      return finish(std::move(err).Wrap("OpenAI API error"));
    }
    if (call_span.recording()) {
      call_span.SetAttribute("llm.result", answer->content);
      if (langfuse) call_span.SetAttribute("langfuse.observation.output", answer->content);
    }
    call_span.End();

    if (!answer->content.empty()) {
      DisplayAnswer(answer->content);
      TokenUsage u = Usage();
      emit(EventType::kLLMResponse, LLMResponseData(answer->content, u.prompt_tokens, u.completion_tokens, u.total_tokens));
    }
    history.push_back(std::move(answer).value());
    // Tool messages are appended while the calls run: hold the reply by index.
    size_t reply = history.size() - 1;

    if (!history[reply].tool_calls.empty()) {
      for (size_t k = 0; k < history[reply].tool_calls.size(); ++k) {
        openai::ToolCall call = history[reply].tool_calls[k];
        Status done = executeToolCall(ctx, call, tool_failures);
        if (!done.ok()) {
          history.push_back(
              openai::ChatMessage{.role = "tool", .content = "Error: " + done.error().ToString(), .tool_call_id = call.id});
        }
      }
      ++iteration;
      continue;
    }

    const std::string& text = history[reply].content;
    if (TrimSpace(text) == "/ignore") {
      if (logger::VerboseMode) logger::Info("LLM returned /ignore, suppressing response for this turn");
      return finish(std::string());
    }
    return finish(text);
  }
}

Status Session::executeToolCall(const Context& ctx, const openai::ToolCall& call, int64_t& failures) {
  auto [span, span_ctx] = otel::StartSpan(ctx, "tool.call");
  bool langfuse = otel::LangfuseEnabled();
  if (span.recording()) {
    span.SetAttribute("tool.name", call.name);
    span.SetAttribute("tool.id", call.id);
    span.SetAttribute("tool.arguments", call.arguments);
    if (langfuse) {
      span.SetAttribute("langfuse.observation.type", "tool");
      span.SetAttribute("langfuse.observation.input", call.arguments);
    }
  }
  struct EndSpan {
    otel::Span& span;
    ~EndSpan() { span.End(); }
  } end_span{span};

  logger::Tool("[{}] Calling tool: {}", Label(), call.name);
  // Models send "" for tools without parameters.
  std::string_view text = TrimSpace(call.arguments);
  Result<Json> args = text.empty() ? Result<Json>(Json::object()) : ParseJson(text);
  if (args.ok() && !args->is_object()) args = Error("arguments are not a JSON object", ErrorCode::kInvalidArgument);
  if (!args.ok()) {
    ++failures;
    if (logger::VerboseMode) logger::Error("Failed to parse arguments: {}", args.error());
    return std::move(args).error().Wrap("failed to parse tool arguments");
  }
  if (logger::VerboseMode && !logger::SilentMode) {
    logger::Print(logger::Colorize(logger::ColorInfo, "Arguments: \n" + EncodeJsonIndent(*args) + "\n"));
  }
  countToolCall();
  if (const ToolRunCounter* runs = ctx.ValueAs<ToolRunCounter>(kToolRunsKey); runs != nullptr && *runs) ++**runs;
  emit(EventType::kToolCall, ToolCallData(call.id, call.name, call.arguments));

  Context tool_ctx = span_ctx;
  if (tool_ctx.Value(kSessionKey) == nullptr) tool_ctx = Context::WithValue(tool_ctx, kSessionKey, this);
  Result<mcp::CallToolResult> result =
      mcp_client ? mcp_client->CallTool(tool_ctx, call.name, *args) : Result<mcp::CallToolResult>(Error("no toolkits"));
  if (!result.ok()) {
    if (result.error().IsCancellation() || ctx.Done()) {
      emit(EventType::kToolResult, ToolResultData(call.id, call.name, kStoppedText));
      if (ctx.Done()) return std::move(ctx.Err()).error();
      return std::move(result).error();
    }
    if (logger::VerboseMode) logger::Error("Tool execution failed: {}", result.error());
    span.RecordError(result.error());
    ++failures;
    Error failed = std::move(result).error().Wrap("MCP tool call failed");
    emit(EventType::kToolResult, ToolResultData(call.id, call.name, "Error: " + failed.ToString(), true));
    return failed;
  }
  std::string output = mcpclient::ResultText(*result);
  if (logger::VerboseMode) logger::Success("Tool result: \n{}", output);
  if (span.recording()) {
    span.SetAttribute("tool.result", output);
    if (langfuse) span.SetAttribute("langfuse.observation.output", output);
  }
  emit(EventType::kToolResult, ToolResultData(call.id, call.name, output, result->is_error));
  // A result the toolkit marked as failed must not read to the model like a success.
  if (result->is_error) {
    ++failures;
    output = kToolErrorPrefix + output;
    if (span.recording()) span.RecordError(Error(output));
  }
  history.push_back(openai::ChatMessage{.role = "tool", .content = output, .tool_call_id = call.id});
  return Ok();
}

}  // namespace tarnwick::session
