// The entry point: parse the command line, settle the configuration and run
// exactly one mode.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/modes.h"
#include "app/options.h"
#include "app/startup.h"
#include "base/strings.h"
#include "base/version.h"
#include "logger/logger.h"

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

int Main(int argc, char** argv) {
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

  Deferred deferred;
  config::Config cfg = loadConfig(options.config_file, /*ask=*/!options.Silent());
  auto [system_prompt, servers] = resolveLLMAndPrompt(cfg, options);
  std::function<void(const Context&)> shutdown = initOTel(cfg);
  deferred.Add([shutdown] { shutdown(Context::Background()); });

  if (options.mcp == "toolkits") ModeNotBuilt("toolkit hub server (--mcp toolkits)");
  if (options.mcp == "tools" || options.mcp == "hub") ModeNotBuilt("tools server (--mcp tools)");

  std::shared_ptr<mcpclient::MultiClientWrapper> client = createMCPClient(servers, cfg);
  deferred.Add([client] { client->Close(); });
  std::string brief = mcpclient::ToolkitsBriefPrompt(servers, *client);
  std::vector<std::string> system_prompts = {system_prompt, brief};
  if (logger::VerboseMode) logger::Info("{}", brief);
  Context root = Context::WithCancel(Context::Background());
  deferred.Add([root] { root.Cancel(); });

  if (options.mcp == "agent") ModeNotBuilt("agent server (--mcp agent)");
  std::string task = options.task.empty() ? Join(options.args, " ") : options.task;
  if (!task.empty()) ModeNotBuilt("task mode (--task)");
  ModeNotBuilt("terminal mode");
}

}  // namespace
}  // namespace tarnwick::app

int main(int argc, char** argv) { return tarnwick::app::Main(argc, argv); }
