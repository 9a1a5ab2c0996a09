#include "base/sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/file.h"
#include "base/subprocess.h"
#include "mcpclient/command.h"
#include "mcpclient/helpers.h"
#include "support/scoped.h"

namespace tarnwick {
namespace {

// A listening TCP socket on 127.0.0.1 for the network attempts.
struct Listener {
  Listener() {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  UniqueFd fd;
  int port = 0;
};

int RunSh(const std::string& script, const std::optional<sandbox::Policy>& policy, const std::string& dir) {
  SpawnOptions spawn{.argv = {"bash", "-c", script}, .dir = dir};
  if (policy) spawn.sandbox = sandbox::Prepare(*policy).value();
  Result<RunResult> r = RunProcess(Context::Background(), spawn, {.timeout = std::chrono::seconds(10)});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().ToString());
  return r.ok() ? r->status.code : -1;
}

// Each attempt from a child in the box, and the same with the box off, so
// that the sandbox is shown to be what refuses.
TEST(Sandbox, AttemptsInsideAndOutsideTheBox) {
  if (sandbox::SupportedAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  testing::TempDir inside, outside;
  outside.Write("secret.txt", "secret\n");
  Listener listener;
  std::string tcp = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port);
  struct Case {
    std::string what, script;
    bool allowed_in_box;
    bool needs_net_abi = false;
  } cases[] = {
      {"read outside", "cat " + outside.Path("secret.txt"), false},
      {"write outside", "echo x > " + outside.Path("new.txt"), false},
      {"list outside", "ls " + outside.path(), false},
      {"write inside", "echo x > " + inside.Path("new.txt") + " && cat " + inside.Path("new.txt"), true},
      {"read a system program", "cat /usr/bin/env > /dev/null", true},
      {"run a system program", "/usr/bin/env true", true},
      {"connect without network", tcp, false, true},
  };
  // A process outside the box, for the signal attempt (Landlock 6).
  Result<Child> outsider = Child::Spawn({.argv = {"sleep", "30"}, .out = Stdio::kNull, .err = Stdio::kNull});
  ASSERT_TRUE(outsider.ok());
  std::string signal = "kill -0 " + std::to_string(outsider->pid());
  sandbox::Policy policy{.mode = sandbox::Mode::kRequired, .network = false, .read_write = {inside.path()}};
  for (const Case& c : cases) {
    if (c.needs_net_abi && sandbox::SupportedAbi() < 4) continue;
    EXPECT_EQ(RunSh(c.script, policy, inside.path()) == 0, c.allowed_in_box) << c.what;
    EXPECT_EQ(RunSh(c.script, std::nullopt, inside.path()), 0) << c.what << " without the box";
  }
  if (sandbox::SupportedAbi() >= 6) {
    EXPECT_NE(RunSh(signal, policy, inside.path()), 0) << "signal a process outside";
    EXPECT_EQ(RunSh(signal, std::nullopt, inside.path()), 0) << "signal a process outside without the box";
  }
  policy.network = true;
  EXPECT_EQ(RunSh(tcp, policy, inside.path()), 0) << "connect with network on";
  // Our own threads stay free.
  EXPECT_TRUE(ReadFile(outside.Path("secret.txt")).ok());
}

TEST(Sandbox, RequiredWithoutLandlockRefusesToRun) {
  sandbox::PretendUnsupportedForTesting(true);
  testing::TempDir dir;
  Result<std::shared_ptr<const sandbox::Ruleset>> r = sandbox::Prepare({.mode = sandbox::Mode::kRequired});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().ToString().find("sandbox required, but this kernel has no Landlock"), std::string::npos);
  Result<std::unique_ptr<mcpclient::CommandClient>> c = mcpclient::CommandClient::New({"-sandbox", "required"});
  EXPECT_FALSE(c.ok());
  // auto runs without it.
  EXPECT_EQ(sandbox::Prepare({.mode = sandbox::Mode::kAuto}).value(), nullptr);
  sandbox::PretendUnsupportedForTesting(false);
  EXPECT_FALSE(sandbox::ParseMode("on").ok());
}

// With the defaults, run_command cannot read the user's files outside its
// working directory, while node and git work inside the box with a home of
// their own.
TEST(Sandbox, CommandToolkitDefaults) {
  if (sandbox::SupportedAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  testing::TempDir home, work;
  testing::ScopedEnv env;
  env.Set("HOME", home.path());
  home.Write(".ssh/id_ed25519", "PRIVATE KEY\n");
  auto c = std::move(mcpclient::CommandClient::New({"-workdir", work.path()}).value());
  EXPECT_NE(c->GetTools()[0].description.find(" Runs in a sandbox: files can be written only beneath " + work.path()),
            std::string::npos)
      << c->GetTools()[0].description;
  auto run = [&](std::vector<std::string> argv) {
    Json args{{"command", argv[0]}, {"args", std::vector<std::string>(argv.begin() + 1, argv.end())}};
    Result<mcp::CallToolResult> r = c->CallTool(Context::Background(), "run_command", args);
    return ParseJson(mcpclient::ResultText(*r)).value_or(Json());
  };
  Json cat = run({"cat", home.Path(".ssh/id_ed25519")});
  EXPECT_NE(cat["exit_code"], 0);
  EXPECT_EQ(cat["stdout"], "");
  EXPECT_NE(run({"sh", "-c", "echo $HOME"})["stdout"], home.path());  // a private home

  Json git_init = run({"git", "init", "-q", "."});
  EXPECT_EQ(git_init["exit_code"], 0) << git_init.dump();
  work.Write("a.txt", "a\n");
  EXPECT_EQ(run({"git", "add", "a.txt"})["exit_code"], 0);
  Json commit = run({"git", "-c", "user.name=Box", "-c", "user.email=box@example.com", "commit", "-q", "-m", "in the box"});
  EXPECT_EQ(commit["exit_code"], 0) << commit.dump();

  auto node = std::move(mcpclient::NodeJSClient::New({work.path()}).value());
  Result<mcp::CallToolResult> r = node->CallTool(
      Context::Background(), "run_nodejs",
      {{"code", "const fs = require('fs'); fs.writeFileSync('out.txt', 'ok'); console.log(require('os').homedir());"}});
  Json out = ParseJson(mcpclient::ResultText(*r)).value_or(Json());
  EXPECT_EQ(out["exit_code"], 0) << out.dump();
  EXPECT_EQ(ReadFile(work.Path("out.txt")).value_or(""), "ok");
  EXPECT_NE(out["stdout"], home.path());
}

}  // namespace
}  // namespace tarnwick
