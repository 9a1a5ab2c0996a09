// Our MCP client against our MCP server, over pipes and over streamable HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/scheduling.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "mcp/client.h"
#include "mcp/http_transport.h"
#include "mcp/server.h"
#include "mcp/stdio.h"
#include "support/threads.h"

namespace tarnwick::mcp {
namespace {

using namespace std::chrono_literals;

// One schema serves both the test server and the Helpers test. Only text is required, so a call
// may leave times out. The echo handler never looks for unlisted arguments, so it is
// additionalProperties false that gets a call with an extra one refused.
Tool EchoTool() {
  return Tool{"echo", "Echoes text",
              Json{{"type", "object"},
                   {"properties", {{"text", {{"type", "string"}}}, {"times", {{"type", "integer"}}}}},
                   {"required", {"text"}},
                   {"additionalProperties", false}}};
}

// The slow handler writes through the pointer it is given, so the flag must outlive the server and
// whatever call is still running in it. The tests declare the flag before they make the server.
std::unique_ptr<Server> TestServer(std::atomic<bool>* slow_cancelled) {
  auto server = std::make_unique<Server>(ServerInfo{"test-server", "1.0.0"});
  server->AddTool(EchoTool(), [](const Json& args, ToolCall& call) -> Result<CallToolResult> {
    // A call without times counts as 1 and so gives one progress report. With times at 0 or below
    // the loop is skipped and the text is still returned.
    int64_t times = args.value("times", 1);
    // For times 3 the reports are (1.0, "step 1"), (2.0, "step 2") and (3.0, "step 3"), all made
    // before the result is returned.
    for (int64_t i = 1; i <= times; ++i) TRY(call.progress(static_cast<double>(i), "step " + std::to_string(i)));
    return CallToolResult{{Content{.type = "text", .text = args["text"].get<std::string>()}}, false};
  });
  server->AddTool(Tool{"slow", "Waits until cancelled", Json{{"type", "object"}}},
                  [slow_cancelled](const Json&, ToolCall& call) -> Result<CallToolResult> {
                    // Nothing but the end of the call's context releases this handler. The flag is
                    // set after the wait, so seeing it true proves that the server's side of the
                    // call ended, not merely that the client stopped waiting.
                    call.ctx.Wait();
                    *slow_cancelled = true;
                    return Error("cancelled");
                  });
  server->AddPrompt("system", "system prompt", [](const Json&) -> Result<Json> {
    return Json{{"messages", {{{"role", "user"}, {"content", {{"type", "text"}, {"text", "Be brief."}}}}}}};
  });
  return server;
}

// Exercises one connected client against the test server.
void Exercise(Client& client, std::atomic<bool>& slow_cancelled) {
  // The client already holds the protocol version and server info here, because the handshake is
  // part of Client::Connect.
  EXPECT_EQ(client.protocol_version(), kLatestProtocolVersion);
  EXPECT_EQ(client.server_info()["name"], "test-server");
  Result<std::vector<Tool>> tools = client.ListTools(Context::Background());
  // A failed ASSERT leaves only this function, not the test that called it. The caller therefore
  // still closes the client and joins its serving thread.
  ASSERT_TRUE(tools.ok()) << tools.error().ToString();
  ASSERT_EQ(tools->size(), 2u);
  // The echo tool is expected first. It is registered before slow and also sorts before it by
  // name.
  EXPECT_EQ((*tools)[0].input_schema["required"][0], "text");

  // The callback fills this without a lock, and the test reads it once CallTool has returned. That
  // relies on the three reports being delivered before the answer is handed to the caller.
  std::vector<Json> progress;
  Result<CallToolResult> r = client.CallTool(Context::Background(), "echo", {{"text", "hi"}, {"times", 3}},
                                             [&](const Json& p) { progress.push_back(p); });
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->content[0].text, "hi");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2]["progress"], 3.0);
  EXPECT_EQ(progress[2]["message"], "step 3");

  // Here text is a number where the schema wants a string. The refusal must arrive with JSON-RPC's
  // code for invalid params, which the client keeps in its error text.
  Result<CallToolResult> bad = client.CallTool(Context::Background(), "echo", {{"text", 1}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().ToString().find("-32602"), std::string::npos) << bad.error().ToString();
  // Two more refusals: an argument the schema does not list, and a tool that was never added.
  EXPECT_FALSE(client.CallTool(Context::Background(), "echo", {{"text", "a"}, {"extra", 1}}).ok());
  EXPECT_FALSE(client.CallTool(Context::Background(), "nope", Json::object()).ok());

  // The generic Call takes the method name and params as they are and returns the result document
  // undecoded.
  Result<Json> prompt = client.Call(Context::Background(), "prompts/get", {{"name", "system"}});
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(prompt->at("messages")[0]["role"], "user");
  EXPECT_TRUE(client.Ping(Context::Background()).ok());

  // The slow tool does not finish by itself, so this 200 ms deadline is the one thing that can end
  // the call. The client must report it as kDeadlineExceeded, not as the handler's own "cancelled"
  // error.
  Context ctx = Context::WithTimeout(Context::Background(), 200ms);
  Result<CallToolResult> slow = client.CallTool(ctx, "slow", Json::object());
  EXPECT_TRUE(slow.error().Is(ErrorCode::kDeadlineExceeded));
  // The client returns at its deadline without waiting for the handler, so the flag may still be
  // false at this point. The loop allows 200 rounds of 10 ms, about 2 seconds, and stops early
  // once the flag is set.
  for (int i = 0; i < 200 && !slow_cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(slow_cancelled);  // the server saw the cancellation
}

// Each pipe carries one direction: the client writes to_server[1] and the server reads
// to_server[0], while answers go from to_client[1] to to_client[0]. The order at the end matters:
// end the server's input, join its thread, and only then close the descriptors it was using.
TEST(McpTest, OverPipes) {
  std::atomic<bool> slow_cancelled{false};
  auto server = TestServer(&slow_cancelled);
  int to_server[2], to_client[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(to_client), 0);
  // The server must be running before Connect is called, since Connect waits for the answer to its
  // handshake. The lambda holds references to the server and the pipe arrays, which stay in scope
  // until the join.
  std::thread serving([&] { (void)server->ServeStdio(Context::Background(), to_server[0], to_client[1]); });
  // LineTransport takes the descriptor to read from first and the one to write to second.
  Result<std::unique_ptr<Client>> client =
      Client::Connect(std::make_unique<LineTransport>(to_client[0], to_server[1]), ClientOptions{});
  ASSERT_TRUE(client.ok()) << client.error().ToString();
  Exercise(**client, slow_cancelled);
  (*client)->Close();
  ::close(to_server[1]);  // the server sees the end of its input
  // ServeStdio returns after its input ends, which takes the close above. Closing the other three
  // descriptors before this join would pull them away from a thread still using them.
  serving.join();
  for (int fd : {to_server[0], to_client[0], to_client[1]}) ::close(fd);
}

// Requests over one pipe run at once: each handler runs on the thread that
// read its request, and another thread goes on reading. Three calls that
// each wait until all three have arrived finish only if none holds up the
// reading of the next; a quick call between them is answered meanwhile.
TEST(McpTest, RequestsOverPipesRunAtOnce) {
  Server server(ServerInfo{"test-server", "1.0.0"});
  // This mutex guards arrived, which the handlers change on the server's threads and the test
  // reads on its own.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  server.AddTool(Tool{"meet", "Waits for the others", Json{{"type", "object"}}},
                 [&](const Json&, ToolCall& call) -> Result<CallToolResult> {
                   // The wait below gives the lock up while it sleeps, so the next handler can get
                   // in and count itself. Without that the second call could never arrive.
                   std::unique_lock lock(mu);
                   arrived++;
                   // Handlers waiting for 3 arrivals and the test waiting for 1 share this
                   // condition variable. Waking a single waiter might pick one whose condition is
                   // not met yet and leave the other asleep.
                   cv.notify_all();
                   // The first two calls sleep with arrived at 1 and 2; the third makes it 3,
                   // finds the condition true at once and returns. Should the server run calls one
                   // after another, the first gives up after 10 seconds with an error, so the test
                   // fails instead of hanging.
                   if (!cv.wait_for(lock, 10s, [&] { return arrived >= 3; })) return Error("the others never came");
                   return CallToolResult{{Content{.type = "text", .text = "met"}}, false};
                 });
  int to_server[2], to_client[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(to_client), 0);
  std::thread serving([&] { (void)server.ServeStdio(Context::Background(), to_server[0], to_client[1]); });
  Result<std::unique_ptr<Client>> client =
      Client::Connect(std::make_unique<LineTransport>(to_client[0], to_server[1]), ClientOptions{});
  ASSERT_TRUE(client.ok()) << client.error().ToString();
  std::vector<std::thread> callers;
  // Three caller threads may add to this at the same moment, hence the atomic.
  std::atomic<int> met{0};
  for (int i = 0; i < 3; ++i) {
    // All three threads call through the same client, so it too must keep several requests open at
    // once and give each caller its own answer.
    callers.emplace_back([&] {
      Result<CallToolResult> r = (*client)->CallTool(Context::Background(), "meet", Json::object());
      if (r.ok() && r->content[0].text == "met") met++;
    });
  }
  {
    // The inner block lets go of the mutex before the ping. Held any longer, it would keep the
    // remaining handlers from counting themselves.
    std::unique_lock lock(mu);
    // This makes sure that at least one call has reached its handler before the ping is sent.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived >= 1; }));
  }
  // The 5 seconds allowed here are shorter than the handlers' 10. If a waiting handler held up the
  // reading, the ping would run out of time before the handler gave up.
  EXPECT_TRUE((*client)->Ping(Context::WithTimeout(Context::Background(), 5s)).ok());
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(met, 3);
  (*client)->Close();
  ::close(to_server[1]);
  serving.join();
  for (int fd : {to_server[0], to_client[0], to_client[1]}) ::close(fd);
}

// The same exercise as over pipes, followed by requests made without the MCP client to see the
// status codes themselves. Here the server stops when its context is cancelled, since there is no
// input whose end would tell it to.
TEST(McpTest, OverStreamableHttp) {
  std::atomic<bool> slow_cancelled{false};
  auto server = TestServer(&slow_cancelled);
  http::Server http_server;
  server->MountHttp(http_server, "/mcp");
  // Port 0 lets the system pick a free port, so test runs side by side do not collide. The port
  // actually chosen is read back from the listener.
  tools::Listener l = std::move(tools::ListenOnPort("127.0.0.1", 0).value());
  // The port has to be read before the next lines move the listener into the serving thread.
  std::string url = "http://127.0.0.1:" + std::to_string(l.port) + "/mcp";
  Context serving_ctx = Context::WithCancel(Context::Background());
  // The lambda owns the listener and passes it on by moving it. It must be mutable for that,
  // because captures are otherwise const.
  std::thread serving([&, l = std::move(l)]() mutable { (void)http_server.Serve(serving_ctx, std::move(l)); });

  Result<std::unique_ptr<Client>> client =
      Client::Connect(std::make_unique<StreamableHttpTransport>(url, std::map<std::string, std::string>{}), ClientOptions{});
  ASSERT_TRUE(client.ok()) << client.error().ToString();
  Exercise(**client, slow_cancelled);

  // Without a session the server refuses; an unknown session is gone.
  http::Client raw;
  // Both refusals below send this same valid request, so the session header alone accounts for the
  // different status codes.
  Json list{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  EXPECT_EQ(raw.Do(Context::Background(), {.method = "POST", .url = url, .body = list.dump()})->status, 400);
  EXPECT_EQ(raw.Do(Context::Background(), {.method = "POST", .url = url, .headers = {{"Mcp-Session-Id", "x"}}, .body = list.dump()})->status, 404);
  // This request has no session id either, so status 400 alone would not tell it from the first
  // refusal. The parse error code in the body does.
  http::Response malformed = *raw.Do(Context::Background(), {.method = "POST", .url = url, .body = "{oops"});
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(Json::parse(malformed.body)["error"]["code"], kParseError);
  (*client)->Close();
  // The cancellation must come before the join, or the join would wait for a Serve call that has
  // no reason to return.
  serving_ctx.Cancel();
  serving.join();
}

// The test keeps all four pipe ends open and never reads or answers. The client thus sees neither
// an end of input nor a broken pipe, and the timeout is what has to end Connect.
TEST(McpTest, InitializationTimesOut) {
  int to_server[2], to_client[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(to_client), 0);
  ClientOptions options;
  options.init_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Client>> client =
      Client::Connect(std::make_unique<LineTransport>(to_client[0], to_server[1]), options);  // nobody answers
  EXPECT_FALSE(client.ok());
  // The limit is ten times the configured 200 ms, which leaves room for a busy machine and still
  // catches a timeout that is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (int fd : {to_server[0], to_server[1], to_client[0], to_client[1]}) ::close(fd);
}

TEST(McpTest, Helpers) {
  // The first letter and each letter after a hyphen become capitals and the rest become lower
  // case, so "API" turns into "Api".
  EXPECT_EQ(CanonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("X-API-KEY"), "X-Api-Key");
  // A reference with a leading slash replaces the whole path, a bare one replaces what follows the
  // last slash, and a full URL replaces everything.
  EXPECT_EQ(ResolveUrl("http://h:1/sse", "/messages?s=1"), "http://h:1/messages?s=1");
  EXPECT_EQ(ResolveUrl("http://h:1/a/sse", "messages"), "http://h:1/a/messages");
  EXPECT_EQ(ResolveUrl("http://h:1/sse", "http://other/x"), "http://other/x");
  Json schema = EchoTool().input_schema;
  // A number written as 2.0 has no fraction and passes as an integer. The two refusals after it
  // are a missing required text and arguments that are not an object.
  EXPECT_TRUE(ValidateArguments(schema, {{"text", "a"}, {"times", 2.0}}).ok());
  EXPECT_FALSE(ValidateArguments(schema, {{"times", 2}}).ok());
  EXPECT_FALSE(ValidateArguments(schema, Json::array()).ok());
}

// What a tool's input schema lets through, and how a refusal names the value.
TEST(McpTest, ArgumentsAreCheckedAgainstTheSchema) {
  // Each property stands for one kind of check: a type, an enum, an array's items or a nested
  // object with rules of its own. The schema true under "anything" accepts whatever value it is
  // given.
  Json schema = {{"type", "object"},
                 {"properties",
                  {{"path", {{"type", "string"}}},
                   {"mode", {{"enum", {"r", "w"}}}},
                   {"count", {{"type", "integer"}}},
                   {"ratio", {{"type", "number"}}},
                   {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                   {"opts", {{"type", "object"},
                             {"properties", {{"deep", {{"type", "boolean"}}}}},
                             {"required", {"deep"}},
                             {"additionalProperties", false}}},
                   {"anything", true}}},
                 {"required", {"path"}},
                 {"additionalProperties", false}};
  struct Case {
    Json arguments;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"path", "a"}}, ""},
      {{{"path", "a"}, {"count", 3.0}, {"ratio", 1}, {"mode", "w"}, {"anything", {1, 2}}}, ""},
      {{{"path", "a"}, {"tags", {"x", "y"}}, {"opts", {{"deep", false}}}}, ""},
      {Json::array(), "arguments: expected object"},
      {Json::object(), "arguments: missing required property \"path\""},
      {{{"path", 1}}, "arguments.path: expected string"},
      {{{"path", "a"}, {"count", 2.5}}, "arguments.count: expected integer"},
      // Past the range of a 64-bit integer: refused, and read without overflow.
      {{{"path", "a"}, {"count", 1e300}}, "arguments.count: expected integer"},
      {{{"path", "a"}, {"count", 9223372036854775808.0}}, "arguments.count: expected integer"},
      {{{"path", "a"}, {"ratio", "1"}}, "arguments.ratio: expected number"},
      {{{"path", "a"}, {"mode", "x"}}, "arguments.mode: value \"x\" is not one of [\"r\",\"w\"]"},
      {{{"path", "a"}, {"tags", {"x", 2}}}, "arguments.tags[1]: expected string"},
      {{{"path", "a"}, {"opts", Json::object()}}, "arguments.opts: missing required property \"deep\""},
      {{{"path", "a"}, {"opts", {{"deep", 1}}}}, "arguments.opts.deep: expected boolean"},
      {{{"path", "a"}, {"opts", {{"deep", true}, {"x", 1}}}}, "arguments.opts: unexpected property \"x\""},
      {{{"path", "a"}, {"extra", 1}}, "arguments: unexpected property \"extra\""},
  };
  // The value 9223372036854775808.0 in the table is 2 to the power 63, one more than the largest
  // 64-bit signed integer and the first double out of range. A check that converted before
  // comparing would overflow on it.
  for (const Case& c : cases) {
    Status s = ValidateArguments(schema, c.arguments);
    // The whole message is compared, path included. Nested members are joined with dots and array
    // elements are counted from zero, so the 2 in ["x", 2] is named arguments.tags[1].
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error) << c.arguments.dump();
  }
  // Schemas that say little let everything through.
  for (const Json& open : {Json(true), Json::object(), Json{{"type", 5}}, Json{{"properties", "x"}}}) {
    // Keywords of the wrong type, such as a type of 5 or properties given as a string, restrict
    // nothing and do not make the check fail.
    EXPECT_TRUE(ValidateArguments(open, {{"any", {1, {{"x", nullptr}}}}}).ok()) << open.dump();
  }
  // Zero is a number and does not pass for null.
  EXPECT_FALSE(ValidateArguments(Json{{"type", "null"}}, 0).ok());
  // An enum may list objects, and those are compared by their contents.
  EXPECT_TRUE(ValidateArguments(Json{{"enum", {1, {{"a", 2}}}}}, Json{{"a", 2}}).ok());
}

// Answers are written as text, not built as documents: the text must be what
// encoding the document gave, which clients and recorded sessions have seen.
TEST(McpTest, AnswersAreLaidOutAsTheirDocuments) {
  // The result is encoded directly and the document through EncodeJson, and the two texts must be
  // equal byte for byte. The first text ends inside a three-byte UTF-8 character, so broken text
  // must come out alike too. The audio item, which has neither data nor a raw document, does not
  // appear in the expected content, and isError appears only when it is true.
  struct Case {
    CallToolResult result;
    Json document;
  } cases[] = {
      {{{Content{.type = "text", .text = "a\n\"b\" \xe4\xb8"}}, false},
       {{"content", {{{"type", "text"}, {"text", "a\n\"b\" \xe4\xb8"}}}}}},
      {{{Content{.type = "image", .data = "AAA=", .mime_type = "image/png"}, Content{.type = "text", .text = ""}}, true},
       {{"content", {{{"type", "image"}, {"data", "AAA="}, {"mimeType", "image/png"}}, {{"type", "text"}, {"text", ""}}}},
        {"isError", true}}},
      {{{Content{.type = "resource", .raw = {{"type", "resource"}, {"resource", {{"uri", "file:///x"}, {"n", 1.5}}}}},
         Content{.type = "audio"}}, false},
       {{"content", {{{"type", "resource"}, {"resource", {{"uri", "file:///x"}, {"n", 1.5}}}}}}}},
      {{{}, false}, {{"content", Json::array()}}},
  };
  for (const Case& c : cases) {
    std::string text = EncodeCallToolResult(c.result);
    EXPECT_EQ(text, EncodeJson(c.document));
    // A request id may be a number or a string. The null id is the one an answer carries when the
    // request's own could not be read.
    for (const Json& id : {Json(7), Json("req-1"), Json()}) {
      EXPECT_EQ(EncodeResponse(id, Reply::Encoded(text)),
                EncodeJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", c.document}}));
      // A reply holding a document and one holding finished text must give the same line.
      EXPECT_EQ(EncodeResponse(id, Reply(c.document)), EncodeResponse(id, Reply::Encoded(text)));
    }
  }
  // The kNotFound error is sent as -32601. Members stand in alphabetical order, as they do when a
  // document is encoded.
  EXPECT_EQ(EncodeResponse(3, Error("no such file", ErrorCode::kNotFound)),
            R"({"error":{"code":-32601,"message":"no such file"},"id":3,"jsonrpc":"2.0"})");
}

// The lines the stdio server writes for the given input, in their order.
std::vector<std::string> ServeLines(Server& server, const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  std::string all = input + "\n";
  // All the input is written before the server starts, so nobody is reading yet and the text has
  // to fit in the pipe's buffer. The same holds for the output, which is read after ServeStdio has
  // returned.
  EXPECT_EQ(::write(in[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
  ::close(in[1]);
  (void)server.ServeStdio(Context::Background(), in[0], out[1]);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // The read gives 0 only when no write end is left open, which is why out[1] is closed first.
  // With it open this loop would wait forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(in[0]);
  ::close(out[0]);
  std::vector<std::string> lines = Split(text, "\n");
  // Each line ends in a newline, so "a\nb\n" splits into "a", "b" and an empty piece, which is
  // dropped here.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A tool call is answered from its text when it has the usual form, and
// through its document otherwise; either way the answer is the one the
// document gives, repeated keys, escapes and progress included.
TEST(McpTest, AToolCallReadAsTextIsAnsweredAsItsDocumentWouldBe) {
  std::atomic<bool> slow_cancelled{false};
  auto server = TestServer(&slow_cancelled);
  // The answer through the document: what the request handler gives.
  auto by_document = [&](const std::string& line) {
    // Parsing the line and calling Dispatch goes round the connection's own reading of the text.
    // That gives an independent answer to compare with.
    Json message = ParseJson(line).value();
    RequestContext rc{Context::Background(), message["id"], Json(), nullptr};
    return EncodeResponse(message["id"], server->Dispatch("tools/call", ObjectField(message, "params"), rc));
  };
  // The lines vary one thing at a time: spacing and member order, an id key spelled with an
  // escape, repeated arguments, ids of several kinds, and params that are missing, null or of the
  // wrong type. With id 4 the second arguments object counts, so the answer is "last".
  const std::string answered_alike[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
      R"( { "jsonrpc" : "2.0" , "id" : 2 , "method" : "tools/call" , "params" : { "arguments" : { "text" : "a\u00e9\n\"" } , "name" : "echo" } } )",
      R"({"jsonrpc":"2.0","\u0069d":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"escaped key"}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"first"},"arguments":{"text":"last"}}})",
      R"({"jsonrpc":"2.0","id":"a\"b","method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})",
      R"({"jsonrpc":"2.0","id":-6.5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})",
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":null})",
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
      R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":7}})",
      R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
      R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"echo","arguments":{"text":1}}})",
      R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","extra":true}}})",
      R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"echo","arguments":null}})",
  };
  for (const std::string& line : answered_alike) {
    // Each line gets a run of ServeStdio to itself on the same Server, so a server must be usable
    // again after its input has ended.
    EXPECT_EQ(ServeLines(*server, line), std::vector<std::string>{by_document(line)}) << line;
  }

  // Progress goes to the request's token, the last one given when it is
  // repeated, as the document keeps it.
  auto progress = [](const Json& token, int step) {
    // The step is turned into a double because the handler reports doubles: step 1 has to be
    // encoded as 1.0, not 1.
    return EncodeJson(Json{{"jsonrpc", "2.0"},
                           {"method", "notifications/progress"},
                           {"params",
                            {{"progressToken", token},
                             {"progress", static_cast<double>(step)},
                             {"message", "step " + std::to_string(step)}}}});
  };
  const std::string answer = R"({"id":20,"jsonrpc":"2.0","result":{"content":[{"text":"p","type":"text"}]}})";
  // Both progress lines must come before the answer, and the string token must come back as a
  // string.
  EXPECT_EQ(ServeLines(*server, R"({"jsonrpc":"2.0","id":20,"method":"tools/call","params":{"name":"echo","arguments":{"text":"p","times":2},"_meta":{"progressToken":"t"}}})"),
            (std::vector<std::string>{progress("t", 1), progress("t", 2), answer}));
  EXPECT_EQ(ServeLines(*server, R"({"jsonrpc":"2.0","id":20,"method":"tools/call","params":{"name":"echo","arguments":{"text":"p","times":1},"_meta":{"progressToken":1,"progressToken":2}}})"),
            (std::vector<std::string>{progress(2, 1), answer}));

  // What the connection itself answers or drops.
  EXPECT_EQ(ServeLines(*server, R"({"jsonrpc":"2.0","id":30,"method":"tools/call","params":[1]})"),
            std::vector<std::string>{R"({"error":{"code":-32602,"message":"Invalid params: params must be an object"},"id":30,"jsonrpc":"2.0"})"});
  // The id is null even when the broken line shows one, as with 31.
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  // These 256 nested arrays are balanced and would be valid JSON. Inside the three objects around
  // them they go past the depth the parser accepts, so the line is refused like a malformed one.
  const std::string deep = std::string(256, '[') + std::string(256, ']');
  for (const std::string& line :
       {std::string(R"({"jsonrpc":"2.0","id":31,"method":"tools/call","params":{"name":"echo"}} x)"),
        std::string(R"({"jsonrpc":"2.0","id":32,"method":"tools/call","params":{"name":"echo","arguments":{"text":"\x"}}})"),
        R"({"jsonrpc":"2.0","id":33,"method":"tools/call","params":{"name":"echo","arguments":{"text":)" + deep + "}}}"}) {
    EXPECT_EQ(ServeLines(*server, line), std::vector<std::string>{parse_error}) << line;
  }
  // A call without an id is a notification, which nobody answers.
  EXPECT_EQ(ServeLines(*server, R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})" "\n"
                                R"({"jsonrpc":"2.0","id":40,"method":"ping"})"),
            std::vector<std::string>{R"({"id":40,"jsonrpc":"2.0","result":{}})"});
}

// A client may write its requests and close its output: a call still
// running then goes on telling of its progress, and is answered.
TEST(McpTest, ACallTellsOfItsProgressAfterTheClientClosedItsOutput) {
  Server server(ServerInfo{"test-server", "1.0.0"});
  // ServeLines closes the input before the server starts, so the end of input follows right behind
  // the request. The pause gives the server time to read it before the handler reports progress.
  server.AddTool(Tool{"late", "Reports once the input has ended", Json{{"type", "object"}}},
                 [](const Json&, ToolCall& call) -> Result<CallToolResult> {
                   std::this_thread::sleep_for(100ms);  // the end of input is read meanwhile
                   // An empty message is left out of the notification, so the expected line has no
                   // message member.
                   TRY(call.progress(1, ""));
                   return CallToolResult{{Content{.type = "text", .text = "done"}}, false};
                 });
  // The same call in two forms. The second orders its members differently and adds one the
  // protocol does not know, and it must behave like the first.
  for (const char* line :
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"late","_meta":{"progressToken":5}}})",
        R"({"method":"tools/call","params":{"name":"late","_meta":{"progressToken":5}},"jsonrpc":"2.0","id":1,"x":[]})"}) {
    EXPECT_EQ(ServeLines(server, line),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1.0,"progressToken":5}})",
                  R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"done","type":"text"}]}})"}))
        << line;
  }
}

// A client that repeats an id while the first request is still under way
// cancels both with one notification; neither is answered.
TEST(McpTest, ACancellationReachesEveryRequestUnderItsId) {
  Server server(ServerInfo{"test-server", "1.0.0"});
  // The two handlers run at the same time on different threads, hence the atomic.
  std::atomic<int> cancelled{0};
  server.AddTool(Tool{"wait", "Waits until cancelled", Json{{"type", "object"}}},
                 [&](const Json&, ToolCall& call) -> Result<CallToolResult> {
                   // WaitFor gives true when the context ended within the 4 seconds. A
                   // cancellation that reaches just one of the calls leaves the count at 1 instead
                   // of blocking the test.
                   if (call.ctx.WaitFor(4s)) cancelled++;
                   // The handler returns a normal result even when cancelled. The empty output
                   // therefore shows that the connection drops the answer, not that the tool gave
                   // none.
                   return CallToolResult{{Content{.type = "text", .text = "not cancelled"}}, false};
                 });
  std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait"}})";
  std::vector<std::string> lines =
      ServeLines(server, call + "\n" + call + "\n" +
                             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  // Both handlers must have finished by now, so ServeStdio may not return while calls are still
  // running.
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(lines, std::vector<std::string>());
}

// The calling thread's scheduler slice.
int64_t ThreadSlice() { return testing::SchedulerSlice("/proc/thread-self/sched"); }

// The stdio server reads and answers in short scheduler slices, so that on a
// loaded machine an answer does not wait out a CPU-bound task's slice; what
// its tools start (a thread, a process) runs in the usual ones.
TEST(McpTest, TheStdioServerRunsInShortSlicesAndWhatItStartsInUsualOnes) {
  int64_t usual = ThreadSlice(), asked = 0;
  // AskForShortSlices acts on the thread that calls it. A thread made for the purpose shows what
  // it achieves and leaves the test's own thread with the usual slice.
  std::thread([&] {
    AskForShortSlices();
    asked = ThreadSlice();
  }).join();
  // If asking changes nothing, the comparisons at the end could not tell a short slice from a
  // usual one.
  if (usual == 0 || asked == usual) GTEST_SKIP() << "the kernel keeps one slice for every thread";
  Server server(ServerInfo{"test-server", "1.0.0"});
  server.AddTool(Tool{"slices", "Tells the slices", Json{{"type", "object"}}},
                 [](const Json&, ToolCall& call) -> Result<CallToolResult> {
                   // This is read on the thread that runs the handler, which is one of the
                   // server's own. The next line reads it again from a thread started by the
                   // handler.
                   int64_t thread = ThreadSlice(), started_thread = 0;
                   std::thread([&] { started_thread = ThreadSlice(); }).join();
                   // The child waits until its slice has been read.
                   SpawnOptions spawn{.argv = {"sleep", "5"}};
                   Child child = TRY(Child::Spawn(spawn));
                   int64_t child_slice = testing::SchedulerSlice("/proc/" + std::to_string(child.pid()) + "/sched");
                   return CallToolResult{
                       {Content{.type = "text", .text = fmt::format("{} {} {}", thread, started_thread, child_slice)}},
                       false};
                 });
  std::vector<std::string> lines =
      ServeLines(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slices"}})");
  ASSERT_EQ(lines.size(), 1u);
  Result<Json> answer = ParseJson(lines[0]);
  ASSERT_TRUE(answer.ok());
  std::vector<std::string> slices = Split((*answer)["result"]["content"][0]["text"].get<std::string>(), " ");
  ASSERT_EQ(slices.size(), 3u) << lines[0];
  // The handler's thread must have the short slice, while the thread and the process it started
  // must have the usual one.
  EXPECT_EQ(std::stoll(slices[0]), asked);
  EXPECT_EQ(std::stoll(slices[1]), usual);
  EXPECT_EQ(std::stoll(slices[2]), usual);
}

// Answers every request at once with a scripted response of the peer's making.
class ScriptedTransport : public Transport {
 public:
  explicit ScriptedTransport(std::function<Json(const Json& id)> answer) : answer_(std::move(answer)) {}
  // The message handler is stored here, so Start must come before Send or Deliver. The close
  // handler is ignored, as this transport never closes by itself.
  Status Start(MessageHandler on_message, CloseHandler) override {
    on_message_ = std::move(on_message);
    return Ok();
  }
  Status Send(const Context&, const Json& message) override {
    // Only requests have both an id and a method; notifications and answers are just recorded. The
    // scripted answer is delivered before Send returns and before the lock is taken. A peer that
    // sent something from its message handler would otherwise lock the mutex a second time on the
    // same thread.
    if (message.contains("id") && message.contains("method")) on_message_(answer_(message["id"]));
    std::lock_guard lock(mu_);
    sent_.push_back(message);
    cv_.notify_all();
    return Ok();
  }
  void Close() override {}

  // Delivers a message from the peer.
  void Deliver(Json message) { on_message_(std::move(message)); }
  // The n-th message sent, once it has been.
  std::optional<Json> Sent(size_t n) {
    // Counting starts at zero. After 5 seconds without that message the result is empty, which
    // compares unequal to any expected document, so the test fails instead of hanging.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return sent_.size() > n; })) return std::nullopt;
    return sent_[n];
  }

 private:
  std::function<Json(const Json&)> answer_;
  MessageHandler on_message_;
  // Guards sent_ only; the two handlers are called without it.
  std::mutex mu_;
  std::condition_variable cv_;
  // Messages are added at the end and never removed, so a position keeps its meaning.
  std::vector<Json> sent_;
};

// A transport that carries documents gets answers, which the connection
// writes as text, decoded back to the same document.
TEST(McpTest, AnswersReachADocumentTransportWhole) {
  // The script is not consulted in this test: the peer only sends answers, and those have no
  // method.
  auto transport = std::make_unique<ScriptedTransport>([](const Json&) { return Json(); });
  // The peer takes ownership of the transport, so this pointer is good only while the peer lives.
  ScriptedTransport* wire = transport.get();
  auto peer = std::make_shared<Peer>(std::move(transport));
  // An empty Reply must reach the other side as an empty result object.
  peer->OnRequest("ping", [](const Json&, RequestContext&) -> Result<Reply> { return Reply(); });
  peer->OnRequest("echo", [](const Json& params, RequestContext&) -> Result<Reply> {
    return Reply::Encoded(EncodeJson(Json{{"said", StringField(params, "text")}}));
  });
  ASSERT_TRUE(peer->Start().ok());
  wire->Deliver({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "ping"}});
  EXPECT_EQ(wire->Sent(0), (Json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", Json::object()}}));
  wire->Deliver({{"jsonrpc", "2.0"}, {"id", "e"}, {"method", "echo"}, {"params", {{"text", "a\"b"}}}});
  // This is the second message sent, hence position 1. The quote in the text is escaped by the
  // handler's encoding and must be back to a plain quote once decoded.
  EXPECT_EQ(wire->Sent(1), (Json{{"jsonrpc", "2.0"}, {"id", "e"}, {"result", {{"said", "a\"b"}}}}));
  peer->Close();
}

// Answers of a server that does not follow the protocol are errors or are
// read leniently; none throws.
TEST(McpTest, OddAnswersFromAServerAreDecodedTotally) {
  struct Case {
    Json answer;  // without jsonrpc and id
    std::string want;  // the result's text, or the error's text
  } cases[] = {
      {{{"error", "boom"}}, "MCP error -32603: boom"},
      {{{"error", {{"code", "x"}, {"message", 5}}}}, "MCP error -32603: unknown error"},
      {{{"error", {{"code", -32602}, {"message", "bad"}}}}, "MCP error -32602: bad"},
      {{{"result", "text"}}, "invalid response: result is not an object"},
      {{{"result", {{"content", {{{"type", "text"}, {"text", nullptr}}, {{"type", 5}}, "x"}}}}}, "text:"},
      {{{"result", {{"content", {{{"type", "text"}, {"text", "ok"}}}}, {"isError", "yes"}}}}, "text:ok"},
      {{{"result", {{"content", "none"}}}}, "text:"},
  };
  // A wrongly typed code falls back to -32603 and a wrongly typed message to "unknown error".
  // Content items without a string text add nothing to the result.
  for (const Case& c : cases) {
    auto peer = std::make_shared<Peer>(std::make_unique<ScriptedTransport>([&](const Json& id) {
      Json m = c.answer;
      // The version and the call's own id are filled in so that the answer is matched to its
      // request. Without them the peer could not connect the two, and the odd part would not be
      // examined.
      m["jsonrpc"] = "2.0";
      m["id"] = id;
      return m;
    }));
    ASSERT_TRUE(peer->Start().ok());
    Result<Json> r = peer->Call(Context::Background(), "tools/call", Json{{"name", "x"}});
    std::string got;
    if (!r.ok()) {
      got = r.error().ToString();
    } else {
      Result<CallToolResult> tool = CallToolResultFromJson(*r);
      ASSERT_TRUE(tool.ok());
      // The prefix tells a decoded result with empty text apart from an error.
      got = "text:";
      for (const Content& item : tool->content) got += item.text;
      // An isError of "yes" is not a boolean and must not count as true.
      EXPECT_FALSE(tool->is_error);
    }
    EXPECT_EQ(got, c.want) << c.answer.dump();
    peer->Close();
  }
}

}  // namespace
}  // namespace tarnwick::mcp
