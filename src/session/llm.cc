// Model calls: the request, plain and streamed calls with retry and back-off,
// the console presentation of answers and the curl dump of failed requests.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "markdown/render.h"
#include "openai/client.h"
#include "session/session.h"
#include "tools/path.h"

namespace tarnwick::session {

namespace {

// Writes streamed fragments as they arrive, wrapping at the terminal width
// and counting the lines, so the rendered answer can replace them.
class StreamPrinter {
 public:
  // Width 0 stands for output that is not a terminal, or whose width is not known; Write then
  // passes text through unwrapped.
  StreamPrinter(bool enabled) : enabled_(enabled) {
    if (!enabled_) return;
    terminal_ = logger::StdoutIsTerminal();
    width_ = terminal_ ? logger::TerminalWidth() : 0;
  }

  // Breaks lines itself instead of leaving that to the terminal, because Finish must know exactly
  // how many rows the text took up.
  void Write(std::string_view text) {
    if (!enabled_) return;
    if (width_ <= 0) {
      lines_ += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      logger::Print(text);
      return;
    }
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      size_t len = CharLength(static_cast<unsigned char>(text[i]));
      // The min keeps a character cut short at the end of the fragment from reaching past it.
      std::string_view ch = text.substr(i, std::min(len, text.size() - i));
      i += ch.size();
      if (ch == "\n") {
        out += '\n';
        column_ = 0;
        ++lines_;
        continue;
      }
      // Characters that report no width still count as one column, so the estimate errs towards
      // breaking early.
      int w = std::max<int>(1, static_cast<int>(DisplayWidth(ch)));
      // At width 80 and column 79, a character two columns wide would end at 81, so it goes to a
      // new line and leaves column_ at 2.
      if (column_ + w > width_) {
        out += '\n';
        column_ = 0;
        ++lines_;
      }
      out += ch;
      column_ += w;
    }
    logger::Print(out);
  }

  // Ends the live text; on a terminal, moves back to where it began and
  // clears it so that the rendered answer takes its place.
  void Finish() {
    if (!enabled_) return;
    std::string out = "\n";
    // The count includes the newline just added: text with two line breaks ends three rows below
    // its start, so the cursor goes up 3. The second sequence clears from there to the end of the
    // screen.
    if (terminal_) out += "\x1b[" + std::to_string(lines_ + 1) + "F\x1b[J";
    logger::Print(out);
  }

 private:
  // Bytes in a UTF-8 character, told from its first byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
  // 4. A stray continuation byte gives 1, so the loop in Write always moves forward.
  static size_t CharLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xe) return 3;
    if ((lead >> 3) == 0x1e) return 4;
    return 1;
  }

  bool enabled_;
  bool terminal_ = false;
  int width_ = 0;
  int column_ = 0;
  // Line breaks written so far, both those in the text and those added by wrapping.
  int lines_ = 0;
};

// Every real key gives the same four stars, so not even its length shows in the logged curl
// command.
std::string MaskKey(const std::string& key) { return key.empty() || key == "-" ? key : "****"; }

}  // namespace

// The common form of an answer, so that callEndpoint treats streamed and plain calls alike after
// the call itself.
struct Session::StreamResult {
  openai::ChatMessage message;
  openai::Usage usage;
};

float Session::getTemperature() const {
  return llm_config && llm_config->temperature ? *llm_config->temperature : 0.0f;
}

std::string Session::reasoningEffort() const {
  return llm_config ? std::string(TrimSpace(llm_config->reasoning_effort)) : "";
}

std::optional<bool> Session::thinkingKwargs() const { return llm_config ? llm_config->thinking : std::nullopt; }

// The request carries a pointer to this session's request_cache_, and its messages come from the
// caller's span, so both must outlive the call it is built for.
openai::ChatRequest Session::NewRequest(std::span<const openai::ChatMessage> messages,
                                        std::span<const openai::ToolDefinition> tools) const {
  openai::ChatRequest r;
  r.model = model;
  r.messages = messages;
  r.tools = tools;
  float t = getTemperature();
  if (t != 0) r.temperature = t;
  r.reasoning_effort = reasoningEffort();
  r.enable_thinking = thinkingKwargs();
  r.cache = &request_cache_;
  // Same address and same length mean the caller passed the history itself, so its change counter
  // says how much of the cached body still holds. Other lists, such as the copy compactHistory
  // sends, carry no versions, since the history's count says nothing about them.
  if (messages.data() == history.messages().data() && messages.size() == history.size()) {
    r.versions = {.version = history.version(),
                  .since = request_cache_.version(),
                  .unchanged = history.UnchangedSince(request_cache_.version())};
  }
  return r;
}

// Gathers the fragments into one message while showing and emitting the text as it arrives. Tool
// calls are added to the message only after the stream has ended well, since their arguments come
// in pieces.
Result<Session::StreamResult> Session::callLLMStream(const Context& ctx, openai::Client& client,
                                                     const openai::ChatRequest& request, openai::CallStatus& status) {
  StreamPrinter printer(!silent);
  StreamResult result;
  result.message.role = "assistant";
  std::map<int, openai::ToolCall> calls;  // by index, in index order
  auto on_chunk = [&](const openai::StreamChunk& chunk) -> Status {
    // Read before the has_choice test, since usage may arrive in a chunk that carries no choice.
    if (chunk.usage) result.usage = *chunk.usage;
    if (!chunk.has_choice) return Ok();
    if (!chunk.content.empty()) {
      result.message.content += chunk.content;
      emit(event::EventType::kLLMChunk, event::LLMChunkData(chunk.content));
      printer.Write(chunk.content);
    }
    for (const openai::ToolCall& delta : chunk.tool_calls) {
      if (!delta.index) continue;
      // The first fragment for an index is stored whole; later ones add to it. Arguments of {"a":
      // followed by 1} end up as {"a":1}. The id is replaced and not appended, so a server that
      // repeats it does no harm.
      auto [it, first] = calls.emplace(*delta.index, delta);
      if (first) continue;
      openai::ToolCall& call = it->second;
      if (!delta.id.empty()) call.id = delta.id;
      if (!delta.name.empty()) call.name += delta.name;
      if (call.type.empty()) call.type = delta.type;
      call.arguments += delta.arguments;
    }
    return Ok();
  };
  Status streamed = client.CreateChatCompletionStream(ctx, request, on_chunk, &status);
  if (!streamed.ok()) return std::move(streamed).error();
  for (auto& [index, call] : calls) {
    // The index only served to put fragments together; the finished call goes into the message
    // without it.
    call.index.reset();
    if (call.type.empty()) call.type = "function";
    result.message.tool_calls.push_back(std::move(call));
  }
  printer.Finish();
  return result;
}

// Tries the endpoints in the order EndpointsToTry gives. callEndpoint does the retries on each
// one; this loop only decides whether its final error justifies moving on to the next.
Result<openai::ChatMessage> Session::callLLMWithRetry(const Context& ctx, const openai::ChatRequest& request) {
  std::vector<size_t> order = EndpointsToTry(endpoints_);
  for (size_t k = 0;; ++k) {
    const ModelEndpoint& endpoint = endpoints_[order[k]];
    // The primary's request stands as built (the session may have changed its model).
    openai::ChatRequest for_endpoint = order[k] == 0 ? request : RequestFor(request, endpoint.settings);
    openai::CallStatus status;
    Result<openai::ChatMessage> answer = callEndpoint(ctx, endpoint, for_endpoint, status);
    if (answer.ok()) {
      answered_model_ = for_endpoint.model;
      return answer;
    }
    // A cancelled turn, or an error that FailsOver does not accept, is returned at once, and the
    // endpoint is not put to rest for it.
    if (ctx.Done() || !FailsOver(answer.error(), status)) return answer;
    const config::LLMConfig& failed = endpoint.settings;
    // A wait named by the server goes before the configured cool-down.
    std::chrono::seconds cool_down =
        status.retry_after.count() > 0 ? status.retry_after : std::chrono::seconds(failed.FallbackCooldown());
    // Done before looking for a successor, so the last endpoint in the order rests as well.
    CoolDown(failed.base_url, cool_down);
    if (k + 1 >= order.size()) return answer;
    const config::LLMConfig& next = endpoints_[order[k + 1]].settings;
    std::string cause = answer.error().ToString();
    logger::Warning("[{}] The model endpoint {} failed ({}); switching to {} at {} (the failed one rests {})", Label(),
                    failed.base_url, cause, next.model, next.base_url, FormatDuration(cool_down));
    // Reported as a retry with a delay of "0s", because the next endpoint is asked without
    // waiting.
    OrderedJson data = event::RetryData(static_cast<int>(k + 1), cause, "0s");
    data["endpoint"] = next.base_url;
    data["model"] = next.model;
    data["failed_endpoint"] = failed.base_url;
    emit(event::EventType::kRetry, std::move(data));
  }
}

// Repeats the call on one endpoint until it succeeds, is cancelled or runs out of retries. A
// retry_count of 0 means a single call, a negative one retries without limit, and 2 allows three
// calls in all.
Result<openai::ChatMessage> Session::callEndpoint(const Context& ctx, const ModelEndpoint& endpoint,
                                                  const openai::ChatRequest& request, openai::CallStatus& status) {
  int64_t retry_count = endpoint.settings.retry_count;
  int attempt = 0;
  for (;;) {
    Result<StreamResult> answer = Error("");
    if (endpoint.settings.stream) {
      answer = callLLMStream(ctx, *endpoint.client, request, status);
    } else {
      Result<openai::ChatResponse> resp = endpoint.client->CreateChatCompletion(ctx, request, &status);
      if (!resp.ok()) {
        answer = std::move(resp).error();
      } else if (resp->choices.empty()) {
        // An answer without choices counts as a failure and is retried like one.
        answer = Error("no response from OpenAI");
      } else {
        answer = StreamResult{resp->choices.front(), resp->usage};
      }
    }

    if (answer.ok()) {
      addUsage(answer->usage);
      if (logger::VerboseMode) {
        logger::Info("[{}] Token usage: prompt={} completion={} total={} (cumulative: {})", Label(),
                     answer->usage.prompt_tokens, answer->usage.completion_tokens, answer->usage.total_tokens,
                     Usage().total_tokens);
      }
      return std::move(answer->message);
    }
    Error err = std::move(answer).error();
    // Checked before the failure is counted or logged: once the turn is cancelled, the caller gets
    // the context's own error, not whatever the broken call reported.
    if (ctx.Done()) return std::move(ctx.Err()).error();
    if (err.Is(ErrorCode::kCanceled)) return err;

    if (logger::VerboseMode) {
      logger::Info("[{}] LLM request failed, equivalent curl command:\n{}", Label(),
                   requestAsCurl(request, endpoint.settings));
    }
    countFailure();
    if (retry_count == 0) return err;
    // A request the server refused as it stands fails the same way every time.
    if (err.Is(ErrorCode::kRejected) || err.Is(ErrorCode::kTooLarge)) {
      emit(event::EventType::kError, event::ErrorData(err.ToString()));
      return err;
    }
    // attempt is the number of retries already made: with retry_count 2 the third failure finds it
    // at 2 and ends here.
    if (retry_count > 0 && attempt >= retry_count) {
      emit(event::EventType::kError, event::ErrorData(err.ToString()));
      return std::move(err).Wrapf("after {} retries", attempt);
    }
    // Waits 1, 2, 4, 8, 16 and 32 seconds, then 60 each time. Testing attempt first keeps the
    // shift in range when retries have no limit.
    std::chrono::seconds delay(attempt >= 6 ? 60 : std::min<int64_t>(int64_t{1} << attempt, 60));
    ++attempt;
    std::string delay_text = FormatDuration(delay);
    logger::Warning("[{}] LLM call failed (attempt {}): {} \u2014 retrying in {}", Label(), attempt, err, delay_text);
    emit(event::EventType::kRetry, event::RetryData(attempt, err.ToString(), delay_text));
    // True means the wait was cut short by cancellation, so no further call is made.
    if (ctx.WaitFor(delay)) return std::move(ctx.Err()).error();
  }
}

// Writes the body to a temporary file and returns a command that reads it. The file is left in
// place, since the command is of no use without it. Failures come back as text in angle brackets,
// because the result only goes to the log.
std::string Session::requestAsCurl(const openai::ChatRequest& request, const config::LLMConfig& endpoint) const {
  std::string body = openai::EncodeRequest(request, 2);
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "llm-request-XXXXXX.json").string();
  // The 5 is the length of ".json", which follows the X's. mkstemps replaces the X's in pattern
  // itself, so pattern afterwards holds the real file name used in the command.
  int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) return "<failed to write request body to temp file: " + Error::FromErrno(errno, "").ToString() + ">";
  bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  if (!written) return "<failed to write request body to temp file: short write>";

  // Trailing slashes are removed below, so a base ending in "/" does not give a double slash
  // before chat/completions.
  std::string base = !endpoint.base_url.empty() ? endpoint.base_url : openai::kDefaultBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string& key = endpoint.api_key;
  return "curl -sS -X POST '" + base + "/chat/completions' \\\n" +
         "  -H 'Content-Type: application/json' \\\n" +
         "  -H 'Authorization: Bearer " + MaskKey(key) + "' \\\n" +
         "  -d @" + pattern;
}

void Session::DisplayAnswer(const std::string& text) const {
  if (silent) return;
  std::string out = logger::Colorize(logger::ColorPrompt, "\n" + logger::Emoji("\U0001f916 ") + "Assistant:");
  out += "\n" + RenderMarkdown(text) + "\n";
  logger::Print(out);
}

// Uses 80 columns when the terminal width is not known. If rendering fails, the raw text is
// returned with a logged warning, so the answer is still shown.
std::string RenderMarkdown(const std::string& content) {
  int width = logger::TerminalWidth();
  markdown::RenderOptions options{.width = width > 0 ? width : 80,
                                  .style = markdown::DetectStyle(logger::EnableColor)};
  Result<std::string> rendered = markdown::Render(content, options);
  if (!rendered.ok()) {
    logger::Log("Warning: Failed to render markdown: " + rendered.error().ToString());
    return content;
  }
  return std::move(rendered).value();
}

}  // namespace tarnwick::session
