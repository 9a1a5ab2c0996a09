/*
 * Turns the argument list into a CommandLineOptions and builds the help text from the same flag
 * definitions. Define ties the flags to fields and defaults, and both ParseOptions and Listing go
 * through it, so the parser and the printed list cannot drift apart. ParseOptions hands errors
 * back as a value, while parseFlags prints them and ends the process.
 */
#include "app/options.h"

#include <fmt/core.h>

#include <cstdlib>

#include "base/version.h"
#include "logger/logger.h"

namespace tarnwick::app {

namespace {

// The flag set is given pointers into o, so o must stay in place until parsing is done. An empty
// default for the URL, key and model means "not given", which lets resolveValue go on to the
// configuration and the environment.
void Define(FlagSet& flags, CommandLineOptions& o) {
  flags.String("base-url", &o.base_url, "", "OpenAI API base URL (default: $OPENAI_BASE_URL)");
  flags.String("api-key", &o.api_key, "", "OpenAI API key (default: $OPENAI_API_KEY)");
  flags.String("model", &o.model, "", "AI model to use (default: $OPENAI_MODEL)");
  flags.String("mcp", &o.mcp, "", "Run as an MCP server: agent, tools or toolkits (default: empty, i.e. non-MCP mode)");
  flags.String("mcp-transport", &o.mcp_transport, "stdio", "MCP server transport: stdio or http (used when --mcp is set)");
  flags.String("mcp-address", &o.mcp_address, "127.0.0.1:8080", "MCP server listen address (for http mode)");
  flags.Bool("mcp-require-token", &o.mcp_require_token, true,
             "Require the access token of the data directory from MCP clients (http mode)");
  flags.String("config-file", &o.config_file, "", "Path to TOML config file (default: tarnwick.toml in cwd)");
  flags.Bool("config-ui", &o.config_ui, false, "Run the web-based config management interface and exit");
  flags.String("task", &o.task, "", "Run a single task and exit");
  flags.String("task-report-file", &o.task_report_file, "", "Save task report (JSON) to this file");
  flags.Bool("verbose", &o.verbose, false, "Enable verbose tool call logging");
  flags.Bool("help", &o.help, false, "Show help");
  flags.Bool("version", &o.version, false, "Show version information");
}

// The options object only gives Define addresses to bind; nothing is parsed into it.
std::string Listing() {
  FlagSet flags("tarnwick");
  CommandLineOptions unused;
  Define(flags, unused);
  return flags.Defaults();
}

}  // namespace

// Both halves matter: the transport defaults to "stdio" even without --mcp, so testing it alone
// would silence an ordinary run, and "agent" over "http" leaves standard output free and gives
// false.
bool CommandLineOptions::Silent() const {
  bool server = mcp == "hub" || mcp == "agent" || mcp == "tools" || mcp == "toolkits";
  return server && mcp_transport == "stdio";
}

Result<CommandLineOptions> ParseOptions(const std::vector<std::string>& args, std::string* listing) {
  CommandLineOptions o;
  FlagSet flags("tarnwick");
  Define(flags, o);
  // Filled before parsing, because parseFlags prints the listing exactly when parsing fails.
  if (listing != nullptr) *listing = flags.Defaults();
  Status parsed = flags.Parse(args);
  if (!parsed.ok()) {
    // A help request arrives as a failed parse; it becomes a success with help set, so the caller
    // prints the help instead of an error.
    if (flags.help_requested()) o.help = true;
    else return std::move(parsed).error();
  }
  o.args = flags.args();
  return o;
}

CommandLineOptions parseFlags(const std::vector<std::string>& args) {
  std::string listing;
  Result<CommandLineOptions> o = ParseOptions(args, &listing);
  if (!o.ok()) {
    std::string text = o.error().ToString() + "\nUsage of tarnwick:\n" + listing;
    std::fputs(text.c_str(), stderr);
    std::exit(2);
  }
  return std::move(o).value();
}

std::string HelpText() {
  std::string text = fmt::format("{} v{} - Command Line Options:\n\n", kProductName, kVersion);
  text += Listing();
  text +=
      "\n"
      "Environment Variables:\n"
      "  OPENAI_BASE_URL  OpenAI API base URL\n"
      "  OPENAI_API_KEY   OpenAI API key\n"
      "  OPENAI_MODEL     AI model to use\n"
      "\n"
      "Config File (TOML):\n"
      "  Default: tarnwick.toml (in current directory)\n"
      "  Use --config-file to specify a different path\n"
      "\n"
      "Config Management:\n"
      "  --config-ui  Start the web-based config management interface\n";
  return text;
}

void printHelp() { logger::Print(HelpText()); }

}  // namespace tarnwick::app
