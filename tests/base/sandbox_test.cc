/*
 * Runs real commands under the sandbox and outside it, and judges by exit status and by effects on
 * files, sockets and processes. RunSh is the common path: it prepares the policy if there is one,
 * spawns bash and returns the exit code. Most refusals are paired with the same attempt unboxed,
 * so that a broken command cannot pass for a refusal. Some tests switch process-wide overrides
 * that pretend the kernel lacks a feature, and these must be set back before the next test runs.
 * The last test goes through the command and Node.js toolkits instead of RunSh.
 */
#include "base/sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/subprocess.h"
#include "support/scoped.h"
#include "toolkit/args.h"
#include "toolkits/command/command.h"

namespace tarnwick {
namespace {

// A listening TCP socket on 127.0.0.1 for the network attempts.
struct Listener {
  // The port stays zero, so the kernel picks a free one and getsockname reads it back. Nobody
  // calls accept: the kernel completes connections into the backlog, which is enough for a
  // client's connect to succeed.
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

// A run that could not be carried out gives -1, which callers see as a failed command, besides the
// test failure recorded here. An empty policy means no sandbox at all. The script needs bash,
// since /dev/tcp and /dev/udp are redirections that bash itself interprets.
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
  // The redirection opens a connection on descriptor 3. If that fails, exec ends the shell with a
  // nonzero status.
  std::string tcp = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port);
  struct Case {
    std::string what, script;
    bool allowed_in_box;
  } cases[] = {
      {"read outside", "cat " + outside.Path("secret.txt"), false},
      {"write outside", "echo x > " + outside.Path("new.txt"), false},
      {"list outside", "ls " + outside.path(), false},
      {"write inside", "echo x > " + inside.Path("new.txt") + " && cat " + inside.Path("new.txt"), true},
      {"read a system program", "cat /usr/bin/env > /dev/null", true},
      {"run a system program", "/usr/bin/env true", true},
      {"connect without network", tcp, false},
  };
  // A process outside the box, for the signal attempt (Landlock 6).
  Result<Child> outsider = Child::Spawn({.argv = {"sleep", "30"}, .out = Stdio::kNull, .err = Stdio::kNull});
  ASSERT_TRUE(outsider.ok());
  // Signal 0 delivers nothing and just checks whether the sender may signal the process, so the
  // outsider survives every attempt.
  std::string signal = "kill -0 " + std::to_string(outsider->pid());
  sandbox::Policy policy{.mode = sandbox::Mode::kRequired, .network = false, .read_write = {inside.path()}};
  for (const Case& c : cases) {
    // The exit status is reduced to success or failure because the code of a refused command
    // depends on the program.
    EXPECT_EQ(RunSh(c.script, policy, inside.path()) == 0, c.allowed_in_box) << c.what;
    EXPECT_EQ(RunSh(c.script, std::nullopt, inside.path()), 0) << c.what << " without the box";
  }
  // Older Landlock versions have no rule for signals, so the attempt would succeed there and says
  // nothing about the policy.
  if (sandbox::SupportedAbi() >= 6) {
    EXPECT_NE(RunSh(signal, policy, inside.path()), 0) << "signal a process outside";
    EXPECT_EQ(RunSh(signal, std::nullopt, inside.path()), 0) << "signal a process outside without the box";
  }
  // The same policy with one field changed shows that this field is what refused the connection
  // above.
  policy.network = true;
  EXPECT_EQ(RunSh(tcp, policy, inside.path()), 0) << "connect with network on";
  // Our own threads stay free.
  EXPECT_TRUE(ReadFile(outside.Path("secret.txt")).ok());
}

// A Unix socket listening in dir, for the attempts to reach it.
struct UnixListener {
  explicit UnixListener(const std::string& path) {
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Bounded by the size of sun_path, which is a small fixed array, and terminated with a zero.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd.get(), 4);
  }
  UniqueFd fd;
};

// Processes whose command line holds the marker, killed on the way.
int KillMarked(const std::string& marker) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Processes are the entries of /proc with purely numeric names.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit between the listing and this read, so a failed read counts as an empty
    // command line.
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline").value_or("");
    if (cmdline.find(marker) == std::string::npos) continue;
    ++found;
    ::kill(std::stoi(name), SIGKILL);
  }
  return found;
}

// Network off means no network of any kind, on every mechanism: with the
// namespaces, and on a kernel without them whose Landlock has no network
// rules (Debian 12's has ABI 2). Both are tried where this machine has them.
TEST(Sandbox, NetworkOffHoldsForEveryKindOfSocket) {
  testing::TempDir inside, outside;
  Listener tcp_listener;
  UnixListener unix_listener(outside.Path("agent.sock"));
  std::string tcp = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(tcp_listener.port);
  // A datagram is sent whether anyone listens or not: what counts is whether
  // it reaches this machine's listener.
  UniqueFd udp_listener(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in udp_addr{};
  udp_addr.sin_family = AF_INET;
  udp_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp_listener.get(), reinterpret_cast<sockaddr*>(&udp_addr), sizeof udp_addr);
  socklen_t udp_len = sizeof udp_addr;
  ::getsockname(udp_listener.get(), reinterpret_cast<sockaddr*>(&udp_addr), &udp_len);
  std::string udp = "echo x > /dev/udp/127.0.0.1/" + std::to_string(ntohs(udp_addr.sin_port));
  // Waits a moment for delivery, then empties the socket without blocking. Draining it matters,
  // because a datagram left over from one check would make the next one report an arrival that did
  // not happen.
  auto datagram_arrived = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buf[16];
    bool got = false;
    while (::recv(udp_listener.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) got = true;
    return got;
  };
  // Bash has no redirection for Unix sockets, so Python makes the attempt; a refused connect
  // raises an exception and ends it with a nonzero status.
  std::string unix_socket = "python3 -c \"import socket; socket.socket(socket.AF_UNIX).connect('" +
                            outside.Path("agent.sock") + "')\"";
  sandbox::Policy policy{.mode = sandbox::Mode::kRequired, .network = false, .read_write = {inside.path()}};
  // One way of enforcing the policy and the overrides that force it. An abi of -1 leaves the
  // kernel's real version in effect.
  struct Mechanism {
    const char* name;
    bool available;
    bool pretend_no_namespaces;
    int abi;
  } mechanisms[] = {
      {"namespaces", sandbox::NamespacesAvailable(), false, -1},
      {"Landlock 3 and a socket filter", sandbox::SupportedAbi() > 0, true, 3},
  };
  for (const Mechanism& m : mechanisms) {
    if (!m.available) continue;
    sandbox::PretendNoNamespacesForTesting(m.pretend_no_namespaces);
    sandbox::PretendAbiForTesting(m.abi);
    for (const std::string& attempt : {tcp, unix_socket}) {
      EXPECT_NE(RunSh(attempt, policy, inside.path()), 0) << m.name << ": " << attempt;
      EXPECT_EQ(RunSh(attempt, std::nullopt, inside.path()), 0) << attempt << " without the box";
    }
    (void)RunSh(udp, policy, inside.path());
    // The sender's exit status is ignored, since sending a datagram can succeed although it goes
    // nowhere. Arrival at the listener is what decides.
    EXPECT_FALSE(datagram_arrived()) << m.name << ": a datagram left the box";
    EXPECT_EQ(RunSh(udp, std::nullopt, inside.path()), 0);
    EXPECT_TRUE(datagram_arrived()) << "without the box the datagram arrives";
    // A box that refused everything would pass the checks above, so a permitted write has to work
    // too.
    EXPECT_EQ(RunSh("echo ok > " + inside.Path("f"), policy, inside.path()), 0) << m.name;  // the box still works
    // Reset in each round, since the overrides would otherwise reach the unrelated tests that
    // follow.
    sandbox::PretendNoNamespacesForTesting(false);
    sandbox::PretendAbiForTesting(-1);
  }
}

// With the namespaces, nothing a command starts outlives it, and the
// agent's own files are out of reach even beneath an allowed directory.
TEST(Sandbox, NoLeftoversAndHiddenFilesWithNamespaces) {
  if (!sandbox::NamespacesAvailable()) GTEST_SKIP() << "no user namespaces here";
  testing::TempDir inside;
  inside.Write("tarnwick.toml", "api_key = \"KEY\"\n");
  inside.Write(".tarnwick/chat.json", "KEY\n");
  inside.Write("notes.txt", "plain\n");
  // Both paths lie beneath the directory that the policy opens for reading and writing, so hiding
  // has to win over that grant.
  sandbox::HideFromBoxes(inside.Path("tarnwick.toml"));
  sandbox::HideFromBoxes(inside.Path(".tarnwick"));
  sandbox::Policy policy{.mode = sandbox::Mode::kRequired, .read_write = {inside.path()}};
  struct Case {
    std::string what, script;
    bool allowed_in_box;
  } cases[] = {
      {"read the configuration", "grep -q KEY " + inside.Path("tarnwick.toml"), false},
      {"append to the configuration", "echo '[[mcp.servers]]' >> " + inside.Path("tarnwick.toml"), false},
      {"read the data directory", "grep -rq KEY " + inside.Path(".tarnwick"), false},
      {"read a plain file beside them", "grep -q plain " + inside.Path("notes.txt"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunSh(c.script, policy, inside.path()) == 0, c.allowed_in_box) << c.what;
  }
  // Read from outside the box: whatever status the append returned, the real file must be
  // unchanged.
  EXPECT_EQ(ReadFile(inside.Path("tarnwick.toml")).value_or(""), "api_key = \"KEY\"\n");

  // The process id keeps the marker apart from that of another test run on the same machine.
  std::string marker = "tw-leftover-" + std::to_string(::getpid());
  // Detaches in two ways: setsid starts a new session, which a kill of the process group would
  // miss, and the subshell leaves an orphan in the background. "exec -a" makes the marker the
  // program's argv[0], where KillMarked finds it.
  std::string detach = "setsid -f bash -c 'exec -a " + marker + " sleep 300'; (bash -c 'exec -a " + marker +
                       " sleep 300' &) ; true";
  EXPECT_EQ(RunSh(detach, policy, inside.path()), 0);
  // Gives the detached processes time to start; a count of zero taken too early would prove
  // nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(KillMarked(marker), 0) << "processes started in the box outlived it";
  EXPECT_EQ(RunSh(detach, std::nullopt, inside.path()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Shows that the script and the search do find leftovers, and ends the ones it started.
  EXPECT_GT(KillMarked(marker), 0) << "without the box they do outlive it";
}

TEST(Sandbox, RequiredWithoutLandlockRefusesToRun) {
  sandbox::PretendUnsupportedForTesting(true);
  testing::TempDir dir;
  Result<std::shared_ptr<const sandbox::Ruleset>> r = sandbox::Prepare({.mode = sandbox::Mode::kRequired});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().ToString().find("sandbox required, but this kernel has no Landlock"), std::string::npos);
  EXPECT_NE(r.error().ToString().find("and no user namespaces"), std::string::npos);
  // A required sandbox that cannot be had fails when the toolkit is created, before a command is
  // asked for.
  Result<std::unique_ptr<toolkits::CommandToolkit>> c = toolkits::CommandToolkit::New({"-sandbox", "required"});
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
  auto c = std::move(toolkits::CommandToolkit::New({"-workdir", work.path()}).value());
  EXPECT_NE(c->GetTools()[0].description.find(" Runs in a sandbox: files can be written only beneath " + work.path()),
            std::string::npos)
      << c->GetTools()[0].description;
  // Splits argv into the tool's "command" and "args" and parses the text result as JSON. A reply
  // that is not JSON becomes a null value, so the checks that follow fail on it.
  auto run = [&](std::vector<std::string> argv) {
    Json args{{"command", argv[0]}, {"args", std::vector<std::string>(argv.begin() + 1, argv.end())}};
    Result<mcp::CallToolResult> r = c->CallTool(Context::Background(), "run_command", args);
    return ParseJson(toolkit::ResultText(*r)).value_or(Json());
  };
  Json cat = run({"cat", home.Path(".ssh/id_ed25519")});
  EXPECT_NE(cat["exit_code"], 0);
  EXPECT_EQ(cat["stdout"], "");
  EXPECT_NE(run({"sh", "-c", "echo $HOME"})["stdout"], home.path());  // a private home

  Json git_init = run({"git", "init", "-q", "."});
  EXPECT_EQ(git_init["exit_code"], 0) << git_init.dump();
  work.Write("a.txt", "a\n");
  EXPECT_EQ(run({"git", "add", "a.txt"})["exit_code"], 0);
  // The identity is passed on the command line because a commit needs one, and the private home
  // does not bring along the user's git settings.
  Json commit = run({"git", "-c", "user.name=Box", "-c", "user.email=box@example.com", "commit", "-q", "-m", "in the box"});
  EXPECT_EQ(commit["exit_code"], 0) << commit.dump();

  auto node = std::move(toolkits::NodeJSToolkit::New({work.path()}).value());
  Result<mcp::CallToolResult> r = node->CallTool(
      Context::Background(), "run_nodejs",
      {{"code", "const fs = require('fs'); fs.writeFileSync('out.txt', 'ok'); console.log(require('os').homedir());"}});
  Json out = ParseJson(toolkit::ResultText(*r)).value_or(Json());
  EXPECT_EQ(out["exit_code"], 0) << out.dump();
  // The script wrote to a relative path. Finding the file here shows that Node ran in the working
  // directory and that the write reached the real one.
  EXPECT_EQ(ReadFile(work.Path("out.txt")).value_or(""), "ok");
  EXPECT_NE(out["stdout"], home.path());
}

}  // namespace
}  // namespace tarnwick
