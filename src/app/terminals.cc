/*
 * Builds the configured terminals and runs each on its own detached thread, beside the agent event
 * inbox and the web log server, until the shared root context is cancelled. Each of these threads
 * is counted in rt.tasks before it begins and signs off as its last use of rt, so the final wait
 * knows when rt is free again. Root is cancelled by a signal, by the end of a console or when all
 * terminals have failed. The main thread then gives the tasks a limited time and forces the exit
 * if they overrun.
 */
#include "app/terminals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/random.h"
#include "base/signals.h"
#include "base/strings.h"
#include "config/paths.h"
#include "eventlog/server.h"
#include "logger/logger.h"
#include "terminal/autopilot.h"
#include "terminal/console.h"
#include "terminal/feishu.h"
#include "terminal/inbox.h"
#include "terminal/qq.h"
#include "terminal/web.h"
#include "terminal/weixin.h"

namespace tarnwick::app {

namespace {

// The access token a page server requires, "" when its entry turns it off.
std::string PageAccessToken(bool required, std::string_view name) {
  if (!required) {
    logger::Warning("{}: require_token = false: any process on this machine can use it", name);
    return "";
  }
  Result<std::string> token = config::AccessToken();
  if (token.ok()) return *token;
  // Never open for want of the file: a token for this run only.
  logger::Warning("{}: cannot keep the access token ({}); the address printed now works for this run only", name,
                  token.error());
  // A function static is set once, so all page servers that fall back here during a run share one
  // token.
  static const std::string run_token = RandomHex(16);
  return run_token;
}

}  // namespace

// Copies the model settings into a new immutable object on each call, so later changes to cfg->llm
// do not reach the holders of an earlier result. cfg must be set before the call.
terminal::TerminalOptions Runtime::TerminalOptions() const {
  return terminal::TerminalOptions{client, std::make_shared<const config::LLMConfig>(cfg->llm), system_prompts,
                                   cfg->config_dir, cfg->AgentName()};
}

void startInbox(Runtime& rt) {
  rt.client->SetAgentEventHandler([](const event::AgentEvent& e) { terminal::GlobalInbox().Push(e); });
  // Counted before the thread exists: with Add inside it, a wait could find zero tasks and return
  // while the thread was still starting. The other threads below follow the same order.
  rt.tasks.Add();
  // rt is held by reference and must outlive the thread; root is a copy of the handle and shares
  // the same cancellation state.
  std::thread([&rt, root = rt.root] {
    terminal::GlobalInbox().Run(root);
    rt.tasks.Done();
  }).detach();
}

void startReceivers(Runtime& rt) { rt.client->StartReceivers(rt.root); }

void startLogServer(Runtime& rt) {
  // Without a log section there is no log server, and a failure to create one is logged while the
  // program goes on.
  if (!rt.cfg->log) return;
  Result<std::string> base = config::BaseDataDir();
  Result<std::unique_ptr<eventlog::Server>> server = eventlog::Server::New({
      .host = std::string(TrimSpace(rt.cfg->log->host)),
      .port = static_cast<int>(rt.cfg->log->port),
      .auto_open = rt.cfg->log->auto_open,
      .agent_name = rt.cfg->AgentName(),
      .base_data_dir = base.ok() ? *base : std::string(),
      .allowed_hosts = rt.cfg->log->allowed_hosts,
      .access_token = PageAccessToken(rt.cfg->log->require_token, "Web logs"),
      .prices = rt.cfg->log->prices,
  });
  if (!server.ok()) {
    logger::Error("Web logs server init error: {}", server.error());
    return;
  }
  rt.tasks.Add();
  // The thread owns the server. Close follows when Start returns and comes before the sign-off, so
  // the shutdown wait covers the closing too.
  std::thread([&rt, s = std::shared_ptr<eventlog::Server>(std::move(server).value()), root = rt.root] {
    Status served = s->Start(root);
    if (!served.ok()) logger::Error("Web logs server error: {}", served.error());
    s->Close();
    rt.tasks.Done();
  }).detach();
}

// Makes one terminal per usable entry, in the order of the configuration, and starts none of them.
// Unusable entries are skipped, so the result may be shorter than the list: three entries, one of
// an unknown type, give at most two terminals.
std::vector<std::shared_ptr<terminal::Terminal>> buildTerminals(const Runtime& rt) {
  std::vector<std::shared_ptr<terminal::Terminal>> built;
  terminal::TerminalOptions options = rt.TerminalOptions();
  if (rt.cfg->terminals.empty()) {
    // With no entries, one autopilot without settings of its own stands in. If it cannot be made
    // the list stays empty, and runTerminalsMode ends with status 1.
    Result<std::shared_ptr<terminal::AutopilotTerminal>> autopilot = terminal::AutopilotTerminal::New(options, std::nullopt);
    if (autopilot.ok()) built.push_back(*autopilot);
    return built;
  }
  for (const config::TerminalConfig& entry : rt.cfg->terminals) {
    if (entry.type == "console") {
      built.push_back(terminal::ConsoleTerminal::New(options));
    } else if (entry.type == "autopilot") {
      // Creating this type can fail, so its result is checked before it joins the list; the other
      // types hand back the terminal directly.
      Result<std::shared_ptr<terminal::AutopilotTerminal>> autopilot = terminal::AutopilotTerminal::New(
          options,
          terminal::AutopilotConfig{entry.host, static_cast<int>(entry.port), entry.auto_open, entry.allowed_hosts,
                                    PageAccessToken(entry.require_token, "Autopilot")});
      if (autopilot.ok()) {
        built.push_back(*autopilot);
      } else {
        logger::Warning("Skipping the {} terminal: {}", entry.type, autopilot.error());
      }
    } else if (entry.type == "web") {
      built.push_back(terminal::WebTerminal::New(
          options, terminal::WebOptions{entry.host, static_cast<int>(entry.port), entry.base_url, entry.auto_open,
                                        rt.cfg->LocaleName(), entry.allowed_hosts,
                                        PageAccessToken(entry.require_token, "Web chat")}));
    } else if (entry.type == "weixin") {
      built.push_back(terminal::WeixinTerminal::New(
          options, platform::weixin::Config{entry.base_url, entry.cdn_base_url, entry.bot_token, entry.ilink_bot_id,
                                            entry.ilink_user_id}));
    } else if (entry.type == "qq") {
      built.push_back(terminal::QQTerminal::New(
          options, platform::qq::Config{entry.app_id, entry.app_secret, entry.user_open_id, entry.group_id,
                                        entry.media_proxy_url, entry.base_url, entry.token_url}));
    } else if (entry.type == "feishu") {
      built.push_back(terminal::FeishuTerminal::New(
          options, platform::feishu::Config{.app_id = entry.app_id,
                                            .app_secret = entry.app_secret,
                                            .user_open_id = entry.user_open_id,
                                            .bot_open_id = entry.bot_open_id,
                                            .base_url = entry.base_url},
          platform::feishu::ReceiverOptions{.filter_group_senders = entry.group_user_filter}));
    } else {
      logger::Warning("Unknown terminal type: {}, skipping", entry.type);
    }
  }
  return built;
}

namespace {

// Starts one thread per terminal and returns without waiting. The failure counter is shared with
// runTerminals, which reads it for the exit status; the shared pointer keeps it alive for as long
// as a thread may add to it.
void startTerminals(Runtime& rt, const std::vector<std::shared_ptr<terminal::Terminal>>& terminals,
                    std::shared_ptr<std::atomic<int>> failed) {
  std::vector<std::string> types;
  for (const auto& t : terminals) types.push_back(t->Type());
  logger::Info("Starting {} terminals: {}", terminals.size(), Join(types, ", "));
  if (!terminal::pickTerminal(terminals)) {
    logger::Warning("No terminal can take agent events (timers, messages from toolkits): they wait in the inbox; "
                    "add a console or autopilot terminal to handle them");
  }
  for (const auto& t : terminals) {
    rt.tasks.Add();
    std::thread([&rt, t, failed, total = static_cast<int>(terminals.size()), root = rt.root] {
      Status s = t->Start(root);
      // An error counts as a failure only while root is running; one that arrives during the
      // shutdown is taken as part of it.
      if (!s.ok() && !s.error().IsCancellation() && !root.Done()) {
        logger::Error("{} terminal error: {}", t->Type(), s.error());
        // With every terminal down there is nothing left to run.
        if (++*failed == total) {
          logger::Error("All terminals failed to start");
          root.Cancel();
        }
      }
      // The end of a console, with or without an error, stops the whole program even while other
      // terminals run.
      if (t->Type() == "console") root.Cancel();
      rt.tasks.Done();
    }).detach();
  }
}

// The first signal starts the shutdown, the second ends the process at once.
std::unique_ptr<signals::Subscription> WatchSignals(Runtime& rt, bool has_console) {
  // Copies of the handler share this counter, so they all count the same signals.
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto on_signal = [&rt, seen](int) {
    if (++*seen == 1) {
      logger::Info("Shutting down (press Ctrl+C again to force exit)...");
      rt.root.Cancel();
      return;
    }
    logger::Warning("Forcing immediate exit");
    // Skips destructors and exit handlers, so a shutdown that hangs cannot hold this up.
    std::_Exit(1);
  };
  // With a console the interrupt key belongs to it; only termination shuts down.
  return has_console ? signals::Subscribe({SIGTERM}, on_signal) : signals::Subscribe({SIGTERM, SIGINT}, on_signal);
}

// Waits for the terminals to stop after the root is cancelled; returns the exit status.
int waitTerminalsDown(Runtime& rt) {
  rt.root.Wait();
  // The count includes the inbox worker and the log server, so they share the grace period with
  // the terminals.
  if (rt.tasks.WaitFor(kShutdownGrace)) return 0;
  logger::Warning("Some terminals did not stop within {}; forcing exit", FormatDuration(kShutdownGrace));
  // _Exit need not flush the C streams, so buffered output is written out first.
  std::fflush(nullptr);
  // Returning instead would let the caller release rt while detached threads still refer to it.
  std::_Exit(1);
}

}  // namespace

int runTerminalsMode(Runtime& rt) {
  std::vector<std::shared_ptr<terminal::Terminal>> terminals = buildTerminals(rt);
  for (const std::shared_ptr<terminal::Terminal>& t : terminals) terminal::RegisterTerminal(t);
  if (terminals.empty()) {
    logger::Error("No valid terminals configured");
    return 1;
  }
  // Only now: a toolkit's receiver checks that no terminal serves its bot.
  startReceivers(rt);
  return runTerminals(rt, terminals);
}

int runTerminals(Runtime& rt, const std::vector<std::shared_ptr<terminal::Terminal>>& terminals) {
  bool has_console = false;
  for (const auto& t : terminals) has_console = has_console || t->Type() == "console";
  auto failed = std::make_shared<std::atomic<int>>(0);
  // Subscribed before the terminals start and held until the return, so an early signal is seen
  // and a second one can still force the exit during the grace period.
  auto watch = WatchSignals(rt, has_console);
  startTerminals(rt, terminals, failed);
  int status = waitTerminalsDown(rt);
  // Three failures among three terminals give 1; two failures and then a signal give the 0 of an
  // orderly stop.
  return *failed == static_cast<int>(terminals.size()) ? 1 : status;
}

}  // namespace tarnwick::app
