/*
 * Serves the configuration editor until SIGINT or SIGTERM cancels its context; a path that cannot
 * be resolved or a server that fails ends the process through Fatal.
 */
#include "app/modes.h"

#include <csignal>

#include "app/startup.h"
#include "base/signals.h"
#include "config/paths.h"
#include "configweb/server.h"
#include "logger/logger.h"

namespace tarnwick::app {

void runConfigMode(const std::string& config_file) {
  Result<std::string> path = config::ResolveConfigPath(config_file);
  if (!path.ok()) Fatal("Failed to resolve config file: " + path.error().ToString());
  logger::Info("Config file: {}", *path);
  Context ctx = Context::WithCancel(Context::Background());
  auto stop = signals::Subscribe({SIGINT, SIGTERM}, [ctx](int) { ctx.Cancel(); });
  // The loopback address keeps the editor out of reach of other machines.
  configweb::Server server{.host = "127.0.0.1", .port = 8091, .config_path = *path};
  Status served = server.Start(ctx);
  if (!served.ok()) Fatal("Config web server error: " + served.error().ToString());
}

}  // namespace tarnwick::app
