/*
 * Runs the command and Node.js toolkits with real child processes and compares what CallTool
 * answers. Call reduces an answer to one Json value, either a result object with keys such as
 * stdout, exit_code and error, or a plain string. A PrivateHome comes first in the tests that
 * build a toolkit, so HOME already names a temporary directory when New runs. The last test also
 * compares the environments that children get with and without a toolkit.
 */
#include "toolkits/command/command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/child_env.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "support/scoped.h"
#include "toolkit/args.h"

namespace tarnwick::toolkits {
namespace {

// Text that parses as JSON comes back parsed, and other text becomes a JSON string. A test can
// therefore index a run's result by key and compare a refusal directly with a string. is_error is
// written only when the caller passes a pointer.
Json Call(toolkit::Toolkit& c, const std::string& tool, Json args, bool* is_error = nullptr) {
  Result<mcp::CallToolResult> r = c.CallTool(Context::Background(), tool, args);
  EXPECT_TRUE(r.ok());
  if (is_error) *is_error = r->is_error;
  std::string text = toolkit::ResultText(*r);
  Result<Json> parsed = ParseJson(text);
  return parsed.ok() ? *parsed : Json(text);
}

// Sandboxed toolkits keep a private home under the data directory: a
// temporary one here, never the real home.
struct PrivateHome {
  PrivateHome() { env.Set("HOME", home.path()); }
  testing::TempDir home;
  testing::ScopedEnv env;
};

TEST(CommandTest, NamesListsAndShellModes) {
  EXPECT_EQ(normalizeCommandName("C:\\Tools\\Git.EXE"), "git");
  EXPECT_EQ(normalizeCommandName(" 'git' "), "git");
  EXPECT_EQ(normalizeCommandName("/usr/bin/ls"), "ls");
  EXPECT_EQ(normalizeCommandName("Tool.exe"), "tool");
  // The five entries are git, ls, an empty one, GIT and /bin/ls. The empty one is dropped, and the
  // last two normalize to names already in the list.
  EXPECT_EQ(parseCommandList("git, ls,,GIT ,/bin/ls"), (std::vector<std::string>{"git", "ls"}));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // True when the arguments hand the shell code to run. The search for -c sees combined flags
    // (-lc), skips the value of -o, and stops at the first operand or at --, after which -c
    // belongs to the script. For busybox the applet name sh has to be recognized first.
    bool script;
  } cases[] = {
      {"bash", {"-c", "rm -rf /"}, true},
      {"bash", {"-lc", "x"}, true},
      {"sh", {"-ec", "x"}, true},
      {"bash", {"--login", "-c", "x"}, true},
      {"zsh", {"-o", "errexit", "-c", "x"}, true},
      {"bash", {"script.sh", "-c"}, false},
      {"bash", {}, false},
      {"bash", {"--", "-c"}, false},
      {"cmd", {"/C", "dir"}, true},
      {"cmd", {"/q", "/k", "x"}, true},
      {"cmd", {"dir"}, false},
      {"pwsh", {"-Command", "x"}, true},
      {"powershell", {"-enc", "x"}, true},
      {"pwsh", {"-File", "a.ps1"}, false},
      {"busybox", {"sh", "-c", "x"}, true},
      {"ls", {"-c"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDangerousShellMode(c.name, c.args), c.script) << c.name;
}

TEST(CommandTest, PolicyTable) {
  PrivateHome private_home;
  auto c = std::move(CommandToolkit::New({"-allow", "git,ls,sh", "--deny=ls"}).value());
  mcp::Tool tool = c->GetTools()[0];
  // ls is in both lists and deny wins, so the model is offered only git and sh.
  EXPECT_EQ(tool.input_schema["properties"]["command"]["enum"], (Json{"git", "sh"}));
  EXPECT_NE(tool.description.find(" Denied commands: ls."), std::string::npos);
  EXPECT_EQ(Call(*c, "run_command", {{"command", "ls"}})["error"], "command is denied by blacklist: ls");
  EXPECT_EQ(Call(*c, "run_command", {{"command", "cat"}})["error"], "command not in whitelist: cat");
  Json shell = Call(*c, "run_command", {{"command", "sh"}, {"args", {"-c", "echo ok; echo; echo"}}});
  EXPECT_EQ(shell["stdout"], "ok");  // sh is explicitly allowed; trailing line ends dropped
  EXPECT_EQ(shell["exit_code"], 0);
  EXPECT_FALSE(shell.contains("error"));

  auto open = std::move(CommandToolkit::New({}).value());
  // Without an allow list bash needs no listing, but a shell given -c is still refused. Above, sh
  // could use it because the list named it.
  EXPECT_EQ(Call(*open, "run_command", {{"command", "bash"}, {"args", {"-c", "id"}}})["error"],
            "shell script mode is blocked to reduce command-injection risk");
  // CMD.EXE is folded to cmd before the check. An exit_code of -1 stands for a run without an exit
  // status of its own: refused, not found or timed out.
  EXPECT_EQ(Call(*open, "run_command", {{"command", "CMD.EXE"}, {"args", {"/C", "dir"}}})["exit_code"], -1);
  Json three =
      Call(*open, "run_command", {{"command", "sh"}, {"args", {"-e", "/dev/stdin"}}});  // a script file: allowed
  EXPECT_EQ(three["exit_code"], 0);
  Json exit3 = Call(*open, "run_command", {{"command", "false"}});
  EXPECT_EQ(exit3["exit_code"], 1);
  EXPECT_FALSE(exit3.contains("error"));
  Json missing = Call(*open, "run_command", {{"command", "no-such-program-xyz"}});
  EXPECT_EQ(missing["exit_code"], -1);
  EXPECT_NE(missing["error"].get<std::string>().find("no such file or directory"), std::string::npos);
  bool is_error = false;
  EXPECT_EQ(Call(*open, "run_command", {{"command", " "}}, &is_error), "command argument is required");
  EXPECT_TRUE(is_error);
  EXPECT_EQ(Call(*open, "run_command", {{"command", "ls"}, {"args", {"a", 1}}}),
            "invalid args: args[1] is not a string");
  EXPECT_EQ(Call(*open, "run_command", {{"command", "ls"}, {"args", "a"}}), "invalid args: expect array of strings");
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end after the l.
  EXPECT_EQ(Call(*open, "run_command", {{"command", std::string("l\0s", 3)}})["error"],
            "command contains invalid NUL byte");
  EXPECT_EQ(Call(*open, "other", Json::object()), "unknown tool: other");
  EXPECT_EQ(CommandToolkit::New({"-bogus"}).error().ToString(),
            "command client: failed to parse args: flag provided but not defined: -bogus");
}

TEST(CommandTest, ExitCodesWorkingDirectoryAndFloods) {
  PrivateHome private_home;
  testing::TempDir dir;
  auto c = std::move(CommandToolkit::New({"-workdir", "'" + dir.path() + "'", "-allow", "sh,pwd,head"}).value());
  EXPECT_EQ(Call(*c, "run_command", {{"command", "pwd"}})["stdout"], dir.path());
  EXPECT_EQ(Call(*c, "run_command", {{"command", "pwd"}, {"cwd", "/"}})["stdout"], "/");
  EXPECT_EQ(Call(*c, "run_command", {{"command", "sh"}, {"args", {"-c", "echo err >&2; exit 3"}}})["exit_code"], 3);
  Json flood = Call(*c, "run_command", {{"command", "head"}, {"args", {"-c", "5000000", "/dev/zero"}}});
  std::string out = flood["stdout"];
  // 1048576 bytes of output are kept and a 37-byte note follows, 1048613 in all. The note gives
  // the full 5000000, so output past the limit is still read and counted, only not stored.
  EXPECT_EQ(out.size(), 1048576u + std::string("\n... [truncated, 5000000 bytes total]").size());
  EXPECT_TRUE(out.ends_with("\n... [truncated, 5000000 bytes total]"));

  auto start = std::chrono::steady_clock::now();
  Json slow = Call(*c, "run_command", {{"command", "sh"}, {"args", {"-c", "sleep 60"}}, {"timeout", 1}});
  // The sleep would last 60 s. Staying under 10 s shows that the timeout ends the call itself,
  // without waiting for the sleep to finish or to close its output.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(slow["exit_code"], -1);
  EXPECT_EQ(slow["error"], "command timed out after 1s");
}

TEST(NodeTest, RunsScriptsAndRemovesThem) {
  PrivateHome private_home;
  testing::TempDir dir;
  auto c = std::move(NodeJSToolkit::New({dir.path()}).value());
  EXPECT_EQ(c->GetTools()[0].name, "run_nodejs");
  Json r = Call(*c, "run_nodejs", {{"code", "console.log(6*7); console.error('warn'); process.exit(2)"}});
  EXPECT_EQ(r["stdout"], "42");
  EXPECT_EQ(r["stderr"], "warn");
  EXPECT_EQ(r["exit_code"], 2);
  bool is_error = false;
  EXPECT_EQ(Call(*c, "run_nodejs", {{"code", ""}}, &is_error), "code argument is required");
  EXPECT_TRUE(is_error);
  Json slow = Call(*c, "run_nodejs", {{"code", "setTimeout(()=>{}, 60000)"}, {"timeout", 1}});
  EXPECT_EQ(slow["exit_code"], -1);
  // A script that ended by itself and one cut off by the timeout have both run by now, so removal
  // has to work on either path.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no script survives
}

TEST(CommandTest, ChildrenDoNotInheritSecrets) {
  PrivateHome private_home;
  testing::ScopedEnv env;
  env.Set("OPENAI_API_KEY", "sk-model-key").Set("GITHUB_TOKEN", "ghp-user-token").Set("DB_PASSWORD", "hunter2");
  env.Set("FROM_DOTENV", "dotenv-value").Set("HOLDS_MODEL_KEY", "sk-custom-model-key").Set("PLAIN_SETTING", "x");
  // Secrets under names no pattern foresees.
  env.Set("GITHUB_PAT", "ghp-pat").Set("PGPASSWORD", "pg").Set("DATABASE_URL", "postgres://u:pw@db/x");
  env.Set("SMTP_PASS", "smtp").Set("MY_APIKEY", "k").Set("NPM_CONFIG__AUTHTOKEN", "npm").Set("TOKEN", "t");
  env.Set("SSH_AUTH_SOCK", "/tmp/agent.sock").Set("LANG", "C.UTF-8").Set("LC_TIME", "C");
  // The two registrations work differently: FROM_DOTENV is withheld by its name, HOLDS_MODEL_KEY
  // because its value is the registered one, whatever the variable is called.
  RegisterSecretEnvName("FROM_DOTENV");
  RegisterSecretValue("sk-custom-model-key");
  auto env_of = [](toolkit::Toolkit& c) {
    return Call(c, "run_command", {{"command", "env"}})["stdout"].get<std::string>();
  };

  // What the model runs gets the allow-list only, plus what the toolkit passes.
  std::unique_ptr<CommandToolkit> strict = std::move(CommandToolkit::New({}).value());
  std::string out = env_of(*strict);
  for (const char* gone : {"OPENAI_API_KEY", "GITHUB_TOKEN", "DB_PASSWORD", "FROM_DOTENV", "HOLDS_MODEL_KEY",
                           "PLAIN_SETTING", "GITHUB_PAT", "PGPASSWORD", "DATABASE_URL", "SMTP_PASS", "MY_APIKEY",
                           "NPM_CONFIG__AUTHTOKEN", "TOKEN=", "SSH_AUTH_SOCK"}) {
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  }
  for (const char* kept : {"PATH=", "HOME=", "LANG=C.UTF-8", "LC_TIME=C"}) {
    EXPECT_NE(out.find(kept), std::string::npos) << kept;
  }
  // -pass-env adds variables by name, even one that holds a token; DB_PASSWORD, which is not
  // named, stays out.
  std::unique_ptr<CommandToolkit> passing =
      std::move(CommandToolkit::New({"-pass-env", "GITHUB_TOKEN,PLAIN_SETTING"}).value());
  out = env_of(*passing);
  EXPECT_NE(out.find("GITHUB_TOKEN=ghp-user-token"), std::string::npos);
  EXPECT_NE(out.find("PLAIN_SETTING=x"), std::string::npos);
  EXPECT_EQ(out.find("DB_PASSWORD"), std::string::npos);

  // Servers the user configures keep their own tokens but never ours; a configured value wins.
  std::vector<std::string> server = EnvironWith({{"FROM_DOTENV", "configured"}});
  std::string joined = Join(server, "\n");
  EXPECT_NE(joined.find("GITHUB_TOKEN=ghp-user-token"), std::string::npos);
  EXPECT_NE(joined.find("FROM_DOTENV=configured"), std::string::npos);
  EXPECT_EQ(joined.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_EQ(joined.find("sk-custom-model-key"), std::string::npos);
  // A child spawned without an environment of its own inherits ours less our secrets.
  Result<RunResult> plain = RunProcess(Context::Background(), SpawnOptions{.argv = {"env"}});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->out.find("dotenv-value"), std::string::npos);
  EXPECT_NE(plain->out.find("GITHUB_TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::toolkits
