// The tarnwick binary end to end: dispatch order, exit statuses, silent mode
// and the console output seen through a pipe.
#include <gtest/gtest.h>

#include <signal.h>

#include "base/file.h"
#include "base/line_reader.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "support/binary.h"

namespace tarnwick {
namespace {

using Binary = testing::BinaryTest;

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
  LineReader out(http->stdout_fd().get());
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  std::string seen;
  for (;;) {
    Result<std::optional<std::string>> line = out.ReadLine(ctx);
    if (!line.ok() || !line->has_value()) break;
    seen += **line + "\n";
    if ((*line)->find("Starting MCP Agent server (HTTP mode) on 127.0.0.1:0") != std::string::npos) break;
  }
  EXPECT_NE(seen.find("Loaded config from:"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Starting MCP Agent server (HTTP mode)"), std::string::npos) << seen;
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

  RunResult yes = Run({"--config-file", "missing.toml"}, "  YeS \n");
  EXPECT_NE(yes.out.find("configuration editor"), std::string::npos);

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
