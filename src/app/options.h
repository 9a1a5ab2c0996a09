// The command line: options, their parsing, and the help text.
#pragma once

#include <string>
#include <vector>

#include "base/flags.h"
#include "base/result.h"

namespace tarnwick::app {

struct CommandLineOptions {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string mcp;
  std::string mcp_transport;
  std::string mcp_address;
  bool mcp_require_token = true;
  std::string config_file;
  bool config_ui = false;
  std::string task;
  std::string task_report_file;
  bool verbose = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> args;  // the positional words

  // Standard output carries an MCP protocol stream.
  bool Silent() const;
};

// Parses the arguments (without the program name). On a bad or undefined
// option it writes the error and the option list to standard error and ends
// the process with status 2; "-h" prints the help and ends with status 0.
CommandLineOptions parseFlags(const std::vector<std::string>& args);

// The parser behind parseFlags, for tests: the options or the parse error.
Result<CommandLineOptions> ParseOptions(const std::vector<std::string>& args, std::string* listing = nullptr);

std::string HelpText();
void printHelp();

}  // namespace tarnwick::app
