/*
 * Exercises the model call below the level of a turn, mostly through callLLMWithRetry, against the
 * fixture's scripted server: retries and back-off, fallback endpoints, cancellation, streaming,
 * request fields, printed output and the curl dump. Ask adds a user message and builds the request
 * from the history; the result, the events, the usage counters and the requests the server saw
 * then tell how the call went. Replies are queued before the call that takes them. Tests that
 * change the logger's global flags put them back themselves.
 */
#include <thread>

#include "base/file.h"

#include "logger/logger.h"
#include "session/session.h"
#include "session/session_fixture.h"
#include "support/capture.h"

namespace tarnwick::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAI;
using testing::ScriptedReply;
using testing::SessionTest;

// The history and one more user message; the request views the session's history.
openai::ChatRequest Ask(Session& s, const std::string& text) {
  // Added before the request is built, so that the request covers the new message and the history
  // does not grow under it.
  s.AddMessage("user", text);
  return s.NewRequest(s.history, {});
}

TEST_F(SessionTest, RetriesWithBackoffThenReportsTheError) {
  config::LLMConfig llm;
  // Counts the tries after the first one: 1 + 3 = 4 requests, and as many failures in the usage.
  llm.retry_count = 3;
  auto s = MakeSession(llm);
  // One queued reply is enough here, as the fourth request still ends in the same "down".
  fake.Enqueue({.status = 500, .error = "down"});
  Result<openai::ChatMessage> r = s->callLLMWithRetry(Context::Background(), Ask(*s, "hi"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "after 3 retries: HTTP 500: down");
  EXPECT_EQ(fake.request_count(), 4u);
  std::vector<std::string> delays;
  for (const event::Event& e : events) {
    if (e.type == event::EventType::kRetry) delays.push_back(e.data["delay"]);
  }
  // The wait doubles from one second, 1 + 2 + 4 = 7 seconds in all.
  EXPECT_EQ(delays, (std::vector<std::string>{"1s", "2s", "4s"}));
  // Each wait is announced by a retry event, and a single error follows once the tries are used
  // up.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"retry", "retry", "retry", "error"}));
  EXPECT_EQ(events[2].data["attempt"], 3);
  EXPECT_EQ(s->Usage().llm_failure_count, 4);
}

// A failed endpoint rests for its cool-down, then is asked again; the
// fallback answers meanwhile with its own model.
TEST_F(SessionTest, AFailedEndpointRestsThenIsAskedAgain) {
  FakeOpenAI backup;
  // Queued once, yet it answers both calls in the loop below.
  backup.Enqueue({.text = "from the backup"});
  fake.Enqueue({.status = 502, .error = "bad gateway"});
  fake.Enqueue({.text = "from the primary"});
  config::LLMConfig llm;
  llm.fallbacks.push_back({.base_url = backup.base_url(), .model = "backup-model"});
  llm.fallback_cooldown = 1;
  auto s = MakeSession(llm);
  // The first call fails at the primary and moves on to the backup. The second goes straight to
  // the backup, which is why the primary has still seen one request.
  for (const char* expected : {"from the backup", "from the backup"}) {
    Result<openai::ChatMessage> r = s->callLLMWithRetry(Context::Background(), Ask(*s, "hi"));
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(r->content, expected);
  }
  EXPECT_EQ(fake.request_count(), 1u);
  // Just longer than the cool-down set above, so the primary is due again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Result<openai::ChatMessage> rested = s->callLLMWithRetry(Context::Background(), Ask(*s, "hi"));
  ASSERT_TRUE(rested.ok());
  EXPECT_EQ(rested->content, "from the primary");
  // Each endpoint is asked for its own model, and the primary gets its own name again after the
  // switch back.
  EXPECT_EQ(backup.requests()[0]["model"], "backup-model");
  EXPECT_EQ(fake.requests()[1]["model"], "test-model");
}

TEST_F(SessionTest, RefusedRequestsAreNotRetried) {
  config::LLMConfig llm;
  // -1 turns retrying on, as the cancellation test shows for a 500, so the single request below
  // means that the 401 itself ended the call.
  llm.retry_count = -1;
  auto s = MakeSession(llm);
  fake.Enqueue({.status = 401, .error = "bad key"});
  Result<openai::ChatMessage> r = s->callLLMWithRetry(Context::Background(), Ask(*s, "hi"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"error"}));
}

TEST_F(SessionTest, NoRetriesReturnsTheFirstErrorWithoutEvents) {
  auto s = MakeSession();
  fake.Enqueue({.status = 500});
  // A second try would get this reply and succeed, so the failure below shows that there was none.
  fake.Enqueue({.text = "never"});
  Result<openai::ChatMessage> r = s->callLLMWithRetry(Context::Background(), Ask(*s, "hi"));
  ASSERT_FALSE(r.ok());
  // With no retries made, the error lacks the "after 3 retries: " kind of prefix.
  EXPECT_EQ(r.error().ToString(), "HTTP 500: scripted failure");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(SessionTest, CancellationEndsBackoffAndCallsPromptly) {
  config::LLMConfig llm;
  llm.retry_count = -1;
  auto s = MakeSession(llm);
  fake.Enqueue({.status = 500});
  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // Waits for the first event, the retry notice that comes with the back-off, for at most 200 x
    // 5 ms = 1 s. A cancel sent sooner could hit the request instead of the wait.
    for (int i = 0; i < 200 && EventTypes().empty(); ++i) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Result<openai::ChatMessage> r = s->callLLMWithRetry(ctx, Ask(*s, "hi"));
  // Joined before the ASSERT, which may leave the test early; a thread still joinable at that
  // point would end the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // well inside the first 1s back-off

  fake.Enqueue({.hang = true});
  Context hang = Context::WithCancel(Context::Background());
  std::thread stopper([&] {
    // Gives the request time to get under way; the 600 ms allowed below include this pause.
    std::this_thread::sleep_for(100ms);
    hang.Cancel();
  });
  start = std::chrono::steady_clock::now();
  r = s->callLLMWithRetry(hang, Ask(*s, "hi"));
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));
  EXPECT_LT(took, 600ms);  // the call hangs for good unless cancellation wakes it
  // The one failure is the scripted 500 from the first half.
  EXPECT_EQ(s->Usage().llm_failure_count, 1);  // cancellations are not failures
}

TEST_F(SessionTest, StreamAssemblesSplitToolCallsAndLastChunkUsage) {
  config::LLMConfig llm;
  llm.stream = true;
  auto s = MakeSession(llm);
  // Wraps a piece of a message as one server-sent event: a data line and the blank line that
  // closes it.
  auto delta = [](const std::string& inner) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":" + inner + "}]}\n\n";
  };
  // Pieces with the same index form one tool call. The name grows from "read_" and "file", the
  // arguments from three fragments, and only the first piece carries the id. Index 1 never
  // appears, so a list sized by the highest index would hold a gap. The last chunk has usage but
  // no choices.
  fake.Enqueue({.raw_stream =
                    delta(R"({"content":"Let me "})") + delta(R"({"content":"check."})") +
                    delta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_","arguments":"{\"pa"}}]})") +
                    delta(R"({"tool_calls":[{"index":0,"function":{"name":"file","arguments":"th\":"}}]})") +
                    delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"a\"}"}}]})") +
                    delta(R"({"tool_calls":[{"index":2,"id":"call_3","type":"function","function":{"name":"ls","arguments":"{}"}}]})") +
                    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3,\"total_tokens\":10}}\n\n"
                    "data: [DONE]\n\n"});
  Result<openai::ChatMessage> r = s->callLLMWithRetry(Context::Background(), Ask(*s, "go"));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->content, "Let me check.");
  ASSERT_EQ(r->tool_calls.size(), 2u);  // indices 0 and 2: both kept, in order
  EXPECT_EQ(r->tool_calls[0].id, "call_1");
  EXPECT_EQ(r->tool_calls[0].name, "read_file");
  EXPECT_EQ(r->tool_calls[0].arguments, R"({"path":"a"})");
  // The index serves to put the pieces together and is gone from the finished call.
  EXPECT_FALSE(r->tool_calls[0].index.has_value());
  EXPECT_EQ(r->tool_calls[1].name, "ls");
  EXPECT_EQ(s->Usage().total_tokens, 10);
  // Two pieces of text give two chunk events; the tool call pieces and the usage chunk give none.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"llm_chunk", "llm_chunk"}));
}

TEST_F(SessionTest, RequestSettings) {
  // The whole encoded text is compared, so key order and absent keys count too. A temperature of 0
  // is left out just like an unset one, the effort is trimmed from "  low " to "low", and thinking
  // is written whenever it is set, even to false.
  struct Case {
    std::optional<float> temperature;
    std::optional<bool> thinking;
    std::string effort;
    const char* want;
  } cases[] = {
      {0.0f, std::nullopt, "", R"({"model":"test-model","messages":[]})"},
      {0.5f, false, "  low ", R"({"model":"test-model","messages":[],"temperature":0.5,"reasoning_effort":"low","chat_template_kwargs":{"enable_thinking":false}})"},
      {std::nullopt, true, "", R"({"model":"test-model","messages":[],"chat_template_kwargs":{"enable_thinking":true}})"},
  };
  for (const Case& c : cases) {
    config::LLMConfig llm;
    llm.temperature = c.temperature;
    llm.thinking = c.thinking;
    llm.reasoning_effort = c.effort;
    auto s = MakeSession(llm, {});
    EXPECT_EQ(openai::EncodeRequest(s->NewRequest({}, {})), c.want);
  }
  config::LLMConfig llm;
  llm.temperature = 0.0f;
  llm.thinking = false;
  auto s = MakeSession(llm);
  // Sends such settings through a real call, so the checks below look at what the server received
  // and not only at the encoder.
  ASSERT_TRUE(s->callLLMWithRetry(Context::Background(), Ask(*s, "x")).ok());
  nlohmann::json sent = fake.requests()[0];
  EXPECT_FALSE(sent.contains("temperature"));
  EXPECT_EQ(sent["chat_template_kwargs"]["enable_thinking"], false);
}

TEST_F(SessionTest, StreamedTextInAFileStaysRawWithoutCursorMoves) {
  config::LLMConfig llm;
  llm.stream = true;
  auto s = MakeSession(llm);
  // The fixture makes sessions silent, but here the printed text is what is tested.
  s->silent = false;
  fake.Enqueue({.text = "**bold** answer"});
  // The flag is global and outlives the test, so its old value is kept and put back as soon as the
  // capture ends.
  bool color = logger::EnableColor;
  logger::EnableColor = false;  // as for any output that is not a terminal
  testing::CaptureStdout capture;
  Result<openai::ChatMessage> r = s->callLLMWithRetry(Context::Background(), Ask(*s, "x"));
  s->DisplayAnswer(r->content);
  std::string out = capture.Finish();
  logger::EnableColor = color;
  // The text is printed twice: raw, asterisks included, while it streams, and then by
  // DisplayAnswer under "Assistant:" with the bold marks taken off.
  EXPECT_EQ(out.rfind("**bold** answer\n", 0), 0u) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos);
  EXPECT_NE(out.find("Assistant:\nbold answer\n"), std::string::npos) << out;
}

TEST_F(SessionTest, CurlDumpMasksTheKey) {
  auto s = MakeSession();
  std::string dump = s->requestAsCurl(Ask(*s, "hello"), *s->llm_config);
  EXPECT_EQ(dump.find("sk-test-secret-key"), std::string::npos);
  EXPECT_EQ(dump.rfind("curl -sS -X POST '" + fake.base_url() + "/chat/completions' \\\n"
                       "  -H 'Content-Type: application/json' \\\n"
                       "  -H 'Authorization: Bearer ****' \\\n"
                       "  -d @",
                       0),
            0u)
      << dump;
  // The request body is in a file whose name ends the dump, so everything after the last @ is the
  // path.
  std::string path = dump.substr(dump.rfind('@') + 1);
  EXPECT_NE(ReadFile(path)->find("\"hello\""), std::string::npos);
  ::unlink(path.c_str());

  // Verbose failures print the dump; the key never shows.
  bool verbose = logger::VerboseMode;
  logger::VerboseMode = true;
  fake.Enqueue({.status = 500});
  testing::CaptureStdout capture;
  (void)s->callLLMWithRetry(Context::Background(), Ask(*s, "x"));
  std::string out = capture.Finish();
  logger::VerboseMode = verbose;
  EXPECT_NE(out.find("equivalent curl command"), std::string::npos);
  EXPECT_EQ(out.find("sk-test-secret-key"), std::string::npos);
  // In captured output more text may follow the path, so it runs from just past " @" (two
  // characters) to the next blank or line break. The file is removed afterwards, as above.
  size_t body = out.find(" @");
  ASSERT_NE(body, std::string::npos) << out;
  ::unlink(out.substr(body + 2, out.find_first_of(" \n", body + 2) - body - 2).c_str());
}

}  // namespace
}  // namespace tarnwick::session
