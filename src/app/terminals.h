// Terminal mode and the background tasks every session-running mode starts:
// the agent event inbox with the toolkits' receivers, the event log server,
// the terminals, and the shutdown on signals.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "terminal/terminal.h"
#include "toolkit/toolkit_set.h"

namespace tarnwick::app {

// Shared by the modes that run sessions.
struct Runtime {
  Context root;  // cancelled by the first signal or the end of the console
  WaitGroup tasks;
  std::shared_ptr<toolkit::ToolkitSet> client;
  const config::Config* cfg = nullptr;
  std::vector<std::string> system_prompts;

  terminal::TerminalOptions TerminalOptions() const;
};

// The inbox and its worker; agent events wait in it until terminals run.
void startInbox(Runtime& rt);
// The toolkits' receivers (chat platforms, pages, contacts): after the
// terminals are built, so that a receiver can refuse a bot a terminal serves.
void startReceivers(Runtime& rt);
void startLogServer(Runtime& rt);

std::vector<std::shared_ptr<terminal::Terminal>> buildTerminals(const Runtime& rt);

// Builds, starts and waits for the terminals; returns the exit status.
int runTerminalsMode(Runtime& rt);
// Starts the given terminals and waits until they are down after the root is
// cancelled; returns the exit status.
int runTerminals(Runtime& rt, const std::vector<std::shared_ptr<terminal::Terminal>>& terminals);

// How long terminals get to stop after the shutdown starts.
inline constexpr std::chrono::seconds kShutdownGrace{10};

}  // namespace tarnwick::app
