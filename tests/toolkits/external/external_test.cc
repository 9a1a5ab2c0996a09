/*
 * Starts external tool servers as shell scripts that speak JSON-RPC over standard input and
 * output, and checks what the toolkit makes of their answers. One script goes silent after the
 * handshake to test the deadline; another reports through its tool's name whether the sandbox let
 * it read a file. The remaining tests start no server: they check which addresses get sign-in
 * options and how sandbox settings are parsed from TOML.
 */
#include "toolkits/external/external.h"

#include <gtest/gtest.h>

#include "base/sandbox.h"
#include "config/config.h"
#include "support/scoped.h"

namespace tarnwick::toolkits {
namespace {

using namespace std::chrono_literals;

// A server that completes the handshake and then never answers again.
TEST(ExternalTest, ToolListingHasADeadline) {
  // The script answers the first request and then sleeps with its output still open, so the client
  // meets silence and not an end of file. With exec, sleep takes the place of the shell in the
  // same process.
  const char* script =
      "read line; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\","
      "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"mute\",\"version\":\"1\"}}}'; exec sleep 30";
  ExternalOptions options{.command = "sh", .args = {"-c", script}};
  // With a single attempt, the elapsed time checked below covers one deadline and no retries.
  options.attempts = 1;
  options.connect_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<ExternalToolkit>> client = ExternalToolkit::New(options);
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().ToString().find("failed to fetch tools: no answer within"), std::string::npos)
      << client.error().ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Which entries sign in, and where their tokens are kept: beneath the data
// directory, one file per server address.
TEST(ExternalTest, ServersOverHttpWithoutTheirOwnCredentialSignIn) {
  testing::TempDir home, config_dir;
  testing::ScopedEnv env;
  // The token path is expected beneath HOME, so a temporary one keeps the test out of the real
  // home directory.
  env.Set("HOME", home.path());
  config::OAuthSettings machine{.client_id = "id", .client_secret = "s", .grant = "client_credentials"};
  EXPECT_FALSE(SignInOptions("node", {}, {}, config_dir.path()).has_value());
  EXPECT_FALSE(SignInOptions("https://h/mcp", {{"authorization", "Bearer x"}}, {}, config_dir.path()).has_value());
  std::optional<mcp::OAuthOptions> a = SignInOptions("https://h/mcp", {{"X-Trace", "1"}}, machine, config_dir.path());
  // Scheme and host differ from the first address only in case, so both must lead to the same
  // token file.
  std::optional<mcp::OAuthOptions> b = SignInOptions("HTTPS://H/mcp", {}, {}, config_dir.path());
  std::optional<mcp::OAuthOptions> c = SignInOptions("https://h/other", {}, {}, config_dir.path());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->grant, "client_credentials");
  EXPECT_EQ(a->client_secret, "s");
  EXPECT_EQ(b->grant, "authorization_code");
  // Calling rfind with position 0 tests for a prefix: it yields 0 only when the path begins with
  // that directory.
  EXPECT_EQ(a->token_file.rfind(home.Path(".tarnwick/mcp-auth/"), 0), 0u) << a->token_file;
  EXPECT_EQ(a->token_file, b->token_file);  // one server, however its address is written
  EXPECT_NE(a->token_file, c->token_file);
}

// A server that tries to read a file outside its directory and names its
// one tool after what happened.
TEST(ExternalTest, ProcessServersMayRunInTheSandbox) {
  if (sandbox::SupportedAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  testing::TempDir home, work, outside;
  testing::ScopedEnv env;
  env.Set("HOME", home.path());
  outside.Write("secret.txt", "secret\n");
  // The file is tried before the handshake. The three reads then take the initialize request, the
  // initialized notification and the tool listing, which is answered with id 2.
  std::string script =
      "if cat " + outside.Path("secret.txt") +
      " >/dev/null 2>&1; then n=read; else n=refused; fi; "
      "read line; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\","
      "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"probe\",\"version\":\"1\"}}}'; "
      "read line; read line; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"'$n'\","
      "\"inputSchema\":{\"type\":\"object\"}}]}}'; exec sleep 30";
  // Each call starts a new server under the given settings and returns its tool's name, or an
  // empty name on failure.
  auto tool_name = [&](config::SandboxSettings box) {
    ExternalOptions options{.command = "sh", .args = {"-c", script}, .work_dir = work.path()};
    options.attempts = 1;
    options.sandbox = box;
    Result<std::unique_ptr<ExternalToolkit>> client = ExternalToolkit::New(options);
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().ToString());
    std::string name = client.ok() && !(*client)->GetTools().empty() ? (*client)->GetTools()[0].name : "";
    if (client.ok()) (*client)->Close();
    return name;
  };
  EXPECT_EQ(tool_name({}), "read");  // opting in is the user's choice
  EXPECT_EQ(tool_name({.mode = "required"}), "refused");
  EXPECT_EQ(tool_name({.mode = "auto", .read_only = {outside.path()}}), "read");
}

TEST(ExternalTest, SandboxSettingsFromTheConfiguration) {
  Result<config::Config> cfg = config::Parse(
      "[[mcp.servers]]\nendpoint = \"npx server\"\nsandbox = \"required\"\nsandbox_network = false\n"
      "sandbox_rw = [\"/srv/data\"]\nsandbox_ro = [\"/srv/ref\"]\n",
      "t.toml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().ToString();
  config::SandboxSettings s = cfg->GetMCPServers()[0].sandbox;
  EXPECT_EQ(s.mode, "required");
  EXPECT_FALSE(s.network);
  EXPECT_EQ(s.read_write, std::vector<std::string>{"/srv/data"});
  EXPECT_EQ(s.read_only, std::vector<std::string>{"/srv/ref"});
}

}  // namespace
}  // namespace tarnwick::toolkits
