// The configuration: one TOML file, fed by .env files and ${NAME}
// placeholders. Every section is optional; an unknown key is ignored and a
// value of the wrong type is an error naming the key and its line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwick::config {

struct AgentConfig {
  std::string name;
  std::string locale_name;
  std::string description;
};

// A [[llm.fallbacks]] entry: another endpoint, and the model settings it
// sets for itself; what it leaves out is the primary's.
struct LLMFallback {
  std::string base_url;
  std::string api_key;  // empty: the primary's key, for the primary's URL only
  std::string model;
  std::optional<float> temperature;
  std::optional<bool> thinking;
  std::optional<bool> vision;
  std::optional<bool> stream;
  std::string reasoning_effort;
  int64_t context_window = 0;
};

struct LLMConfig {
  std::string base_url;
  std::string api_key;
  std::string model;
  bool vision = false;
  bool stream = false;
  std::optional<float> temperature;
  std::optional<bool> thinking;
  std::string reasoning_effort;
  int64_t auto_compact_threshold = 0;
  int64_t max_iterations = 0;
  // How often a turn nobody can be asked about (no person at a console)
  // goes on by itself at the iteration limit before it stops.
  int64_t max_auto_continues = 0;
  int64_t retry_count = 0;
  // Seconds to wait for the model endpoint's connection, and for the next
  // byte of an answer (a stream that keeps sending is never cut).
  int64_t connect_timeout = 0;
  int64_t read_timeout = 0;
  // Endpoints tried in order when a call fails with 429, a 5xx, a time-out
  // or a refused connection (after this endpoint's retries).
  std::vector<LLMFallback> fallbacks;
  // Seconds an endpoint that failed is skipped (its Retry-After when sent).
  int64_t fallback_cooldown = 0;
  // The model's context window in tokens; 0: unknown, nothing is fitted.
  int64_t context_window = 0;
  // Percent of the window a request may fill before the turn makes room.
  int64_t context_high_mark = 0;

  // The settings with their defaults applied.
  int64_t AutoCompactThreshold() const { return auto_compact_threshold > 0 ? auto_compact_threshold : 102400; }
  int64_t MaxIterations() const { return max_iterations > 0 ? max_iterations : 10; }
  int64_t MaxAutoContinues() const { return max_auto_continues > 0 ? max_auto_continues : 3; }
  int64_t ConnectTimeout() const { return connect_timeout > 0 ? connect_timeout : 30; }
  int64_t ReadTimeout() const { return read_timeout > 0 ? read_timeout : 300; }
  int64_t FallbackCooldown() const { return fallback_cooldown > 0 ? fallback_cooldown : 60; }
  int64_t ContextHighMark() const { return context_high_mark > 0 && context_high_mark <= 100 ? context_high_mark : 90; }

  // The endpoints in the order they are tried: this one (without its
  // fallbacks), then each fallback over this one's settings.
  std::vector<LLMConfig> Endpoints() const;
};

struct PromptConfig {
  std::string system;
  std::string file;
};

struct TerminalConfig {
  std::string type;
  std::string app_id;
  std::string app_secret;
  std::string user_open_id;
  std::string bot_open_id;
  std::string group_id;
  std::string media_proxy_url;
  std::string base_url;
  std::string token_url;
  std::string cdn_base_url;
  std::string bot_token;
  std::string ilink_bot_id;
  std::string ilink_user_id;
  std::string host;
  int64_t port = 0;
  bool auto_open = false;
  std::vector<std::string> allowed_hosts;  // page servers: Host names of a reverse proxy
  bool require_token = true;               // page servers: the access token (off: anyone on this machine)
  bool group_user_filter = false;          // Feishu: in groups too, only user_open_id's messages count
};

using StringMap = std::map<std::string, std::string>;

// The kernel sandbox of an external server started as a process
// (base/sandbox.h); mode "" or "off" runs it outside.
struct SandboxSettings {
  std::string mode;
  bool network = true;
  std::vector<std::string> read_write, read_only;
};

// Signing in to a server over HTTP that asks for it (mcp/oauth.h). All
// empty: the client registers itself and a person signs in in the browser.
struct OAuthSettings {
  std::string client_id;
  std::string client_secret;
  std::string private_key;  // a PEM key file, instead of the secret
  std::string grant;        // "authorization_code" (empty) or "client_credentials"
  std::string scope;
};

struct MCPServer {
  std::string name;
  std::string description;
  std::string endpoint;
  std::vector<std::string> args;
  StringMap env;
  StringMap http_headers;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> denied_tools;
  std::string workdir;
  bool disallow_agent_event = false;
  SandboxSettings sandbox;
  OAuthSettings oauth;
};

struct MCPConfig {
  std::vector<MCPServer> servers;
};

// A toolkit entry resolved for use.
struct MCPServerInfo {
  std::string name;
  std::string description;
  std::string endpoint;
  std::vector<std::string> args;
  StringMap env;
  StringMap http_headers;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> denied_tools;
  std::string work_dir;
  std::string config_dir;
  std::string agent_name;
  std::string locale_name;
  bool disallow_agent_event = false;
  SandboxSettings sandbox;
  OAuthSettings oauth;
};

// What a model costs per million tokens, in the user's currency.
struct ModelPrice {
  double prompt = 0;
  double completion = 0;
};

struct LogConfig {
  std::string host;
  int64_t port = 0;
  bool auto_open = false;
  std::vector<std::string> allowed_hosts;
  bool require_token = true;                 // the access token (off: anyone on this machine reads the events)
  std::map<std::string, ModelPrice> prices;  // [log.prices."<model>"]: the usage page shows costs
};

struct OTelExporterConfig {
  struct Otlp {
    std::string protocol;
    std::string endpoint;
    bool insecure = false;
    StringMap headers;
  };
  struct Langfuse {
    std::string host;
    std::string public_key;
    std::string secret_key;
  };
  std::string type;
  Otlp otlp;
  Langfuse langfuse;
};

struct OTelConfig {
  struct Traces {
    bool enabled = false;
    double sample_ratio = 0;
  };
  struct Metrics {
    bool enabled = false;
  };
  std::string service_name;
  std::string service_version;
  int64_t max_attribute_bytes = 0;  // longer attribute values are cut; 0: 64 KiB
  std::vector<OTelExporterConfig> exporters;
  std::optional<OTelExporterConfig> exporter;
  Traces traces;
  Metrics metrics;

  // exporters when non-empty, else the single exporter when present.
  std::vector<OTelExporterConfig> AllExporters() const;
};

struct Config {
  std::optional<AgentConfig> agent;
  LLMConfig llm;  // present even when the file has no [llm]
  std::optional<OTelConfig> otel;
  std::optional<PromptConfig> prompt;
  std::vector<TerminalConfig> terminals;
  std::optional<MCPConfig> mcp;
  std::optional<LogConfig> log;
  std::string config_dir;  // directory of the loaded file; not part of the file

  std::string AgentName() const;
  std::string LocaleName() const;  // locale_name, else name
  // [prompt] system, else the [prompt] file's content, else PROMPT.md beside
  // the configuration file, else empty.
  Result<std::string> GetSystemPrompt() const;
  std::vector<MCPServerInfo> GetMCPServers() const;
  std::string ResolveWorkDir(const std::string& dir) const;
  Result<std::string> DataDir(const std::string& subdir) const;
};

// Parses configuration text (placeholders already expanded); source names
// the file in messages.
Result<Config> Parse(const std::string& text, const std::string& source);

// Reads the .env files into the environment, reads the file, expands
// placeholders, parses, and sets config_dir.
Result<Config> Load(const std::string& path);
// none when the file does not exist.
Result<std::optional<Config>> LoadIfExists(const std::string& path);

// Replaces every ${NAME} by the variable's value (empty when unset);
// ${OPENAI_MODEL} falls back to AI_MODEL. The value is escaped for the TOML
// string it stands in; where it cannot be held as it is (a quote or a line
// break in a '...' string, anything but a plain number, boolean or date
// outside a string) the expansion fails, naming the placeholder and its line.
Result<std::string> ExpandPlaceholders(const std::string& text);

}  // namespace tarnwick::config
