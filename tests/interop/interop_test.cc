// Interoperation with real peers: the official MCP TypeScript SDK and the
// reference server-everything, against our client and our three server modes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <thread>

#include "base/file.h"
#include "base/line_reader.h"
#include "base/strings.h"
#include "base/version.h"
#include "support/binary.h"
#include "toolkit/toolkit_set.h"
#include "toolkits/builtin.h"
#include "tools/listen.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Must stay above the two paths built from it, because globals in one file are initialized in the
// order they are defined. The directory is a macro that has to be defined when this file is
// compiled.
const std::string kTests = TARNWICK_TESTS_DIR;
const std::string kEverything = kTests + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kPeer = kTests + "/peers/test_server.mjs";

// Port 0 asks the kernel to pick an unused port. The listener is a temporary of this statement, so
// only the number is handed on, for a child process to bind.
int FreePort() { return tools::ListenOnPort("127.0.0.1", 0)->port; }

// Tries to connect up to 300 times with 50 ms between tries, so a peer gets about 15 seconds to
// start listening before this gives up with false. Success shows only that something accepts
// connections on the port; the probe is closed at once and sends nothing.
bool WaitForPort(int port) {
  for (int i = 0; i < 300; ++i) {
    // Each try takes a new socket, since the state of a socket after a failed connect is not
    // portable to rely on.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A peer server process listening on a port of its own.
struct PeerProcess {
  // Optional because the child can only be spawned in the constructor body, once the port,
  // environment and arguments are complete.
  std::optional<Child> child;
  int port = FreePort();
  // The port reaches the peer in two ways, as the PORT variable and in place of an argument
  // "$PORT", so a script may read either. With port 40123, {"node", kPeer, "http", "$PORT"}
  // becomes {"node", kPeer, "http", "40123"}.
  PeerProcess(std::vector<std::string> argv, bool loopback_preload) {
    SpawnOptions o{.argv = std::move(argv), .dir = kTests, .out = Stdio::kNull, .err = Stdio::kNull};
    std::vector<std::pair<std::string, std::string>> env = {{"PORT", std::to_string(port)}};
    // NODE_OPTIONS makes node import this module before the script named on the command line, so
    // the peer's own code needs no change.
    if (loopback_preload) env.emplace_back("NODE_OPTIONS", "--import=" + kTests + "/peers/loopback.mjs");
    o.env = EnvironWith(env);
    for (std::string& a : o.argv) {
      // Only an argument that is exactly "$PORT" is replaced; the text inside a longer argument
      // stays as it is.
      if (a == "$PORT") a = std::to_string(port);
    }
    child.emplace(std::move(Child::Spawn(o).value()));
    // An EXPECT, since a constructor cannot use ASSERT, which returns from the function. When the
    // wait fails, the test therefore goes on and its later calls fail too.
    EXPECT_TRUE(WaitForPort(port));
  }
};

// The form of the endpoint chooses the transport: a command line runs a child over stdio, a bare
// URL uses streamable HTTP, and "sse " before a URL uses the older event stream. The name "peer"
// given here is what the event test expects back as the source of an event.
std::unique_ptr<toolkit::ToolkitSet> Connect(const std::string& endpoint, config::StringMap headers = {}) {
  config::MCPServerInfo s;
  s.name = "peer";
  s.endpoint = endpoint;
  s.http_headers = std::move(headers);
  return toolkit::NewToolkitSet({s}, toolkits::BuiltinFactory());
}

// Folds the outcome into one string that a test can compare: "ERROR " and the reason when the call
// fails, an empty string when the result has no content, otherwise the text of the first item.
// Further items are dropped.
std::string CallText(toolkit::Toolkit& c, const std::string& tool, Json args = Json::object()) {
  Result<mcp::CallToolResult> r = c.CallTool(Context::Background(), tool, args);
  if (!r.ok()) return "ERROR " + r.error().ToString();
  return r->content.empty() ? "" : r->content[0].text;
}

TEST(InteropClient, EverythingOverStdioHttpAndSse) {
  auto stdio = Connect("node " + kEverything + " stdio");
  // A lower bound, so the count need not follow the package's exact tool list. It is an ASSERT
  // because the echo call below makes no sense without the tools.
  ASSERT_GT(stdio->tool_count(), 5u);
  EXPECT_EQ(CallText(*stdio, "echo", {{"message", "over stdio"}}), "Echo: over stdio");
  stdio->Close();

  PeerProcess http({"node", kEverything, "streamableHttp"}, true);
  // The scheme is in capitals on purpose: this passes only when the client recognizes it whatever
  // its case.
  auto streamable = Connect("HTTP://127.0.0.1:" + std::to_string(http.port) + "/mcp");
  ASSERT_GT(streamable->tool_count(), 5u);
  EXPECT_EQ(CallText(*streamable, "echo", {{"message", "streamed"}}), "Echo: streamed");
  streamable->Close();

  PeerProcess sse({"node", kEverything, "sse"}, true);
  auto legacy = Connect("sse http://127.0.0.1:" + std::to_string(sse.port) + "/sse");
  ASSERT_GT(legacy->tool_count(), 5u);
  EXPECT_EQ(CallText(*legacy, "echo", {{"message", "legacy"}}), "Echo: legacy");
  legacy->Close();
}

TEST(InteropClient, AgentEventsRestartAndHeaders) {
  auto client = Connect("node " + kPeer + " stdio");
  // The handler may run on another thread than the test, so events is read and written only with
  // this lock held.
  std::mutex mu;
  std::vector<event::AgentEvent> events;
  client->SetAgentEventHandler([&](const event::AgentEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  EXPECT_EQ(CallText(*client, "emit_agent_event", {{"content", "x"}}), "sent");
  // The tool's answer "sent" may come before the event does, so this polls for up to 2 seconds,
  // 100 times 20 ms. The lock is let go before each sleep, or the handler could not add the event.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 1u);  // the "other" logger is not an agent event
    // The source is the name the client was configured with, not something passed to the tool.
    EXPECT_EQ(events[0].source, "peer");
    EXPECT_EQ(events[0].content, "x");
    EXPECT_EQ(events[0].reply_hint, "reply");
  }
  std::string first_pid = CallText(*client, "pid");
  EXPECT_EQ(CallText(*client, "exit_soon"), "bye");
  // The peer answers "bye" before it exits. Without this pause the next call could still reach the
  // old process and get the old pid.
  std::this_thread::sleep_for(300ms);
  std::string second_pid = CallText(*client, "pid");  // the ping fails, the server is started again
  EXPECT_NE(second_pid, first_pid);
  // An "ERROR ..." string would also differ from the first pid, so the check above proves a
  // restart only together with this one.
  EXPECT_EQ(second_pid.find("ERROR"), std::string::npos) << second_pid;
  client->Close();

  PeerProcess http({"node", kPeer, "http", "$PORT"}, false);
  auto with_headers = Connect("http://127.0.0.1:" + std::to_string(http.port) + "/mcp", {{"x-api-key", "secret-1"}});
  // The tool returns the request headers it saw as JSON text, which shows what really went over
  // the wire.
  Json headers = Json::parse(CallText(*with_headers, "headers"));
  EXPECT_EQ(headers["x-api-key"], "secret-1");
  // Our client introduces itself with the one version of the program.
  EXPECT_EQ(Json::parse(CallText(*with_headers, "client"))["version"], kVersion);
}

// The SDK client against one of our server modes; returns its report.
class InteropServer : public testing::BinaryTest {
 protected:
  // The target goes on the command line, as {"http", url} or {"stdio", binary, flags}, and the
  // actions go in as JSON in the environment. The script's standard output must be the report and
  // nothing else, since it is parsed whole; on a parse failure the test is marked failed and a
  // null value comes back.
  Json SdkClient(std::vector<std::string> target, const Json& actions) {
    SpawnOptions o{.argv = {"node", kTests + "/peers/sdk_client.mjs"}, .dir = dir.path()};
    o.argv.insert(o.argv.end(), target.begin(), target.end());
    std::vector<std::string> env = Env();
    env.push_back("ACTIONS=" + actions.dump());
    // The servers' access token, kept in the data directory of the agent's home.
    env.push_back("MCP_TOKEN=" + std::string(TrimSpace(ReadFile(home.Path(".tarnwick/access-token")).value_or(""))));
    o.env = env;
    RunOptions run;
    // Bounds a peer that hangs, so that it fails this test instead of stalling the run.
    run.timeout = 60s;
    Result<RunResult> r = RunProcess(Context::Background(), o, run);
    EXPECT_TRUE(r.ok());
    Result<Json> report = ParseJson(r->out);
    EXPECT_TRUE(report.ok()) << r->out << r->err;
    return report.ok() ? *report : Json();
  }

  // Starts tarnwick serving HTTP on a free port; the caller stops it.
  std::pair<Child, std::string> ServeHttp(std::vector<std::string> args) {
    // The port is chosen here because the child's output is discarded, so a port it picked itself
    // could not be learned. The child is still running on return; callers send SIGTERM and expect
    // exit code 0, which tests the shutdown as well.
    int port = FreePort();
    args.insert(args.end(), {"--mcp-transport", "http", "--mcp-address", "127.0.0.1:" + std::to_string(port)});
    SpawnOptions o = Spawn(args);
    o.out = Stdio::kNull;
    Child child = std::move(Child::Spawn(o).value());
    EXPECT_TRUE(WaitForPort(port));
    return {std::move(child), "http://127.0.0.1:" + std::to_string(port) + "/mcp"};
  }

  void SetUp() override {
    // Other checks depend on these exact bytes: "hello" and a newline make the size of 6 and the
    // single line that the tests expect.
    dir.Write("files/note.txt", "hello\n");
    dir.Write("PROMPT.md", "You are the interop agent.");
    dir.Write("tarnwick.toml", "[[mcp.servers]]\nname = \"files\"\ndescription = \"File access\"\nendpoint = \"filesystem " +
                                   dir.Path("files") + "\"\n");
  }
};

TEST_F(InteropServer, ToolsModeOverStdioAndHttp) {
  // The report files results by kind: the list under "tools", the prompt under "prompt", and only
  // calls under "calls". So read_file is calls[0] although it is the second action.
  Json actions = Json::array({{{"do", "list"}},
                              {{"do", "call"}, {"name", "read_file"}, {"arguments", {{"path", dir.Path("files/note.txt")}}}},
                              {{"do", "prompt"}, {"name", "system"}}});
  // In round 0 the SDK client starts the binary itself over stdio; in round 1 the test starts it
  // and passes a URL. The same checks then hold for both.
  for (int http = 0; http < 2; ++http) {
    Json report;
    if (http) {
      auto [child, url] = ServeHttp({"--mcp", "tools"});
      report = SdkClient({"http", url}, actions);
      ::kill(child.pid(), SIGTERM);
      EXPECT_EQ(child.Wait()->code, 0);
    } else {
      report = SdkClient({"stdio", TARNWICK_BINARY, "--mcp", "tools"}, actions);
    }
    // Adds the whole report to any failure below, as the checks alone do not say which transport
    // was in use.
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(report["server"]["name"], "mcp-tools");
    EXPECT_EQ(report["server"]["version"], kVersion);  // one version everywhere
    EXPECT_EQ(report["tools"].size(), 11u);
    EXPECT_EQ(report["calls"][0]["result"]["content"][0]["text"], "[total_lines: 1 | showing: 1-1]\nhello");
    EXPECT_EQ(report["prompt"]["messages"][0]["content"]["text"], "You are the interop agent.");
    EXPECT_FALSE(report.contains("errors"));
  }
}

TEST_F(InteropServer, HubModeOverStdioAndHttp) {
  // An empty list of names asks for every toolkit. The calls land in the report as 0 for the
  // listing, 1 for the file's info and 2 for the unknown toolkit.
  Json actions = Json::array({{{"do", "list"}},
                              {{"do", "call"}, {"name", "get_toolkit_tools"}, {"arguments", {{"names", Json::array()}}}},
                              {{"do", "call"},
                               {"name", "call_tool"},
                               {"arguments", {{"toolkit", "files"}, {"tool", "get_file_info"}, {"params", {{"path", dir.Path("files/note.txt")}}}}}},
                              {{"do", "call"}, {"name", "call_tool"}, {"arguments", {{"toolkit", "nope"}, {"tool", "x"}}}}});
  for (int http = 0; http < 2; ++http) {
    Json report;
    if (http) {
      auto [child, url] = ServeHttp({"--mcp", "toolkits"});
      report = SdkClient({"http", url}, actions);
      ::kill(child.pid(), SIGTERM);
      EXPECT_EQ(child.Wait()->code, 0);
    } else {
      report = SdkClient({"stdio", TARNWICK_BINARY, "--mcp", "toolkits"}, actions);
    }
    SCOPED_TRACE(report.dump());
    // The hub shows two tools of its own in place of the toolkit's eleven, which are reached
    // through call_tool.
    ASSERT_EQ(report["tools"].size(), 2u);
    EXPECT_EQ(report["tools"][0]["name"], "get_toolkit_tools");
    // The text of the result is itself JSON, so it needs a second parse.
    Json listed = Json::parse(report["calls"][0]["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(listed["files"]["tools"].size(), 11u);
    Json info = Json::parse(report["calls"][1]["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(info["size"], 6);
    // An unknown toolkit is refused by the schema's enum before the handler runs.
    bool refused = report.contains("errors") || report["calls"][2]["result"].value("isError", false);
    // A refusal may come back as a protocol error or as a result marked isError; either one
    // counts.
    EXPECT_TRUE(refused);
  }
}

TEST_F(InteropServer, AgentModeChatWithProgress) {
  fake.Enqueue({.text = "Hello from the agent."});
  Json actions = Json::array({{{"do", "call"}, {"name", "chat"}, {"arguments", {{"message", "hi"}}}, {"progress", true}},
                              {{"do", "call"}, {"name", "chat"}, {"arguments", {{"message", "/newchat"}}}}});
  for (int http = 0; http < 2; ++http) {
    Json report;
    if (http) {
      auto [child, url] = ServeHttp({"--mcp", "agent"});
      report = SdkClient({"http", url}, actions);
      ::kill(child.pid(), SIGTERM);
      EXPECT_EQ(child.Wait()->code, 0);
    } else {
      report = SdkClient({"stdio", TARNWICK_BINARY, "--mcp", "agent"}, actions);
    }
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(report["server"]["name"], "tarnwick");
    EXPECT_EQ(report["server"]["version"], kVersion);
    EXPECT_EQ(report["calls"][0]["result"]["content"][0]["text"], "Hello from the agent.");
    // Every step of the turn is sent as progress under the call's token, in
    // order, before the answer. They are read off the client's transport: the
    // SDK drops progress it reads in one chunk with the answer.
    const Json& call = report["calls"][0];
    const Json& sent = call["wire_progress"];
    std::vector<std::string> types;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["progressToken"], call["progress_token"]);
      // Progress counts from 1 without gaps, so the four steps below carry 1, 2, 3 and 4.
      EXPECT_EQ(sent[i]["progress"], i + 1);
      types.push_back(Json::parse(sent[i]["message"].get<std::string>())["type"]);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"user_message", "llm_start", "llm_response", "done"}));
    // What the SDK handed its onprogress is the same steps, or the first of them.
    const Json& handed = call["progress"];
    // Asserted first because the loop below indexes sent by handed's length.
    ASSERT_LE(handed.size(), sent.size());
    for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i]["message"], sent[i]["message"]);
    // A search from position 0 backwards can match only at the start, so this is a prefix test and
    // the rest of the reply is free to change.
    EXPECT_EQ(report["calls"][1]["result"]["content"][0]["text"].get<std::string>().rfind(" New chat started", 0), 0u);
  }
}

}  // namespace
}  // namespace tarnwick
