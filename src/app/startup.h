// Start-up steps shared by every run mode: configuration, model settings,
// system prompt and telemetry. Each step ends the process with one error line
// and status 1 when it cannot go on.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/options.h"
#include "base/context.h"
#include "config/config.h"
#include "toolkit/toolkit_set.h"

namespace tarnwick::app {

// Writes the error line (unless silent) and ends the process with status 1.
[[noreturn]] void Fatal(const std::string& line);

// Finds, loads or creates the configuration. When an explicitly named file
// does not exist the user is asked whether to configure it in the browser;
// with ask false (standard input carries a protocol) the answer is no.
config::Config loadConfig(const std::string& config_file, bool ask);
// The yes/no question on standard input; a read failure is no.
bool askConfigureOnline(std::FILE* in = stdin);

// The first non-empty of the option, the configuration, the environment
// variable(s) and the default.
std::string resolveValue(const std::string& flag_value, const char* env_var, const std::string& config_value,
                         const std::string& default_value);
std::string resolveValueWithFallbackEnv(const std::string& flag_value, const char* env_var,
                                        const char* fallback_env_var, const std::string& config_value,
                                        const std::string& default_value);

inline constexpr const char* kDefaultBaseURL = "http://127.0.0.1:11434/v1";
inline constexpr const char* kDefaultModel = "qwen3.5";

// Settles cfg.llm's base URL, key and model; loads the system prompt; returns
// it with the resolved toolkit entries.
std::pair<std::string, std::vector<config::MCPServerInfo>> resolveLLMAndPrompt(config::Config& cfg,
                                                                               const CommandLineOptions& options);

// The factory of every toolkit the program builds: the built-in toolkits
// with the program's terminals and inbox as their host, and external servers.
toolkit::ToolkitFactory ProgramToolkits();

// How long a start that cannot go on without every server (a task, the MCP
// server modes) waits for the servers a person has to sign in to: the
// sign-in's own limit and a little more.
constexpr std::chrono::minutes kSignInWait{6};

// Builds the configured toolkits into one set, with the start-up lines;
// with wait_for_sign_ins, the servers that wait for a sign-in are waited for
// (up to kSignInWait), else they join later.
std::unique_ptr<toolkit::ToolkitSet> createToolkits(const std::vector<config::MCPServerInfo>& servers,
                                                    const config::Config& cfg, bool wait_for_sign_ins);

// Fills the telemetry defaults and starts telemetry; returns its shutdown.
// Spans of the "stdout" exporter go to standard error when standard output
// carries a protocol. A configuration error ends the process (Fatal).
std::function<void(const Context&)> initOTel(config::Config& cfg, bool protocol_on_stdout = false);
// Asks the model endpoint once at start; when it cannot be reached, one
// warning names the URL and how to set it, and the program goes on.
bool checkModelEndpoint(const config::LLMConfig& llm);

}  // namespace tarnwick::app
