/*
 * Runs the chat client against a local fake server that hands out queued replies in order and
 * records the headers and bodies it receives. Replies must be queued before the call that uses
 * them. Other tests need no server: they compare encoded messages and request bodies with expected
 * text, and feed single stream chunks to the parser. The cache tests depend on an order of calls,
 * in which a request is encoded with version numbers and its body is then handed back for the next
 * one to build on.
 */
#include "openai/client.h"

#include <gtest/gtest.h>

#include "support/fake_openai.h"
#include "support/http_server.h"

namespace tarnwick::openai {
namespace {

using testing::FakeOpenAI;
using testing::ScriptedReply;

// The system message comes first, so the user's "hi" is found at position 1 of the request body.
const std::vector<ChatMessage> kHello = {{.role = "system", .content = "sys"}, {.role = "user", .content = "hi"}};

ChatRequest Hello() {
  ChatRequest r;
  r.model = "m1";
  r.messages = kHello;
  return r;
}

// The base URL is given with a trailing slash here and without one in the tests below, and both
// must reach the same endpoint.
TEST(OpenAIClientTest, PlainCallSendsBearerAndParsesTheAnswer) {
  FakeOpenAI fake;
  fake.Enqueue({.text = "hello", .tool_calls = {{"c1", "read_file", "{\"path\":\"a\"}"}}});
  Client client({.base_url = fake.base_url() + "/", .api_key = "sk-secret"});
  Result<ChatResponse> r = client.CreateChatCompletion(Context::Background(), Hello());
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].content, "hello");
  ASSERT_EQ(r->choices[0].tool_calls.size(), 1u);
  // The arguments stay the string the model wrote; the client does not parse them.
  EXPECT_EQ(r->choices[0].tool_calls[0].arguments, "{\"path\":\"a\"}");
  EXPECT_EQ(r->usage.total_tokens, 15);
  // The recorded header names are looked up in lower case.
  EXPECT_EQ(fake.request_headers()[0].at("authorization"), "Bearer sk-secret");
  nlohmann::json body = fake.requests()[0];
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["messages"][1]["content"], "hi");
  // Options that are not set are left out of the body, not sent as false or as an empty list.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("tools"));
}

// The first reply goes to the plain call and the second to the streamed one, so both ways of
// calling must build their errors alike. A 401 counts as kRejected and a 503 does not.
TEST(OpenAIClientTest, ErrorsCarryStatusAndServerMessage) {
  FakeOpenAI fake;
  fake.Enqueue({.status = 401, .error = "invalid api key"});
  fake.Enqueue({.status = 503, .error = "overloaded"});
  Client client({.base_url = fake.base_url(), .api_key = "k"});
  Result<ChatResponse> unauthorized = client.CreateChatCompletion(Context::Background(), Hello());
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().ToString(), "HTTP 401: invalid api key");
  EXPECT_TRUE(unauthorized.error().Is(ErrorCode::kRejected));
  Status busy = client.CreateChatCompletionStream(Context::Background(), Hello(), [](const StreamChunk&) { return Ok(); });
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().ToString(), "HTTP 503: overloaded");
  EXPECT_FALSE(busy.error().Is(ErrorCode::kRejected));
  // A body that is not JSON is used as the message unchanged.
  EXPECT_EQ(HttpError(502, "<html>bad gateway</html>").ToString(), "HTTP 502: <html>bad gateway</html>");
}

// What the caller needs to choose between retrying, another endpoint and a
// smaller request: the status and Retry-After, and a context-length refusal
// however the server words it.
TEST(OpenAIClientTest, CallStatusAndContextLengthRefusals) {
  FakeOpenAI fake;
  fake.Enqueue({.status = 429, .error = "slow down", .retry_after = "7"});
  Client client({.base_url = fake.base_url(), .api_key = "k"});
  CallStatus status;
  // The status is filled in although the call fails, which is when a caller needs it to decide on
  // a retry.
  ASSERT_FALSE(client.CreateChatCompletion(Context::Background(), Hello(), &status).ok());
  EXPECT_EQ(status.http_status, 429);
  EXPECT_EQ(status.retry_after, std::chrono::seconds(7));

  // Nothing is expected to listen on port 1, so the connection fails before there is an HTTP
  // answer.
  Client nobody({.base_url = "http://127.0.0.1:1/v1", .api_key = "k"});
  // A value left from an earlier call is put in on purpose, to show that the client resets it.
  status.http_status = 500;
  ASSERT_FALSE(nobody
                   .CreateChatCompletionStream(
                       Context::Background(), Hello(), [](const StreamChunk&) { return Ok(); }, &status)
                   .ok());
  EXPECT_EQ(status.http_status, 0);  // no answer at all

  struct Case {
    int status;
    std::string body;
    bool too_large;
  };
  for (const Case& c : std::vector<Case>{
           {400, R"({"error":{"message":"too long","code":"context_length_exceeded"}})", true},
           {400, R"({"error":{"message":"This model's maximum context length is 8192 tokens."}})", true},
           {413, R"({"error":"prompt is too long: 210000 tokens > 200000 maximum"})", true},
           {400, R"({"detail":"Input is too long for the model"})", true},
           {400, R"({"error":{"message":"unknown parameter"}})", false},
           {503, R"({"error":{"message":"maximum context length"}})", false},  // an outage, whatever it says
       }) {
    // The wording may sit in error.code, error.message, a plain error string or detail. The status
    // matters as well: the same words count with 400 or 413 but not with 503.
    Error e = HttpError(c.status, c.body);
    EXPECT_EQ(e.Is(ErrorCode::kTooLarge), c.too_large) << c.body;
  }
}

TEST(OpenAIClientTest, StreamToleratesLocalServerQuirks) {
  FakeOpenAI fake;
  // Keep-alive comments, an empty-choices chunk, usage without [DONE], "length" finish.
  fake.Enqueue({.raw_stream = ": ping\n\n"
                              "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n"
                              ": ping\n\n"
                              "data: {\"choices\":[]}\n\n"
                              "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"length\"}],\"usage\":null}\n\n"
                              "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2,\"total_tokens\":5}}\n\n"});
  Client client({.base_url = fake.base_url(), .api_key = "k"});
  std::string text;
  std::optional<Usage> usage;
  std::string finish;
  Status s = client.CreateChatCompletionStream(Context::Background(), Hello(), [&](const StreamChunk& c) {
    text += c.content;
    // Later chunks may lack a field that an earlier one had, so usage and finish reason are
    // replaced only by real values. Here the finish reason comes one chunk before the usage.
    if (c.usage) usage = c.usage;
    if (!c.finish_reason.empty()) finish = c.finish_reason;
    return Ok();
  });
  // The stream ends without [DONE] and must still count as complete.
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  EXPECT_EQ(text, "Hello");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->total_tokens, 5);
  EXPECT_EQ(finish, "length");
  nlohmann::json body = fake.requests()[0];
  EXPECT_EQ(body["stream"], true);
  // The client asks for usage itself, since the API sends it in a stream only on request.
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
}

TEST(OpenAIClientTest, InStreamErrorAndBrokenStream) {
  FakeOpenAI fake;
  // The error arrives inside the stream, so the text starts with "stream error" and not with an
  // HTTP status.
  fake.Enqueue({.raw_stream = "data: {\"error\":{\"message\":\"context too long\"}}\n\n"});
  fake.Enqueue({.text = "a b c", .drop_mid_stream = true});
  Client client({.base_url = fake.base_url(), .api_key = "k"});
  auto ignore = [](const StreamChunk&) { return Ok(); };
  Status in_stream = client.CreateChatCompletionStream(Context::Background(), Hello(), ignore);
  ASSERT_FALSE(in_stream.ok());
  EXPECT_EQ(in_stream.error().ToString(), "stream error: context too long");
  Status broken = client.CreateChatCompletionStream(Context::Background(), Hello(), ignore);
  EXPECT_FALSE(broken.ok());
}

TEST(OpenAITypesTest, MessagesRoundTripThroughJson) {
  // A message with parts is encoded with content as an array, one with plain text has it as a
  // string, and the assistant's call, which has no text, has no content member.
  ChatMessage user{.role = "user",
                   .parts = {{.type = "text", .text = "look"}, {.type = "image_url", .image_url = "data:x", .detail = "auto"}}};
  ChatMessage assistant{.role = "assistant", .tool_calls = {{.id = "c1", .type = "function", .name = "f", .arguments = "{}"}}};
  ChatMessage tool{.role = "tool", .content = "result", .tool_call_id = "c1"};
  std::vector<ChatMessage> messages = {user, assistant, tool};
  std::string encoded = EncodeMessages(messages);
  EXPECT_EQ(encoded,
            R"([{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:x","detail":"auto"}}]},)"
            R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
            R"({"role":"tool","content":"result","tool_call_id":"c1"}])");
  Result<std::vector<ChatMessage>> back = MessagesFromJson(*ParseJson(encoded));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[0].parts[1].image_url, "data:x");
  EXPECT_EQ((*back)[1].tool_calls[0].name, "f");
  EXPECT_EQ((*back)[2].tool_call_id, "c1");
}

// A conversation's requests through one cache, as a session makes them:
// growing, edited, cut short, for another model, once not handed back (the
// exchange failed before the body was kept), and once from messages with no
// version (a summary's); the tools and options after the messages stay,
// change and go. Each step says how many messages are as they were when the
// body kept was written, as the session's history does, and once says it of
// a version the cache does not hold. Each body must be the one written in full.
TEST(OpenAITypesTest, ACachedBodyIsTheBodyWrittenInFull) {
  ChatMessage sys{.role = "system", .content = "sys"};
  // The quotes and the newline must be escaped, so the cached text is checked on more than plain
  // letters.
  ChatMessage user{.role = "user", .content = "hi \"there\"\n"};
  ChatMessage calls{.role = "assistant", .tool_calls = {{.id = "c1", .type = "function", .name = "f", .arguments = "{}"}}};
  ChatMessage result{.role = "tool", .content = "42", .tool_call_id = "c1"};
  // Same length as the original result but different by one digit, so comparing sizes would not
  // reveal the edit.
  ChatMessage edited = result;
  edited.content = "43";
  ChatMessage answer{.role = "assistant", .content = "done"};
  // The second and third sets differ only inside the parameters, so a change there must reach the
  // body too.
  const std::vector<ToolDefinition> tool_sets[] = {
      {},
      {{.name = "f", .description = "does f", .parameters = Json::parse(R"({"type":"object"})")}},
      {{.name = "f", .description = "does f", .parameters = Json::parse(R"({"type":"object","required":["x"]})")}},
  };
  constexpr size_t kAll = SIZE_MAX;  // nothing changed but appends
  struct Step {
    std::vector<ChatMessage> messages;
    uint64_t version;  // 0: messages of no history
    std::optional<size_t> unchanged;
    std::optional<uint64_t> since;  // the cache's version when not given
    std::string model = "m1";
    bool stream = false;
    int tools = 0;  // in tool_sets
    std::optional<float> temperature;
    bool handed_back = true;
  };
  // In the fourth step, for example, the count of 3 lets sys, user and calls keep their text,
  // while edited and answer are written anew. The last step claims that nothing changed since
  // version 4 while the cache holds 5. The claim must be ignored, or the body would carry sys in
  // place of user.
  const Step steps[] = {
      {.messages = {sys, user}, .version = 1, .unchanged = std::nullopt},
      {.messages = {sys, user, calls, result}, .version = 1, .unchanged = kAll, .tools = 1},
      {.messages = {sys, user, calls, result, answer}, .version = 1, .unchanged = kAll, .tools = 1},
      {.messages = {sys, user, calls, edited, answer}, .version = 2, .unchanged = 3, .tools = 2},
      {.messages = {sys, user, answer}, .version = 3, .unchanged = 2, .stream = true, .tools = 2},
      {.messages = {sys, user, answer}, .version = 3, .unchanged = kAll, .stream = true, .tools = 2, .temperature = 0.5f},
      {.messages = {sys, user, answer}, .version = 3, .unchanged = kAll, .model = "m2"},
      {.messages = {sys, user, answer, user}, .version = 3, .unchanged = kAll, .model = "m2", .tools = 1, .handed_back = false},
      {.messages = {sys, user, answer, user, answer}, .version = 3, .unchanged = kAll, .model = "m2", .tools = 1},
      {.messages = {sys, user, edited}, .version = 0, .unchanged = std::nullopt, .model = "m2"},
      {.messages = {sys, user, answer, user, answer, user}, .version = 3, .unchanged = std::nullopt, .model = "m2"},
      {.messages = {}, .version = 4, .unchanged = 0},
      {.messages = {sys}, .version = 5, .unchanged = 0},
      {.messages = {user}, .version = 6, .unchanged = kAll, .since = 4},
  };
  RequestCache cache;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    ChatRequest r;
    r.model = step.model;
    r.messages = step.messages;
    r.stream = step.stream;
    r.tools = tool_sets[step.tools];
    r.temperature = step.temperature;
    // The cache is not attached yet, so this body is written in full and serves as the reference.
    std::string whole = EncodeRequest(r);
    r.cache = &cache;
    // The cache's version is read before encoding, because encoding moves it on to the step's
    // version, as the check below shows even before the body is handed back.
    r.versions = {.version = step.version, .since = step.since.value_or(cache.version()), .unchanged = step.unchanged};
    std::string cached = EncodeRequest(r);
    EXPECT_EQ(cached, whole) << "step " << i;
    EXPECT_EQ(cache.version(), step.version) << "step " << i;
    // The body is moved into the cache, so it has to be compared first.
    if (step.handed_back) cache.Keep(std::move(cached));
  }
}

// The messages said to be unchanged are not written again: the body keeps
// their text as it was written (which is why the history counts every change).
TEST(OpenAITypesTest, MessagesSaidUnchangedAreNotWrittenAgain) {
  std::vector<ChatMessage> messages = {{.role = "user", .content = "first"}};
  RequestCache cache;
  ChatRequest r{.model = "m", .messages = messages, .cache = &cache, .versions = {.version = 7}};
  cache.Keep(EncodeRequest(r));
  // The first message changes, yet the request below claims that version 7 is intact up to the
  // appended one. If the old text appears in the body, it was reused and not written again.
  messages[0].content = "changed";
  messages.push_back({.role = "assistant", .content = "second"});
  r.messages = messages;
  r.versions = {.version = 8, .since = 7, .unchanged = SIZE_MAX};
  std::string body = EncodeRequest(r);
  EXPECT_NE(body.find("\"first\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"second\""), std::string::npos) << body;
  cache.Keep(std::move(body));
  // With no message declared unchanged, everything is written afresh and the body matches the one
  // made without a cache.
  r.versions = {.version = 9, .since = 8, .unchanged = 0};  // as after a change to the first
  body = EncodeRequest(r);
  r.cache = nullptr;
  EXPECT_EQ(body, EncodeRequest(r));
}

}  // namespace
}  // namespace tarnwick::openai

namespace tarnwick::openai {
namespace {

TEST(StreamChunkTest, DecodesTheFieldsInUse) {
  bool has_error = false;
  Result<StreamChunk> c = ParseStreamChunk(
      R"( {"id":"x","extra":{"deep":[1,{"a":null}],"n":-1.5e3},"choices":[{"index":0,"delta":{"role":"assistant",)"
      R"("content":"a\"b\\c\n\u00e9\ud83d\ude00/\/","tool_calls":[{"index":1,"id":"c1","type":"function",)"
      R"("function":{"name":"f","arguments":{"x":1}}}]},"finish_reason":null},{"index":1,"delta":{"content":"ignored"}}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":2.0,"total_tokens":5}} )",
      &has_error);
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  EXPECT_FALSE(has_error);
  EXPECT_TRUE(c->has_choice);
  EXPECT_EQ(c->content, "a\"b\\c\n\u00e9\U0001F600//");
  ASSERT_EQ(c->tool_calls.size(), 1u);
  EXPECT_EQ(c->tool_calls[0].index, 1);
  // Some servers send the arguments as an object instead of a string; its JSON text is then taken.
  EXPECT_EQ(c->tool_calls[0].arguments, R"({"x":1})");
  EXPECT_EQ(c->finish_reason, "");
  ASSERT_TRUE(c->usage.has_value());
  // A count written as 2.0 is read as 2.
  EXPECT_EQ(c->usage->completion_tokens, 2);
  EXPECT_EQ(c->usage->total_tokens, 5);

  Result<StreamChunk> empty = ParseStreamChunk(R"({"choices":[],"usage":null})", &has_error);
  ASSERT_TRUE(empty.ok()) << empty.error().ToString();
  EXPECT_FALSE(empty->has_choice);
  EXPECT_FALSE(empty->usage.has_value());
  ASSERT_TRUE(ParseStreamChunk(R"({"error":{"message":"x"}})", &has_error).ok());
  // A chunk carrying an error still parses; the flag is what reports it. The flag is true when the
  // next call starts, so that call also shows that a null error sets it back to false.
  EXPECT_TRUE(has_error);
  EXPECT_TRUE(ParseStreamChunk(R"({"error":null})", &has_error).ok());
  EXPECT_FALSE(has_error);

  // Decimals past a 64-bit integer read as no count, as in a whole answer.
  Result<StreamChunk> huge = ParseStreamChunk(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1e300,"id":"c"}]}}],)"
      R"("usage":{"prompt_tokens":5.5e42,"completion_tokens":-1e19,"total_tokens":7.9}})",
      &has_error);
  ASSERT_TRUE(huge.ok()) << huge.error().ToString();
  ASSERT_EQ(huge->tool_calls.size(), 1u);
  EXPECT_EQ(huge->tool_calls[0].index, 0);
  EXPECT_EQ(huge->usage->prompt_tokens, 0);
  EXPECT_EQ(huge->usage->completion_tokens, 0);
  // A fraction within range is cut off, so 7.9 becomes 7, while the counts out of range become 0.
  EXPECT_EQ(huge->usage->total_tokens, 7);
  Result<ChatResponse> whole = ResponseFromJson(*ParseJson(R"({"choices":[],"usage":{"prompt_tokens":5.5e42}})"));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->usage.prompt_tokens, huge->usage->prompt_tokens);
}

TEST(StreamChunkTest, RejectsMalformedText) {
  bool has_error;
  // Among these are a lone surrogate, text after the object, a raw control character inside a
  // string, and an array, which is valid JSON but not the object a chunk must be.
  for (const char* bad : {"", "{", R"({"a":})", R"({"a":"unterminated})", R"({"a":"\x"})", R"({"a":"\ud800"})",
                          R"({"a":1} trailing)", R"({"a":tru})", "[1,2]", "{\"a\":\"ctl\x01\"}"}) {
    EXPECT_FALSE(ParseStreamChunk(bad, &has_error).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarnwick::openai
