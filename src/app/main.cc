// The entry point: parse the command line, settle the configuration and run
// exactly one mode.
#include <signal.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/mcp_modes.h"
#include "app/modes.h"
#include "app/options.h"
#include "app/startup.h"
#include "app/terminals.h"
#include "base/crypto_state.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/version.h"
#include "logger/logger.h"
#include "terminal/task.h"

namespace tarnwick::app {

namespace {

// Steps registered to run, last first, when main returns normally.
class Deferred {
 public:
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  ~Deferred() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// One task end to end; none when no task was given. Signals cancel the task,
// whose report then carries the cancellation.
std::optional<int> runTaskMode(Runtime& rt, const CommandLineOptions& options) {
  std::string task = options.task.empty() ? Join(options.args, " ") : options.task;
  if (task.empty()) return std::nullopt;
  startReceivers(rt);
  std::shared_ptr<terminal::TaskTerminal> runner =
      terminal::TaskTerminal::New(rt.TerminalOptions(), options.task_report_file);
  terminal::RegisterTerminal(runner);
  auto stop = signals::Subscribe({SIGINT, SIGTERM}, [root = rt.root](int) { root.Cancel(); });
  Status done = runner->Run(rt.root, task);
  if (!done.ok()) {
    logger::Error("{}", done.error());
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) {
  KeepCryptoStateUntilExit();
  signals::Install();
  CommandLineOptions options = parseFlags(std::vector<std::string>(argv + 1, argv + argc));
  logger::SilentMode = options.Silent();
  logger::VerboseMode = options.verbose;

  if (options.version) {
    logger::Print(fmt::format("{} v{}\n", kProductName, kVersion));
    return 0;
  }
  if (options.help) {
    printHelp();
    return 0;
  }
  if (options.config_ui) {
    runConfigMode(options.config_file);
    return 0;
  }

  Runtime rt;  // outlives the deferred steps, which use it
  Deferred deferred;
  config::Config cfg = loadConfig(options.config_file, /*ask=*/!options.Silent());
  auto [system_prompt, servers] = resolveLLMAndPrompt(cfg, options);
  std::function<void(const Context&)> shutdown = initOTel(cfg, options.Silent());
  deferred.Add([shutdown] { shutdown(Context::Background()); });

  if (options.mcp == "toolkits") return runToolkitsMode(servers, system_prompt, options);
  if (options.mcp == "tools" || options.mcp == "hub") return runToolsMode(servers, system_prompt, options);

  rt.cfg = &cfg;
  // A task and the agent server mode cannot start before their tools; the
  // terminals can, and the servers that wait for a sign-in join later.
  bool has_task = !options.task.empty() || !options.args.empty();
  rt.client = createToolkits(servers, cfg, /*wait_for_sign_ins=*/has_task || options.mcp == "agent");
  deferred.Add([client = rt.client] { client->Close(); });
  std::string brief = toolkit::ToolkitsBriefPrompt(servers, *rt.client);
  rt.system_prompts = {system_prompt, brief};
  if (logger::VerboseMode) logger::Info("{}", brief);
  rt.root = Context::WithCancel(Context::Background());
  // The background tasks end on the cancelled root before the toolkits close.
  deferred.Add([&rt] {
    rt.root.Cancel();
    rt.tasks.WaitFor(kShutdownGrace);
  });

  startInbox(rt);
  startLogServer(rt);
  if (options.mcp == "agent") {
    startReceivers(rt);
    return runAgentServerMode(rt, options);
  }
  std::optional<int> task_status = runTaskMode(rt, options);
  if (task_status) return *task_status;
  checkModelEndpoint(cfg.llm);
  return runTerminalsMode(rt);
}

}  // namespace
}  // namespace tarnwick::app

int main(int argc, char** argv) { return tarnwick::app::Main(argc, argv); }
