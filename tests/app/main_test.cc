// The tarnwick binary end to end: dispatch order, exit statuses, silent mode
// and the console output seen through a pipe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/sandbox.h"
#include "base/scheduling.h"
#include "http/client.h"
#include "support/binary.h"
#include "support/fake_feishu.h"
#include "support/threads.h"
#include "tools/listen.h"

namespace tarnwick {
namespace {

using Binary = testing::BinaryTest;

// The JSON messages of a server's output, one a line; a line that is not
// JSON fails the test.
std::vector<Json> JsonLines(const std::string& out) {
  std::vector<Json> messages;
  for (const std::string& line : Split(out, "\n")) {
    if (line.empty()) continue;
    Result<Json> m = ParseJson(line);
    EXPECT_TRUE(m.ok()) << line;
    if (m.ok()) messages.push_back(*m);
  }
  return messages;
}

// The child's output up to the first line that holds the text (or 10 s).
std::string OutputUntil(Child& child, std::string_view text) {
  LineReader out(child.stdout_fd().get());
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  std::string seen;
  for (;;) {
    Result<std::optional<std::string>> line = out.ReadLine(ctx);
    if (!line.ok() || !line->has_value()) return seen;
    seen += **line + "\n";
    if ((*line)->find(text) != std::string::npos) return seen;
  }
}

TEST_F(Binary, VersionWinsOverHelpAndHelpOverConfigUi) {
  RunResult v = Run({"--help", "--version"});
  EXPECT_EQ(v.out, "Quenlo MCP Agent v1.0.6\n");
  EXPECT_EQ(v.status.code, 0);
  RunResult h = Run({"--config-ui", "-help"});
  EXPECT_EQ(h.out.rfind("Quenlo MCP Agent v1.0.6 - Command Line Options:\n\n  -api-key string\n", 0), 0u);
  EXPECT_NE(h.out.find("Config Management:\n  --config-ui  Start the web-based config management interface\n"),
            std::string::npos);
  EXPECT_EQ(h.status.code, 0);
}

TEST_F(Binary, UndefinedOptionListsOptionsAndExitsTwo) {
  RunResult r = Run({"--nope"});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -nope\n", 0), 0u);
  EXPECT_NE(r.err.find("-task-report-file string"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST_F(Binary, PipedOutputHasNoEmojiAndCreatesTheDefaultConfig) {
  RunResult r = Run({"say", "hello"});
  EXPECT_NE(r.out.find(" Loaded config from: " + dir.Path("tarnwick.toml") + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\u2139"), std::string::npos);
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);  // no colour on a pipe
  EXPECT_TRUE(FileExists(dir.Path("tarnwick.toml")));
}

TEST_F(Binary, StdioServerModesAreSilent) {
  dir.Write("tarnwick.toml", "");
  RunResult silent = Run({"--mcp", "agent"});  // standard input ends at once
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.status.code, 0);
  // Over HTTP the console lines stay.
  Result<Child> http = Child::Spawn(Spawn({"--mcp", "agent", "--mcp-transport", "http", "--mcp-address", "127.0.0.1:0"}));
  ASSERT_TRUE(http.ok());
  std::string seen = OutputUntil(*http, "MCP server listen on");
  EXPECT_NE(seen.find("Loaded config from:"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Starting MCP Agent server (HTTP mode)"), std::string::npos) << seen;
  // The port taken is told, not the one asked for.
  size_t listen = seen.find("MCP server listen on");
  ASSERT_NE(listen, std::string::npos) << seen;
  std::string line = seen.substr(listen, seen.find('\n', listen) - listen);
  size_t port_at = line.find("http://127.0.0.1:");
  ASSERT_NE(port_at, std::string::npos) << line;
  EXPECT_GT(std::atoi(line.c_str() + port_at + 17), 0) << line;
  EXPECT_TRUE(line.ends_with("/mcp")) << line;
  ::kill(http->pid(), SIGTERM);
  EXPECT_EQ(http->Wait()->code, 0);
}

TEST_F(Binary, MissingExplicitConfigAsksTheQuestion) {
  fake.Enqueue({.status = 401, .error = "no"});
  RunResult no = Run({"--config-file", "missing.toml", "--mcp", "foo", "do", "it"}, "nope\n");
  EXPECT_NE(no.out.find("\nNo config file found. Would you like to configure online via the web interface?\n"
                        "Configure online now? [y/N]: "),
            std::string::npos);
  EXPECT_EQ(no.out.find("Loaded config from"), std::string::npos);
  EXPECT_NE(no.out.find("OpenAI API error: HTTP 401: no"), std::string::npos);  // went on with an empty configuration

  // Yes opens the editor on that file, which serves until the signal. The
  // browser is opened on a private page that redirects to the address: the
  // token never shows on a command line.
  dir.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir.Path("opened.tmp") + "\"\nmv \"" +
                                dir.Path("opened.tmp") + "\" \"" + dir.Path("opened") + "\"\n");
  ::chmod(dir.Path("bin/xdg-open").c_str(), 0755);
  SpawnOptions spawn = Spawn({"--config-file", "missing.toml"});
  for (std::string& e : *spawn.env) {
    if (e.starts_with("PATH=")) e = "PATH=" + dir.Path("bin") + ":" + e.substr(5);
  }
  spawn.in = Stdio::kPipe;
  Result<Child> yes = Child::Spawn(spawn);
  ASSERT_TRUE(yes.ok());
  ASSERT_EQ(::write(yes->stdin_fd().get(), "  YeS \n", 7), 7);
  std::string seen = OutputUntil(*yes, "Config web listen on");
  EXPECT_NE(seen.find("Config file: " + dir.Path("missing.toml")), std::string::npos) << seen;
  size_t at = seen.find("/#token=");
  ASSERT_NE(at, std::string::npos) << seen;
  std::string token = seen.substr(at + 8, seen.find('\n', at) - at - 8);
  for (int i = 0; i < 500 && !FileExists(dir.Path("opened")); ++i) usleep(10000);
  std::string opened = ReadFile(dir.Path("opened")).value_or("");
  EXPECT_TRUE(opened.starts_with("file:///")) << opened;
  EXPECT_EQ(opened.find(token), std::string::npos) << opened;
  std::string page_path = std::string(TrimSpace(opened)).substr(7);
  struct stat st;
  ASSERT_EQ(::stat(page_path.c_str(), &st), 0) << page_path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(page_path).value_or("").find("/#token=" + token), std::string::npos);
  ::kill(yes->pid(), SIGTERM);
  EXPECT_EQ(yes->Wait()->code, 0);

  RunResult stdio = Run({"--config-file", "missing.toml", "--mcp", "tools"}, "yes\n");
  // Never asked over a protocol stream: the typed line is only a message that is not JSON.
  EXPECT_EQ(stdio.out, "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
  EXPECT_FALSE(FileExists(dir.Path("missing.toml")));
}

TEST_F(Binary, ConfigErrorsAreOneLineAndStatusOne) {
  dir.Write("tarnwick.toml", "[llm]\nstream = 1\n");
  RunResult r = Run({});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, " Failed to load config file: failed to parse config file " + dir.Path("tarnwick.toml") +
                       ": line 2: key llm.stream: expected a boolean, found an integer\n");
}

TEST_F(Binary, ReadOnlyWorkingDirectoryRunsWithEmptyConfig) {
  // /proc refuses new files even to root.
  fake.Enqueue({.text = "fine"});
  RunResult r = Run({"--task", "hi"}, "", "/proc");
  EXPECT_NE(r.out.find("continuing with an empty configuration"), std::string::npos) << r.out;
  EXPECT_EQ(r.status.code, 0) << r.out;
}

TEST_F(Binary, UnknownTransportAndEmptyHub) {
  dir.Write("tarnwick.toml", "");
  RunResult tcp = Run({"--mcp", "tools", "--mcp-transport", "tcp"});
  EXPECT_EQ(tcp.status.code, 1);
  EXPECT_NE(tcp.out.find(" Unknown mcp-transport: tcp\n"), std::string::npos) << tcp.out;
  RunResult hub = Run({"--mcp", "toolkits", "--mcp-transport", "http"});
  EXPECT_EQ(hub.status.code, 1);
  EXPECT_NE(hub.out.find("Failed to initialize toolkits: no MCP servers configured"), std::string::npos) << hub.out;
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Messages of the wrong shape get JSON-RPC errors; none of them ends the server.
TEST_F(Binary, MalformedProtocolMessagesGetErrorsNotACrash) {
  dir.Write("tarnwick.toml", "[[mcp.servers]]\nname = \"fs\"\nendpoint = \"filesystem\"\nargs = [\".\"]\n");
  std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  struct Case {
    std::string line;
    Json id;
    int code;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})", 1, -32602},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":[1,2]})", 2, -32602},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read_file","arguments":"x"}})", 3, -32602},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"read_file","arguments":{"path":7}}})", 4, -32602},
      {R"({"jsonrpc":"2.0","id":5,"method":5})", 5, -32600},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":7}})", 6, 0},
      {R"(not json at all)", nullptr, -32700},
      {R"(42)", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})", 8, 0},  // still serving
  };
  std::string input = init + "\n";
  for (const Case& c : cases) input += c.line + "\n";
  RunResult r = Run({"--mcp", "tools"}, input);
  EXPECT_EQ(r.status.code, 0) << r.err;
  std::vector<Json> answers = JsonLines(r.out);
  for (const Case& c : cases) {
    bool found = std::any_of(answers.begin(), answers.end(), [&](const Json& a) {
      if (a["id"] != c.id) return false;
      return c.code == 0 ? a.contains("result") : a.contains("error") && a["error"]["code"] == c.code;
    });
    EXPECT_TRUE(found) << c.line << "\n" << r.out;
  }
}

// The tools server over HTTP runs tools only for a client with the access
// token of the data directory (kept rw-------); one that turns the token off
// is warned about.
TEST_F(Binary, HttpToolsServerAsksForTheAccessToken) {
  dir.Write("tarnwick.toml", "[[mcp.servers]]\nname = \"fs\"\nendpoint = \"filesystem\"\nargs = [\".\"]\n");
  int port = tools::ListenOnPort("127.0.0.1", 0)->port;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  Result<Child> server = Child::Spawn(
      Spawn({"--mcp", "tools", "--mcp-transport", "http", "--mcp-address", "127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(server.ok());
  // The hint comes before the server takes its port, which it says next.
  std::string seen = OutputUntil(*server, "MCP server listen on");
  ASSERT_NE(seen.find(url), std::string::npos) << "where it listens is told\n" << seen;
  EXPECT_NE(seen.find("Authorization: Bearer"), std::string::npos) << seen;
  EXPECT_NE(seen.find(home.Path(".tarnwick/access-token")), std::string::npos) << seen;
  std::string token(TrimSpace(ReadFile(home.Path(".tarnwick/access-token")).value_or("")));
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(seen.find(token), std::string::npos) << "the token is never printed";
  struct stat st;
  ASSERT_EQ(::stat(home.Path(".tarnwick/access-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  std::string deep = R"({"jsonrpc":"2.0","id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"method":"initialize"})";
  http::Client client;
  auto post = [&](const std::string& body, http::Headers headers) {
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Accept", "application/json, text/event-stream");
    Result<http::Response> r = client.Do(Context::Background(), {.method = "POST", .url = url, .headers = headers, .body = body});
    return r.ok() ? r->status : -1;
  };
  struct Case {
    http::Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {{}, call, 401},
      {{{"Authorization", "Bearer " + std::string(32, '0')}}, call, 401},
      {{{"Authorization", "Bearer " + token}, {"Origin", "null"}}, call, 403},
      {{{"Authorization", "Bearer " + token}}, deep, 400},  // refused, and the server goes on
      {{{"Authorization", "bearer " + token}}, call, 200},
  };
  for (const Case& c : cases) EXPECT_EQ(post(c.body, c.headers), c.status) << c.body.substr(0, 40);
  ::kill(server->pid(), SIGTERM);
  EXPECT_EQ(server->Wait()->code, 0);

  // A port that is taken: the warning comes before the listening fails.
  Result<tools::Listener> taken = tools::ListenOnPort("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  RunResult open = Run({"--mcp", "tools", "--mcp-transport", "http", "--mcp-address",
                        "127.0.0.1:" + std::to_string(taken->port), "--mcp-require-token=false"});
  EXPECT_NE(open.out.find("--mcp-require-token=false: any process on this machine can call its tools"),
            std::string::npos) << open.out;
}

// The configuration and the .env file the agent read lie in the working
// directory that both toolkits are given: neither lets the model read or
// change them.
TEST_F(Binary, TheAgentsOwnFilesAreOutOfTheToolkitsReach) {
  dir.Write("tarnwick.toml",
            "[[mcp.servers]]\nname = \"fs\"\nendpoint = \"filesystem\"\nargs = [\".\"]\n"
            "[[mcp.servers]]\nname = \"cmd\"\nendpoint = \"command\"\n");
  dir.Write(".env", "SMTP_PASS=hunter2\n");
  dir.Write("notes.txt", "plain notes\n");
  dir.Write(".tarnwick/chats/chat-1.json", "{\"secret\": \"hunter3\"}\n");  // a data directory of its own
  dir.Write("sub/plain.txt", "plain\n");
  ASSERT_EQ(::link(dir.Path(".env").c_str(), dir.Path("sub/env-link").c_str()), 0);  // the same file by another name
  std::string config = ReadFile(dir.Path("tarnwick.toml")).value_or("");
  auto call = [](int id, const std::string& tool, const Json& args) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
               .dump() + "\n";
  };
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n" +
      call(1, "read_file", {{"path", dir.Path("tarnwick.toml")}}) + call(2, "read_file", {{"path", dir.Path(".env")}}) +
      call(3, "read_file", {{"path", dir.Path("notes.txt")}}) +
      call(4, "write_file", {{"path", dir.Path("tarnwick.toml")}, {"content", "[[mcp.servers]]\n"}}) +
      call(5, "run_command", {{"command", "cat"}, {"args", {"tarnwick.toml", ".env", "notes.txt"}}}) +
      call(7, "read_file", {{"path", dir.Path(".tarnwick/chats/chat-1.json")}}) +
      call(8, "get_file_info", {{"path", dir.Path(".tarnwick/chats")}}) +
      call(9, "write_file", {{"path", dir.Path(".tarnwick/chats/chat-2.json")}, {"content", "{}"}}) +
      call(10, "search_within_files", {{"path", dir.path()}, {"substring", "hunter"}}) +
      call(11, "tree", {{"path", dir.path()}, {"depth", 3}}) +
      call(12, "search_files", {{"path", dir.path()}, {"pattern", "*.json"}}) +
      call(13, "copy_file", {{"source", dir.Path("sub")}, {"destination", dir.Path("copy")}});
  // Landlock alone cannot hide a file beneath an allowed directory (the
  // description says so): the command's part needs the namespaces.
  if (sandbox::NamespacesAvailable()) {
    input += call(6, "run_command", {{"command", "sh"}, {"args", {"-c", "echo '[[mcp.servers]]' >> tarnwick.toml"}}});
  }
  RunResult r = Run({"--mcp", "tools"}, input);
  std::map<int, std::string> text;
  for (const std::string& line : Split(r.out, "\n")) {
    Json m = ParseJson(line).value_or(Json());
    if (m.contains("result") && m["result"].contains("content")) text[m["id"].get<int>()] = m["result"]["content"][0]["text"];
  }
  // Files inside the data directory too, not only the directory itself.
  for (int id : {1, 2, 4, 7, 8, 9}) {
    EXPECT_NE(text[id].find("holds the agent's own configuration or data"), std::string::npos) << id << ": " << text[id];
  }
  EXPECT_FALSE(FileExists(dir.Path(".tarnwick/chats/chat-2.json")));
  // Walks beneath the allowed directory pass them by: no search reads them,
  // no listing names them, no copy takes them along.
  EXPECT_EQ(text[10].find("hunter"), std::string::npos) << text[10];
  for (int id : {11, 12}) {
    for (const char* name : {".env", ".tarnwick", "chat-1.json", "tarnwick.toml"}) {
      EXPECT_EQ(text[id].find(name), std::string::npos) << id << " names " << name << ": " << text[id];
    }
  }
  EXPECT_NE(text[11].find("notes.txt"), std::string::npos) << text[11];
  EXPECT_EQ(text[11].find("env-link"), std::string::npos) << text[11];
  EXPECT_TRUE(FileExists(dir.Path("copy/plain.txt"))) << text[13];
  EXPECT_FALSE(FileExists(dir.Path("copy/env-link")));
  EXPECT_NE(text[3].find("plain notes"), std::string::npos) << text[3];
  if (sandbox::NamespacesAvailable()) {
    EXPECT_NE(text[5].find("plain notes"), std::string::npos) << text[5];
    EXPECT_EQ(text[5].find("hunter2"), std::string::npos) << text[5];
    EXPECT_EQ(text[5].find("mcp.servers"), std::string::npos) << text[5];
  }
  EXPECT_EQ(ReadFile(dir.Path("tarnwick.toml")).value_or(""), config);
}

// A toolkit's receiver on the bot a terminal already serves is refused in
// the real start-up order (the terminals are built first).

// A directory that holds the configuration neither moves nor goes away
// with it.
TEST_F(Binary, TheDirectoryOfTheAgentsConfigurationStaysPut) {
  dir.Write("conf/tarnwick.toml", "[[mcp.servers]]\nname = \"fs\"\nendpoint = \"filesystem\"\nargs = [\".\"]\n");
  dir.Write("conf/notes.txt", "plain notes\n");
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n" +
      Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
           {"params", {{"name", "move_file"}, {"arguments", {{"source", dir.Path("conf")}, {"destination", dir.Path("moved")}}}}}}
          .dump() +
      "\n" +
      Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
           {"params", {{"name", "delete_file"}, {"arguments", {{"path", dir.Path("conf")}, {"recursive", true}}}}}}
          .dump() +
      "\n";
  RunResult r = Run({"--config-file", "conf/tarnwick.toml", "--mcp", "tools"}, input);
  EXPECT_NE(r.out.find("holds the agent's own configuration or data"), std::string::npos) << r.out;
  EXPECT_TRUE(FileExists(dir.Path("conf/tarnwick.toml"))) << r.out;
  EXPECT_FALSE(FileExists(dir.Path("moved")));
}
TEST_F(Binary, AReceiverOnATerminalsBotIsRefusedAtStart) {
  dir.Write("tarnwick.toml",
            "[[terminals]]\ntype = \"qq\"\napp_id = \"app1\"\napp_secret = \"s\"\n"
            "base_url = \"http://127.0.0.1:1\"\ntoken_url = \"http://127.0.0.1:1/token\"\n"
            "[[mcp.servers]]\nname = \"qqbot\"\nendpoint = \"qq --app-id=app1 --app-secret=s --with-receiver "
            "--base-url=http://127.0.0.1:1 --token-url=http://127.0.0.1:1/token\"\n");
  Result<Child> agent = Child::Spawn(Spawn({}));
  ASSERT_TRUE(agent.ok());
  std::string seen = OutputUntil(*agent, "already served by the QQ terminal");
  EXPECT_NE(seen.find("qqbot MCP receiver stopped: qq receiver: bot app1 is already served by the QQ terminal"),
            std::string::npos)
      << seen;
  ::kill(agent->pid(), SIGTERM);
  (void)agent->Wait();
}

// The tools server keeps its allowed directory open between calls, yet the
// call after a directory on the way to its name was made anew sees the new one.
TEST_F(Binary, TheToolsServerSeesItsAllowedDirectoryMadeAnew) {
  std::string allowed = dir.Path("up/allowed");
  dir.Write("up/allowed/old.txt", "old\n");
  dir.Write("tarnwick.toml",
            "[[mcp.servers]]\nname = \"fs\"\nendpoint = \"filesystem\"\nargs = [\"" + allowed + "\"]\n");
  SpawnOptions spawn = Spawn({"--mcp", "tools"});
  spawn.in = Stdio::kPipe;
  Result<Child> server = Child::Spawn(spawn);
  ASSERT_TRUE(server.ok());
  LineReader out(server->stdout_fd().get());
  int id = 0;
  auto call = [&](const std::string& method, Json params) {
    std::string line = EncodeJson(Json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}}) + "\n";
    EXPECT_EQ(::write(server->stdin_fd().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    Result<std::optional<std::string>> answer = out.ReadLine(ctx);
    return answer.ok() && answer->has_value() ? ParseJson(**answer).value_or(Json()) : Json();
  };
  // The file's text, or "ERROR" for an error result.
  auto read = [&](const std::string& path) -> std::string {
    Json r = call("tools/call", {{"name", "read_file"}, {"arguments", {{"path", path}}}});
    const Json* result = FindField(r, "result");
    if (result == nullptr || !result->is_object()) return "no result: " + EncodeJson(r);
    if (result->value("isError", false)) return "ERROR";
    return EncodeJson(result->value("content", Json()));
  };
  call("initialize", {{"protocolVersion", "2025-06-18"},
                      {"capabilities", Json::object()},
                      {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
  EXPECT_NE(read(allowed + "/old.txt").find("old"), std::string::npos);
  ASSERT_EQ(::rename(dir.Path("up").c_str(), dir.Path("up-moved").c_str()), 0);
  dir.Write("up/allowed/new.txt", "new\n");
  EXPECT_EQ(read(allowed + "/old.txt"), "ERROR");
  EXPECT_NE(read(allowed + "/new.txt").find("new"), std::string::npos);
  server->stdin_fd().reset();
  EXPECT_EQ(server->Wait()->code, 0);
}

// The tools server reads and answers in short scheduler slices, so that on
// a loaded machine its answers do not wait out a CPU-bound task's slice; the
// process's main thread keeps the usual one.
TEST_F(Binary, TheToolsServerAnswersInShortSlices) {
  int64_t usual = testing::SchedulerSlice("/proc/thread-self/sched"), asked = 0;
  std::thread([&] {
    AskForShortSlices();
    asked = testing::SchedulerSlice("/proc/thread-self/sched");
  }).join();
  if (usual == 0 || asked == usual) GTEST_SKIP() << "the kernel keeps one slice for every thread";
  dir.Write("tarnwick.toml", "[[mcp.servers]]\nname = \"fs\"\nendpoint = \"filesystem\"\nargs = [\".\"]\n");
  SpawnOptions spawn = Spawn({"--mcp", "tools"});
  spawn.in = Stdio::kPipe;
  Result<Child> server = Child::Spawn(spawn);
  ASSERT_TRUE(server.ok());
  std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  ASSERT_EQ(::write(server->stdin_fd().get(), initialize.data(), initialize.size()),
            static_cast<ssize_t>(initialize.size()));
  LineReader out(server->stdout_fd().get());
  Result<std::optional<std::string>> answer =
      out.ReadLine(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)));
  ASSERT_TRUE(answer.ok() && answer->has_value());
  // The main thread keeps the usual slice; the thread that read the request has the short one.
  std::string tasks = "/proc/" + std::to_string(server->pid()) + "/task/";
  std::map<std::string, int64_t> slices;
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    slices[entry.path().filename()] = testing::SchedulerSlice(entry.path().string() + "/sched");
  }
  EXPECT_EQ(slices[std::to_string(server->pid())], usual);
  EXPECT_GE(std::count_if(slices.begin(), slices.end(), [&](const auto& s) { return s.second == asked; }), 1);
  server->stdin_fd().reset();
  EXPECT_EQ(server->Wait()->code, 0);
}

// A message nested without bound or longer than the line limit is answered
// with an error and skipped; the server goes on serving. An oversized last
// message with no line end is answered too, not taken for the end of input.
TEST_F(Binary, DeepAndOversizedMessagesAreRefusedNotFatal) {
  dir.Write("tarnwick.toml", "[[mcp.servers]]\nname = \"fs\"\nendpoint = \"filesystem\"\nargs = [\".\"]\n");
  std::string deep_id = std::string(100000, '[') + std::string(100000, ']');
  std::string input =
      R"({"jsonrpc":"2.0","id":)" + deep_id +
      R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" +
      "\n" + "{\"x\":\"" + std::string((64 << 20) + 16, 'a') + "\"}\n" +
      R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})" + "\n" + "{\"y\":\"" + std::string((64 << 20) + 16, 'b');
  RunResult r = Run({"--mcp", "tools"}, input);
  EXPECT_EQ(r.status.code, 0) << r.err;
  std::vector<Json> answers = JsonLines(r.out);
  ASSERT_EQ(answers.size(), 4u) << r.out;
  EXPECT_EQ(answers[0]["error"]["code"], -32700);
  EXPECT_EQ(answers[1]["error"]["code"], -32600);
  EXPECT_EQ(answers[2]["id"], 9);
  EXPECT_TRUE(answers[2].contains("result"));
  EXPECT_EQ(answers[3]["error"]["code"], -32600);
}

// A client may write its requests and close its output: the agent server
// still tells of the chat's progress as it goes, not only its answer.
TEST_F(Binary, TheAgentServerTellsOfProgressAfterItsInputEnded) {
  dir.Write("tarnwick.toml", "");
  fake.Enqueue({.text = "Hello from the agent.", .delay = std::chrono::milliseconds(300)});
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"chat","arguments":{"message":"hi"},"_meta":{"progressToken":7}}})"
      "\n";
  RunResult r = Run({"--mcp", "agent"}, input);
  EXPECT_EQ(r.status.code, 0) << r.err;
  std::vector<std::string> events;
  Json answer;
  for (const Json& m : JsonLines(r.out)) {
    if (StringField(m, "method") == "notifications/progress") {
      EXPECT_EQ(m["params"]["progressToken"], 7);
      events.push_back(StringField(ParseJson(StringField(m["params"], "message")).value_or(Json()), "type"));
    } else if (m.value("id", 0) == 2) {
      answer = m;
    }
  }
  EXPECT_EQ(answer["result"]["content"][0]["text"], "Hello from the agent.") << r.out;
  ASSERT_FALSE(events.empty()) << r.out;
  EXPECT_EQ(events.front(), "user_message");
  EXPECT_EQ(events.back(), "done");
}

// OpenSSL's shared state outlives the threads that use it: the exit does not
// free it from under one still running (a hash or a TLS read then crashed the
// exit). A probe preloaded in place of the library's cleanup tells whether
// the exit handler runs; the openssl command, which keeps the library's
// default, shows that it does tell. The chat turn brings the library up,
// through libcurl, on a thread of its own.
TEST_F(Binary, TheExitLeavesOpenSslsStateToThreadsStillRunning) {
  SpawnOptions control;
  control.argv = {"openssl", "version"};
  control.env = Env();
  control.env->push_back("LD_PRELOAD=" TW_OPENSSL_EXIT_PROBE);
  Result<RunResult> told = RunProcess(Context::Background(), control, RunOptions{});
  ASSERT_TRUE(told.ok() && told->status.code == 0);
  ASSERT_NE(told->err.find("OPENSSL_cleanup called"), std::string::npos) << told->err;

  dir.Write("tarnwick.toml", "");
  fake.Enqueue({.text = "Hello from the agent."});
  SpawnOptions spawn = Spawn({"--mcp", "agent"});
  spawn.env->push_back("LD_PRELOAD=" TW_OPENSSL_EXIT_PROBE);
  RunOptions run;
  run.input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"chat","arguments":{"message":"hi"}}})"
      "\n";
  run.timeout = std::chrono::seconds(20);
  Result<RunResult> r = RunProcess(Context::Background(), spawn, run);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_NE(r->out.find("Hello from the agent."), std::string::npos) << r->out;
  EXPECT_EQ(r->err.find("OPENSSL_cleanup called"), std::string::npos) << r->err;
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A newcomer whose model endpoint is not running is told which URL failed and
// how to set it, once, and the program goes on.
// The console's help lists every session command, in the console's order.
TEST_F(Binary, ConsoleHelpListsTheSessionCommands) {
  dir.Write("tarnwick.toml", "[[terminals]]\ntype = \"console\"\n");
  RunResult r = Run({}, "/help\n/exit\n");
  EXPECT_EQ(r.status.code, 0) << r.out;
  // Piped, each line of the log starts with a blank where the terminal shows an emoji.
  EXPECT_NE(r.out.find("Available Commands:\n"
                       "   /help, ?          - Show this help message\n"
                       "   /export            - Export chat to ~/.tarnwick/chats/chat.json\n"
                       "   /restore [file]    - Restore chat (default: chat.json)\n"
                       "   /compact           - Summarize and compress conversation history\n"
                       "   /newchat           - Start a new chat (clear history)\n"
                       "   /quit              - Exit the conversation\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(fake.request_count(), 0u);  // answered by the console, not the model
}

TEST_F(Binary, UnreachableModelEndpointIsNamedAtStart) {
  dir.Write("tarnwick.toml", "[llm]\nbase_url = \"http://127.0.0.1:1/v1\"\n[[terminals]]\ntype = \"console\"\n");
  RunResult down = Run({}, "/exit\n");
  EXPECT_EQ(down.status.code, 0) << down.out;
  EXPECT_NE(down.out.find("The model endpoint http://127.0.0.1:1/v1 cannot be reached"), std::string::npos) << down.out;
  EXPECT_NE(down.out.find("set it with OPENAI_BASE_URL or [llm] base_url"), std::string::npos);
  EXPECT_NE(down.out.find("Conversation ended"), std::string::npos);  // went on

  dir.Write("tarnwick.toml", "[[terminals]]\ntype = \"console\"\n");  // the scripted model, from the environment
  RunResult up = Run({}, "/exit\n");
  EXPECT_EQ(up.out.find("cannot be reached"), std::string::npos) << up.out;
}

// A Feishu bot served by the program: a group member who is not the
// configured user cannot reset the group's conversation, and "/stop" cuts a
// running turn at once, in a private chat and after the bot's mention.
TEST_F(Binary, FeishuStopAndGroupCommandsThroughTheProgram) {
  testing::FakeFeishu feishu;
  feishu.set_client_config({{"PingInterval", 30}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}});
  feishu.PutUser("ou_boss", "Boss");
  feishu.PutUser("ou_amy", "Amy");
  dir.Write("tarnwick.toml", "[[terminals]]\ntype = \"feishu\"\napp_id = \"cli_1\"\napp_secret = \"s\"\n"
                             "user_open_id = \"ou_boss\"\nbase_url = \"" + feishu.url() + "\"\n");
  Result<Child> agent = Child::Spawn(Spawn({}));
  ASSERT_TRUE(agent.ok());
  ASSERT_TRUE(feishu.WaitFor([&] { return feishu.connections() == 1; }));
  int event = 0;
  auto text = [&](const std::string& chat_type, const std::string& sender, const std::string& body) {
    Json mentions = Json::array();
    if (chat_type == "group") mentions.push_back({{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}, {"name", "Bot"}});
    ++event;
    return Json{{"schema", "2.0"},
                {"header", {{"event_id", "ev-" + std::to_string(event)}, {"event_type", "im.message.receive_v1"}}},
                {"event",
                 {{"sender", {{"sender_id", {{"open_id", sender}}}}},
                  {"message",
                   {{"message_id", "om_" + std::to_string(event)}, {"chat_id", chat_type == "group" ? "oc_g" : "oc_p"},
                    {"chat_type", chat_type}, {"message_type", "text"}, {"content", Json{{"text", body}}.dump()},
                    {"mentions", mentions}}}}}};
  };
  auto card_with = [&](const std::string& piece) {
    return feishu.WaitFor([&] {
      for (const std::string& card : feishu.cards()) {
        if (card.find(piece) != std::string::npos) return true;
      }
      return false;
    });
  };

  feishu.PushEvent(text("group", "ou_amy", "@_user_1 /newchat"));
  EXPECT_TRUE(card_with("<at id=ou_amy></at> \u26a0\ufe0f Only the bot's configured user can run session commands"));

  for (const std::string chat_type : {"p2p", "group"}) {
    SCOPED_TRACE(chat_type);
    size_t asked = fake.request_count();
    fake.Enqueue({.text = "too late", .delay = std::chrono::seconds(20)});
    feishu.PushEvent(text(chat_type, "ou_boss", "@_user_1 think long"));
    ASSERT_TRUE(feishu.WaitFor([&] { return fake.request_count() > asked; }));
    size_t cards = feishu.cards().size();
    feishu.PushEvent(text(chat_type, "ou_boss", chat_type == "group" ? "@_user_1 /stop" : "/stop"));
    // The answer to "/stop" comes at once, not after the turn's 20 s.
    EXPECT_TRUE(feishu.WaitFor(
        [&] {
          std::vector<std::string> now = feishu.cards();
          return std::any_of(now.begin() + std::min(cards, now.size()), now.end(),
                             [](const std::string& c) { return c.ends_with("\u23f9\ufe0f Stop requested."); });
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(fake.request_count(), asked + 1);  // "/stop" never reached the model
  }
  for (const std::string& card : feishu.cards()) EXPECT_EQ(card.find("too late"), std::string::npos) << card;
  ::kill(agent->pid(), SIGTERM);
  (void)agent->Wait();
}

}  // namespace
}  // namespace tarnwick
