// The run modes that make the process an MCP server: the toolkit hub, the
// flat tools server, and the agent server.
#pragma once

#include <string>
#include <vector>

#include "app/options.h"
#include "app/terminals.h"
#include "config/config.h"

namespace tarnwick::app {

// Each returns the exit status.
int runToolkitsMode(const std::vector<config::MCPServerInfo>& servers, const std::string& system_prompt,
                    const CommandLineOptions& options);
int runToolsMode(const std::vector<config::MCPServerInfo>& servers, const std::string& system_prompt,
                 const CommandLineOptions& options);
int runAgentServerMode(Runtime& rt, const CommandLineOptions& options);

}  // namespace tarnwick::app
