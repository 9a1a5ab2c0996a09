/*
 * Prepares what the run modes need: configuration, model settings, system prompt, toolkits,
 * telemetry and a probe of the model endpoint. loadConfig comes first; resolveLLMAndPrompt then
 * writes the settled values back into cfg.llm, where createToolkits and checkModelEndpoint read
 * them. Errors that make a start pointless go to Fatal, while a default file that cannot be
 * created or an endpoint that does not answer gives a warning and the program goes on.
 */
#include "app/startup.h"

#include <cstdlib>

#include "app/modes.h"
#include "base/child_env.h"
#include "base/file.h"
#include "base/sandbox.h"
#include "base/strings.h"
#include "base/version.h"
#include "config/paths.h"
#include "http/client.h"
#include "logger/logger.h"
#include "otel/setup.h"
#include "terminal/host.h"
#include "terminal/inbox.h"
#include "toolkits/builtin.h"
#include "tools/path.h"

namespace tarnwick::app {

// _Exit runs no destructors, exit handlers or deferred steps, so threads still at work do not lose
// objects under them. It need not flush stdio either, hence the explicit fflush, which covers all
// open output streams.
void Fatal(const std::string& line) {
  logger::Error("{}", line);
  std::fflush(nullptr);
  std::_Exit(1);
}

// End of input counts as no, so a run without anyone to answer goes on. Case and surrounding space
// are ignored: " Y" is accepted, "yep" is not.
bool askConfigureOnline(std::FILE* in) {
  logger::Print("\nNo config file found. Would you like to configure online via the web interface?\n"
                "Configure online now? [y/N]: ");
  char buf[256];
  if (std::fgets(buf, sizeof buf, in) == nullptr) return false;
  std::string answer = ToLower(TrimSpace(buf));
  return answer == "y" || answer == "yes";
}

// The configuration (keys, commands that run at the next start) and the data
// directory (conversations, tokens) are out of every box's reach, whatever
// directory a toolkit is given.
namespace {

void hideAgentFiles(const std::string& config_path) {
  if (Result<std::string> abs = tools::ExpandPath(config_path); abs.ok()) sandbox::HideFromBoxes(*abs);
  if (Result<std::string> data = config::BaseDataDir(); data.ok()) {
    // Hiding comes after MakeDirs has succeeded, so the directory exists by then even on a first
    // run.
    if (MakeDirs(*data, kPrivateDirMode).ok()) sandbox::HideFromBoxes(*data);
  }
}

}  // namespace

// Gives the parsed file, or an empty configuration when no file can be created or there is nothing
// to load. A file that exists but cannot be loaded is fatal, so a broken configuration is not
// silently replaced by defaults.
config::Config loadConfig(const std::string& config_file, bool ask) {
  Result<std::optional<std::string>> found = config::FindConfigFile(config_file);
  if (!found.ok()) Fatal("Failed to resolve config file: " + found.error().ToString());
  std::string path;
  if (found->has_value()) {
    path = **found;
  } else {
    Result<std::string> created = config::CreateDefaultConfigFile();
    if (!created.ok()) {
      // A read-only working directory (as when another program starts us):
      // run on an empty configuration rather than refuse to start.
      logger::Warning("{}; continuing with an empty configuration", created.error().ToString());
      // This path returns before LoadIfExists, so the .env files are loaded here, ahead of the
      // environment lookups in resolveValue.
      config::LoadDotEnvFiles();
      return config::Config{};
    }
    path = *created;
  }

  // Done before loading, and so before the caller can start a toolkit from this configuration.
  hideAgentFiles(path);
  Result<std::optional<config::Config>> loaded = config::LoadIfExists(path);
  if (!loaded.ok()) Fatal("Failed to load config file: " + loaded.error().ToString());
  if (loaded->has_value()) {
    logger::Info("Loaded config from: {}", path);
    return std::move(**loaded);
  }
  // The caller passes ask as false for a stdio server, whose client could not answer a question.
  if (ask && askConfigureOnline()) {
    // The process ends after the editor closes instead of going on with the empty configuration;
    // what was saved is read at the next start.
    runConfigMode(config_file);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return config::Config{};
}

std::string resolveValue(const std::string& flag_value, const char* env_var, const std::string& config_value,
                         const std::string& default_value) {
  return resolveValueWithFallbackEnv(flag_value, env_var, nullptr, config_value, default_value);
}

// The first non-empty value wins: flag, configuration, the two variables in order, then the
// default. With "a" in the configuration and "b" in the environment the result is "a". A variable
// set to the empty string counts as unset, so an empty OPENAI_MODEL still lets AI_MODEL through.
std::string resolveValueWithFallbackEnv(const std::string& flag_value, const char* env_var,
                                        const char* fallback_env_var, const std::string& config_value,
                                        const std::string& default_value) {
  if (!flag_value.empty()) return flag_value;
  if (!config_value.empty()) return config_value;
  for (const char* name : {env_var, fallback_env_var}) {
    // resolveValue passes null for the second name, and getenv must not be given null.
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return default_value;
}

std::pair<std::string, std::vector<config::MCPServerInfo>> resolveLLMAndPrompt(config::Config& cfg,
                                                                              const CommandLineOptions& options) {
  config::LLMConfig& llm = cfg.llm;
  // "-" stands for "no key", and checkModelEndpoint tests for it before it sends an Authorization
  // header.
  llm.api_key = resolveValue(options.api_key, "OPENAI_API_KEY", llm.api_key, "-");
  // Whatever variable the key came from, no child process inherits it.
  if (llm.api_key.size() >= 8) RegisterSecretValue(llm.api_key);
  // Fallback keys are registered as well; the length test leaves out short values such as the "-"
  // placeholder.
  for (const config::LLMFallback& f : llm.fallbacks) {
    if (f.api_key.size() >= 8) RegisterSecretValue(f.api_key);
  }
  llm.base_url = resolveValue(options.base_url, "OPENAI_BASE_URL", llm.base_url, kDefaultBaseURL);
  llm.model = resolveValueWithFallbackEnv(options.model, "OPENAI_MODEL", "AI_MODEL", llm.model, kDefaultModel);
  llm.reasoning_effort = std::string(TrimSpace(llm.reasoning_effort));

  Result<std::string> prompt = cfg.GetSystemPrompt();
  if (!prompt.ok()) Fatal("Failed to load system prompt from config: " + prompt.error().ToString());
  if (!prompt->empty()) logger::Info("Loaded system prompt from config file");
  return {std::move(prompt).value(), cfg.GetMCPServers()};
}

// The terminals are passed as a function, not as a list, so the host can look them up when it
// needs them, including ones registered after this call.
toolkit::ToolkitFactory ProgramToolkits() {
  return toolkits::BuiltinFactory(terminal::HostOver(terminal::GetAllTerminals, terminal::GlobalInbox()));
}

std::unique_ptr<toolkit::ToolkitSet> createToolkits(const std::vector<config::MCPServerInfo>& servers,
                                                    const config::Config& cfg, bool wait_for_sign_ins) {
  logger::Info("Initializing {} v{} ...", kProductName, kVersion);
  logger::Info("  API Base URL: {}", cfg.llm.base_url);
  logger::Info("  Model: {}", cfg.llm.model);
  std::vector<std::string> names;
  for (const config::MCPServerInfo& s : servers) names.push_back(s.name.empty() ? s.endpoint : s.name);
  logger::Info("  MCP Servers: {}", Join(names, ", "));
  std::unique_ptr<toolkit::ToolkitSet> client = toolkit::NewToolkitSet(servers, ProgramToolkits());
  // Without this wait the count below covers what has been fetched so far, not servers still
  // waiting for a sign-in.
  if (wait_for_sign_ins) client->WaitForSignIns(kSignInWait);
  logger::Success("Fetched {} tools from {} MCP servers", client->tool_count(), servers.size());
  if (logger::VerboseMode) {
    for (const mcp::Tool& tool : client->GetTools()) logger::Tool("  {}: {}", tool.name, tool.description);
  }
  return client;
}

// Without an OTel section the result is a function that does nothing, so the caller can register
// it as a shutdown step without a test. Missing service names and versions are filled into cfg
// itself.
std::function<void(const Context&)> initOTel(config::Config& cfg, bool protocol_on_stdout) {
  if (!cfg.otel) return [](const Context&) {};
  config::OTelConfig& otel = *cfg.otel;
  if (otel.service_name.empty()) otel.service_name = cfg.AgentName().empty() ? "tarnwickd" : cfg.AgentName();
  if (otel.service_version.empty()) otel.service_version = kVersion;
  // When standard output carries the MCP stream, telemetry output goes to standard error, since
  // mixed-in text would break the protocol.
  Result<std::function<void()>> shutdown = otel::Init(otel, protocol_on_stdout ? stderr : stdout);
  if (!shutdown.ok()) Fatal(fmt::format("Failed to initialize OTel: {}", shutdown.error()));
  return [flush = std::move(*shutdown)](const Context&) { flush(); };
}

// Gives a warning and false when no answer comes within the time limits, at most four seconds in
// all. A 401 or 404 still counts as reachable, and so does a redirect, which is why it is not
// followed.
bool checkModelEndpoint(const config::LLMConfig& llm) {
  // Any answer at all, an error status included, shows the endpoint is there.
  http::Request probe{.url = llm.base_url + "/models", .connect_timeout = std::chrono::seconds(2),
                      .total_timeout = std::chrono::seconds(4), .max_response_bytes = 1 << 20,
                      .follow_redirects = false};
  if (llm.api_key != "-" && !llm.api_key.empty()) probe.headers.emplace_back("Authorization", "Bearer " + llm.api_key);
  http::Client client;
  Result<http::Response> answer = client.Do(Context::Background(), probe);
  if (answer.ok()) return true;
  logger::Warning("The model endpoint {} cannot be reached ({}); set it with OPENAI_BASE_URL or [llm] base_url "
                  "in the configuration file",
                  llm.base_url, answer.error().ToString());
  return false;
}

}  // namespace tarnwick::app
