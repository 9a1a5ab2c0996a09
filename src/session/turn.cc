// The conversation loop: one user message through model calls and tool calls
// until the model answers without tools.
#include "base/strings.h"
#include "logger/logger.h"
#include "otel/trace.h"
#include "session/context_fit.h"
#include "session/session.h"
#include "session/turn_trace.h"
#include "toolkit/args.h"
#include "toolkit/toolkit.h"

namespace tarnwick::session {

namespace {

constexpr const char* kStopRequested = "\u23f9\ufe0f Stop requested.";
// Before the text of a result that the toolkit marked as an error.
constexpr const char* kToolErrorPrefix = "Error: ";

// The user name for the trace: "local" without a terminal, "console" for terminal "console" with
// key "default", and "console.a" for key "a".
std::string SessionUserID(const Session& s) {
  if (s.terminal_type.empty()) return "local";
  if (s.session_key.empty() || s.session_key == "default") return s.terminal_type;
  return s.terminal_type + "." + s.session_key;
}

// What the turn used: the counters' growth since it began, and its failed tool calls.
event::TurnCounts CountsSince(const TokenUsage& before, const TokenUsage& after, int64_t tool_failures) {
  // Failed model calls count both as calls and as failures. If successes go from 4 to 6 and
  // failures from 1 to 2 while one tool fails, the turn reports 3 model calls and 2 failures.
  int64_t failed_calls = after.llm_failure_count - before.llm_failure_count;
  return event::TurnCounts{.prompt_tokens = after.prompt_tokens - before.prompt_tokens,
                           .completion_tokens = after.completion_tokens - before.completion_tokens,
                           .total_tokens = after.total_tokens - before.total_tokens,
                           .model_calls = after.llm_success_count - before.llm_success_count + failed_calls,
                           .tool_calls = after.tool_calls - before.tool_calls,
                           .failures = failed_calls + tool_failures};
}

}  // namespace

void Session::setCancelFunc(std::optional<Context> turn) {
  std::lock_guard lock(cancel_mu_);
  running_turn_ = std::move(turn);
}

void Session::Cancel() {
  // The context is copied out so that its Cancel runs without cancel_mu_, which ProcessMessage
  // needs to register and clear a turn. With no turn running, nothing happens.
  std::optional<Context> turn;
  {
    std::lock_guard lock(cancel_mu_);
    turn = running_turn_;
  }
  if (turn) turn->Cancel();
}

Result<std::string> Session::ProcessMessage(const Context& ctx, const std::string& message,
                                            const std::vector<std::string>& image_urls,
                                            event::EventFunc turn_listener) {
  // Handled before process_mu is taken: the running turn holds that mutex, so a stop that waited
  // for it would come after the turn had ended. The reply is the same when no turn runs.
  if (ToLower(TrimSpace(message)) == "/stop") {
    Cancel();
    return std::string(kStopRequested);
  }
  std::lock_guard lock(process_mu);
  // Registered once the turn is ours, removed when it ends.
  event::RemoveListener remove = turn_listener ? AddEventListener(std::move(turn_listener)) : nullptr;
  // Declared after the lock, so it is destroyed first: the listener is gone before a waiting turn
  // can start and emit events. It covers the command's return as well as the turn's.
  struct Unlisten {
    event::RemoveListener& remove;
    ~Unlisten() {
      if (remove) remove();
    }
  } unlisten{remove};
  // The optional is dereferenced unchecked, so tryHandleCommand must give a result for each
  // message that IsCommand accepts. A new command has to be known to both.
  if (IsCommand(message)) return *tryHandleCommand(ctx, message);
  // A context of the turn's own lets Cancel end this turn while the caller's context stays usable.
  Context turn = Context::WithCancel(ctx);
  setCancelFunc(turn);
  Result<std::string> result = runTurn(turn, message, image_urls);
  setCancelFunc(std::nullopt);
  return result;
}

// Each round sends the whole history to the model, appends the reply, runs the tools it asks for
// and appends their results for the next round. All exits from the loop go through finish, so a
// new exit must do so too, or the turn ends without its "done" event, saved record and closed
// trace.
Result<std::string> Session::runTurn(const Context& parent, const std::string& prompt,
                                     const std::vector<std::string>& image_urls) {
  TurnTrace trace(parent, {agent_name, GetChatID(), model, SessionUserID(*this)}, prompt);
  const Context& ctx = trace.ctx();
  // Taken before compaction, so whatever that adds to the counters belongs to this turn.
  TokenUsage usage_before = Usage();
  answered_model_.clear();
  int64_t tool_failures = 0;
  bool set_pending = false;
  // The turn's end, whichever way it ends: its "done" event, the chat
  // record, the trace.
  auto finish = [&](Result<std::string> r) -> Result<std::string> {
    event::TurnCounts counts = CountsSince(usage_before, Usage(), tool_failures);
    const std::string* trigger = parent.ValueAs<std::string>(kTurnTriggerKey);
    // The model that answered: a fallback's when the configured endpoint failed.
    const std::string& answered = answered_model_.empty() ? model : answered_model_;
    // The chat ID is read again here because compaction may have moved the session to a new chat
    // since the trace began.
    emit(event::EventType::kDone,
         event::DoneData(GetChatID(), answered, trigger ? *trigger : event::kTriggerPerson, counts));
    autoSave();
    if (set_pending) pending_image_urls.clear();
    std::string trace_id = trace.End(r, counts);
    if (logger::VerboseMode && !trace_id.empty()) logger::Info("[{}] Trace ID: {}", Label(), trace_id);
    return r;
  };

  // Compaction must come first: it replaces the history, so a turn_start taken earlier would point
  // at the wrong message, and the new prompt would be summarised along with the old ones.
  compactIfOverThreshold(ctx, prompt);
  size_t turn_start = history.size();  // the user message, and this turn's messages after it
  set_pending = addUserMessage(prompt, image_urls);
  std::vector<openai::ToolDefinition> tools;
  if (toolkits) tools = toolkits->ConvertToOpenAITools();
  int64_t window = llm_config ? llm_config->context_window : 0;
  // Sized only when a window is set, or a refusal asks for it: a turn without
  // one does not encode every tool's schema to count it.
  int64_t tools_tokens = window > 0 ? EstimateTokens(tools) : 0;
  // The mark is a percentage of the window, multiplied first to keep integer precision: a window
  // of 128000 at 90 gives 115200. Without a window it is 0 and is not used.
  int64_t mark = window * (llm_config ? llm_config->ContextHighMark() : 90) / 100;
  bool refused_as_too_long = false;

  int64_t iteration = 0;
  int64_t auto_continues = 0;
  for (;;) {
    // Also catches a cancellation that came during compaction or the previous round's tool calls,
    // before another model call is paid for.
    if (ctx.Done()) return finish(std::move(ctx.Err()).error());
    // Counts rounds that called tools, however many calls each held; a request repeated after a
    // refusal adds nothing. Going on restarts the count, but auto_continues lasts for the whole
    // turn so that unattended continuations can be limited.
    if (iteration >= max_iterations) {
      if (std::optional<std::string> stopped = atIterationLimit(ctx, auto_continues)) return finish(*stopped);
      if (ctx.Done()) return finish(std::move(ctx.Err()).error());
      iteration = 0;
    }
    // The result is ignored on purpose of control flow: a request that still does not fit is sent
    // anyway, and a refusal is dealt with below. turn_start goes by reference because making room
    // can shift the messages.
    if (window > 0) fitContext(ctx, turn_start, tools_tokens, mark);
    Result<openai::ChatMessage> answer = callModel(ctx, tools);
    // The flag is never reset within the turn, so a second refusal ends the turn with an error
    // instead of looping.
    if (!answer.ok() && answer.error().Is(ErrorCode::kTooLarge) && !refused_as_too_long && !ctx.Done()) {
      // The model counts more than the estimate did: make room under a
      // lower mark and ask once more.
      refused_as_too_long = true;
      if (window == 0) tools_tokens = EstimateTokens(tools);
      // Two thirds of the smaller of mark and estimate. With mark 115200, an estimate of 90000
      // gives 60000 and one of 120000 gives 76800. Without a window mark is 0, so INT64_MAX stands
      // in and the estimate alone decides.
      int64_t lower = std::min(window > 0 ? mark : INT64_MAX, estimateRequest(tools_tokens)) * 2 / 3;
      logger::Warning("[{}] The model refused the request as longer than its context: {}", Label(), answer.error());
      fitContext(ctx, turn_start, tools_tokens, lower);
      continue;
    }
    if (!answer.ok()) {
      Error err = std::move(answer).error();
      // A cancellation is returned unwrapped, and the context's own error is preferred, so that a
      // caller sees a stopped turn rather than an API failure.
      if (ctx.Done() || err.IsCancellation()) return finish(ctx.Done() ? std::move(ctx.Err()).error() : err);
      return finish(std::move(err).Wrap("OpenAI API error"));
    }
    // A reply may hold text as well as tool calls, so this text is not necessarily the final
    // answer. The event carries the session's running totals, not the tokens of this call.
    if (!answer->content.empty()) {
      DisplayAnswer(answer->content);
      TokenUsage u = Usage();
      emit(event::EventType::kLLMResponse,
           event::LLMResponseData(answer->content, u.prompt_tokens, u.completion_tokens, u.total_tokens));
    }
    history.push_back(std::move(answer).value());
    // Tool messages are appended while the calls run: hold the reply by index.
    size_t reply = history.size() - 1;

    if (!history[reply].tool_calls.empty()) {
      for (size_t k = 0; k < history[reply].tool_calls.size(); ++k) {
        // Copied, not referenced: executeToolCall appends to history, which may reallocate and
        // leave a reference into the reply dangling.
        openai::ToolCall call = history[reply].tool_calls[k];
        Status done = executeToolCall(ctx, call, tool_failures);
        // executeToolCall appends a message just on success, so the failure's message is added
        // here. Either way each call ID gets one "tool" message; the chat API rejects a history in
        // which a tool call has no reply.
        if (!done.ok()) {
          history.push_back(
              openai::ChatMessage{.role = "tool", .content = "Error: " + done.error().ToString(), .tool_call_id = call.id});
        }
      }
      ++iteration;
      continue;
    }

    const std::string& text = history[reply].content;
    // The turn's result becomes empty, but the reply itself stays in the history.
    if (TrimSpace(text) == "/ignore") {
      if (logger::VerboseMode) logger::Info("LLM returned /ignore, suppressing response for this turn");
      return finish(std::string());
    }
    return finish(text);
  }
}

// The threshold is in bytes; zero or less turns compaction off, and a history of exactly that size
// is left alone. A failed compaction is logged and the turn goes on with the history it has.
void Session::compactIfOverThreshold(const Context& ctx, const std::string& prompt) {
  if (auto_compact_threshold <= 0) return;
  int64_t size = chat::EstimateSize(history);
  if (size <= auto_compact_threshold) return;
  logger::Info("Chat history ({} bytes) exceeds threshold ({} bytes), auto-compacting...", size,
               auto_compact_threshold);
  Status compacted = compactHistory(ctx, prompt);
  if (!compacted.ok()) logger::Error("Auto-compact failed: {}", compacted.error());
}

// With vision, text and images become parts of one message. Without it, the model sees a note in
// their place: "look" with two images becomes "look", a blank line and "2 image(s) attached."
// after a paperclip, and an empty prompt becomes a request to analyze them. The event lists the
// URLs just in the vision case.
bool Session::addUserMessage(const std::string& prompt, const std::vector<std::string>& image_urls) {
  bool vision = llm_config && llm_config->vision;
  bool pending = false;
  std::string shown = prompt;
  if (image_urls.empty()) {
    AddMessage("user", prompt);
  } else if (vision) {
    openai::ChatMessage m{.role = "user"};
    m.parts.push_back({.type = "text", .text = prompt});
    for (const std::string& url : image_urls)
      m.parts.push_back({.type = "image_url", .image_url = url, .detail = "auto"});
    history.push_back(std::move(m));
  } else {
    pending_image_urls = image_urls;
    pending = true;
    shown = prompt.empty() ? fmt::format("User sent {} image(s), please analyze them.", image_urls.size())
                           : fmt::format("{}\n\n\U0001f4ce {} image(s) attached.", prompt, image_urls.size());
    AddMessage("user", shown);
  }
  emit(event::EventType::kUserMessage, event::MessageData(shown, vision ? image_urls : std::vector<std::string>{}));
  return pending;
}

Result<openai::ChatMessage> Session::callModel(const Context& ctx, const std::vector<openai::ToolDefinition>& tools) {
  logger::Info("[{}] Calling LLM {} with tools={} messages={} temperature={:.2f} stream={}", Label(), model,
               tools.size(), history.size(), getTemperature(), IsStreaming());
  emit(event::EventType::kLLMStart,
       event::LLMStartData(model, static_cast<int64_t>(tools.size()), static_cast<int64_t>(history.size())));
  // The request views history and tools instead of copying them, so neither may change until the
  // call returns.
  openai::ChatRequest request = NewRequest(history, tools);
  ModelCallTrace trace(ctx, model, static_cast<int64_t>(tools.size()), history);
  // The counters are cumulative, so the call's own tokens are the difference: 5000 before and 6200
  // after make 1200.
  TokenUsage before = Usage();
  Result<openai::ChatMessage> answer = callLLMWithRetry(trace.ctx(), request);
  TokenUsage after = Usage();
  if (answer.ok()) {
    // Recorded before runTurn appends the reply, so the token count and the message count describe
    // the same request. A failed call leaves the previous pair in place.
    reported_prompt_tokens_ = after.prompt_tokens - before.prompt_tokens;
    reported_messages_ = history.size();
  }
  trace.End(answer.ok() ? Result<std::string>(answer->content) : Result<std::string>(answer.error()),
            after.prompt_tokens - before.prompt_tokens, after.completion_tokens - before.completion_tokens);
  return answer;
}

// On Ok the tool message is already in the history; on an error nothing was appended and the
// caller must do it. A tool that reports its own failure still returns Ok, since its text goes to
// the model, but it raises failures. A cancelled call does not.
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
  // Ends the span on each return path, including the early ones for bad arguments.
  struct EndSpan {
    otel::Span& span;
    ~EndSpan() { span.End(); }
  } end_span{span};

  logger::Tool("[{}] Calling tool: {}", Label(), call.name);
  // Models send "" for tools without parameters.
  std::string_view text = TrimSpace(call.arguments);
  Result<Json> args = text.empty() ? Result<Json>(Json::object()) : ParseJson(text);
  // Valid JSON is not enough: "[1]" parses but is refused, because tools take named arguments.
  if (args.ok() && !args->is_object()) args = Error("arguments are not a JSON object", ErrorCode::kInvalidArgument);
  if (!args.ok()) {
    // Returns before countToolCall and the tool events, so bad arguments raise the failures but
    // not the number of tool calls, and listeners see neither a call nor a result.
    ++failures;
    if (logger::VerboseMode) logger::Error("Failed to parse arguments: {}", args.error());
    return std::move(args).error().Wrap("failed to parse tool arguments");
  }
  if (logger::VerboseMode && !logger::SilentMode) {
    logger::Print(logger::Colorize(logger::ColorInfo, "Arguments: \n" + EncodeJsonIndent(*args) + "\n"));
  }
  countToolCall();
  // Raised before the tool starts, so a call that fails or is cancelled midway counts too: it may
  // already have had effects, which matters to a caller thinking of repeating the turn.
  if (const ToolRunCounter* runs = ctx.ValueAs<ToolRunCounter>(kToolRunsKey); runs != nullptr && *runs) ++**runs;
  emit(event::EventType::kToolCall, event::ToolCallData(call.id, call.name, call.arguments));

  Context tool_ctx = span_ctx;
  // A session already in the context is kept; this one is added just when there is none.
  if (tool_ctx.Value(kSessionKey) == nullptr) tool_ctx = Context::WithValue(tool_ctx, kSessionKey, this);
  Result<mcp::CallToolResult> result =
      toolkits ? toolkits->CallTool(tool_ctx, call.name, *args) : Result<mcp::CallToolResult>(Error("no toolkits"));
  if (!result.ok()) {
    // A stopped call still gets a result event, so listeners can close the call they saw start. It
    // is not marked as an error.
    if (result.error().IsCancellation() || ctx.Done()) {
      emit(event::EventType::kToolResult, event::ToolResultData(call.id, call.name, event::kStoppedText));
      if (ctx.Done()) return std::move(ctx.Err()).error();
      return std::move(result).error();
    }
    if (logger::VerboseMode) logger::Error("Tool execution failed: {}", result.error());
    span.RecordError(result.error());
    ++failures;
    Error failed = std::move(result).error().Wrap("MCP tool call failed");
    emit(event::EventType::kToolResult, event::ToolResultData(call.id, call.name, "Error: " + failed.ToString(), true));
    return failed;
  }
  std::string output = toolkit::ResultText(*result);
  if (logger::VerboseMode) logger::Success("Tool result: \n{}", output);
  if (span.recording()) {
    span.SetAttribute("tool.result", output);
    if (langfuse) span.SetAttribute("langfuse.observation.output", output);
  }
  // The event carries the plain output with the error flag beside it. The prefix is added
  // afterwards for the model, which has no such flag: "not found" enters the history as "Error:
  // not found".
  emit(event::EventType::kToolResult, event::ToolResultData(call.id, call.name, output, result->is_error));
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
