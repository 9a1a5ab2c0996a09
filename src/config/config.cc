/*
 * Turns a configuration path into a Config and derives settings from it. Load works in a fixed
 * order: .env files into the environment, file text, placeholder expansion, Parse, and last
 * config_dir, against which relative server paths and PROMPT.md are later resolved. Expansion
 * works on the raw text before any TOML is parsed, so each value is escaped or refused by the kind
 * of string, comment or bare spot its placeholder stands in. The Config methods work out their
 * answers on each call and change nothing.
 */
#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/file.h"
#include "config/paths.h"
#include "config/placeholders.h"
#include "tools/path.h"

namespace tarnwick::config {

std::vector<OTelExporterConfig> OTelConfig::AllExporters() const {
  if (!exporters.empty()) return exporters;
  if (exporter) return {*exporter};
  return {};
}

std::vector<LLMConfig> LLMConfig::Endpoints() const {
  std::vector<LLMConfig> out;
  // The full copy carries over settings a fallback cannot set, such as retry_count and the
  // timeouts; clearing fallbacks keeps the returned entries from holding a chain of their own.
  LLMConfig primary = *this;
  primary.fallbacks.clear();
  out.push_back(primary);
  for (const LLMFallback& f : fallbacks) {
    // Starts from primary, not from the entry before it, so a model set by the first fallback does
    // not leak into the second.
    LLMConfig e = primary;
    // Must come before the key is chosen, since that test looks at the new URL. A fallback with
    // another URL and no api_key ends with an empty key; one that only changes the model keeps the
    // primary's.
    if (!f.base_url.empty()) e.base_url = f.base_url;
    // The primary's key goes to the primary's endpoint only.
    if (!f.api_key.empty() || e.base_url != base_url) e.api_key = f.api_key;
    if (!f.model.empty()) e.model = f.model;
    if (f.temperature) e.temperature = f.temperature;
    if (f.thinking) e.thinking = f.thinking;
    if (f.vision) e.vision = *f.vision;
    if (f.stream) e.stream = *f.stream;
    if (!f.reasoning_effort.empty()) e.reasoning_effort = f.reasoning_effort;
    // 0 counts as not set, so a fallback cannot turn a known window back into an unknown one.
    if (f.context_window > 0) e.context_window = f.context_window;
    out.push_back(std::move(e));
  }
  return out;
}

std::string Config::AgentName() const { return agent ? agent->name : ""; }

std::string Config::LocaleName() const {
  if (!agent) return "";
  return agent->locale_name.empty() ? agent->name : agent->locale_name;
}

Result<std::string> Config::GetSystemPrompt() const {
  if (prompt && !prompt->system.empty()) return prompt->system;
  if (prompt && !prompt->file.empty()) {
    Result<std::string> path = tools::ExpandPath(prompt->file);
    if (!path.ok()) return std::move(path).error().Wrapf("failed to resolve prompt file path {}", prompt->file);
    return ReadFile(*path).Wrapf("failed to read prompt file {}", *path);
  }
  if (!config_dir.empty()) {
    // PROMPT.md is optional: a failed read falls through to the empty prompt, while a failure on a
    // file named in [prompt] is returned.
    Result<std::string> text = ReadFile(tools::JoinPath(config_dir, "PROMPT.md"));
    if (text.ok()) return text;
  }
  return std::string();
}

std::string Config::ResolveWorkDir(const std::string& dir) const {
  // Empty stays empty, so an unset directory does not turn into config_dir.
  if (dir.empty()) return "";
  Result<std::string> expanded = tools::ExpandPath(dir);
  std::string path = expanded.ok() ? *expanded : dir;
  if (tools::IsAbsolutePath(path) || config_dir.empty()) return path;
  return tools::JoinPath(config_dir, path);
}

std::vector<MCPServerInfo> Config::GetMCPServers() const {
  std::vector<MCPServerInfo> out;
  if (!mcp) return out;
  for (const MCPServer& s : mcp->servers) {
    MCPServerInfo info;
    info.name = s.name.empty() ? s.endpoint : s.name;
    info.description = s.description;
    info.endpoint = s.endpoint;
    info.args = s.args;
    info.env = s.env;
    info.http_headers = s.http_headers;
    info.allowed_tools = s.allowed_tools;
    info.denied_tools = s.denied_tools;
    info.work_dir = ResolveWorkDir(s.workdir);
    info.config_dir = config_dir;
    info.agent_name = AgentName();
    info.locale_name = LocaleName();
    info.disallow_agent_event = s.disallow_agent_event;
    info.sandbox = s.sandbox;
    info.oauth = s.oauth;
    info.oauth.private_key = ResolveWorkDir(s.oauth.private_key);
    // Edits info's copy; the entries in mcp keep their paths as written, so a repeated call starts
    // from the same input.
    for (std::string& p : info.sandbox.read_write) p = ResolveWorkDir(p);
    for (std::string& p : info.sandbox.read_only) p = ResolveWorkDir(p);
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::string> Config::DataDir(const std::string& subdir) const { return DefaultDataDir(config_dir, subdir); }

namespace {

std::string PlaceholderValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable that is set but empty also falls back to AI_MODEL.
  if ((value == nullptr || *value == '\0') && name == "OPENAI_MODEL") value = std::getenv("AI_MODEL");
  return value != nullptr ? value : "";
}

// The value made fit for where its placeholder stands, so that a value can
// never end its string and add keys of its own.
Result<std::string> FitValue(const std::string& value, PlaceholderPlace place, const std::string& name, int line) {
  auto refuse = [&](const char* why) {
    return Error(fmt::format("placeholder ${{{}}} on line {}: its value {}", name, line, why),
                 ErrorCode::kInvalidArgument);
  };
  std::string out;
  switch (place) {
    case PlaceholderPlace::kBasic:
    case PlaceholderPlace::kMultiBasic:
      for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
      }
      return out;
    case PlaceholderPlace::kLiteral:
      // Literal strings have no escapes in TOML, so a quote or line break cannot be rewritten,
      // only refused.
      if (value.find_first_of("'\r\n") != std::string::npos) {
        return refuse("cannot stand in a '...' string (it holds a quote or a line break); use \"...\"");
      }
      return value;
    case PlaceholderPlace::kMultiLiteral:
      if (value.find("'''") != std::string::npos) return refuse("cannot stand in a '''...''' string");
      return value;
    case PlaceholderPlace::kComment:
      // A line break would end the comment and turn the rest of the value into configuration.
      for (char c : value) out += (c == '\n' || c == '\r') ? ' ' : c;
      return out;
    case PlaceholderPlace::kBare:
      for (char c : value) {
        // Lets 3.5, true and 10:30:00 through, but no quote, bracket, equals sign, space or line
        // break. The cast is needed because isalnum is undefined for negative chars.
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("_-+.:").find(c) == std::string_view::npos) {
          return refuse("is not a plain number, boolean or date; put the placeholder in quotes");
        }
      }
      return value;
  }
  return value;
}

}  // namespace

Result<std::string> ExpandPlaceholders(const std::string& text) {
  return ReplacePlaceholders(text, [](const std::string& name, PlaceholderPlace place, int line) {
    return FitValue(PlaceholderValue(name), place, name, line);
  });
}

Result<Config> Load(const std::string& path) {
  LoadDotEnvFiles();
  Result<std::string> expanded = tools::ExpandPath(path);
  if (!expanded.ok()) return std::move(expanded).error().Wrapf("failed to resolve config path {}", path);
  std::string raw = TRY(ReadFile(*expanded).Wrapf("failed to read config file {}", *expanded));
  std::string text = TRY(ExpandPlaceholders(raw).Wrapf("failed to parse config file {}", *expanded));
  Config cfg = TRY(Parse(text, *expanded).Wrapf("failed to parse config file {}", *expanded));
  cfg.config_dir = tools::DirName(*expanded);
  return cfg;
}

Result<std::optional<Config>> LoadIfExists(const std::string& path) {
  Result<std::string> expanded = tools::ExpandPath(path);
  if (!expanded.ok()) return std::move(expanded).error().Wrapf("failed to resolve config path {}", path);
  // Only a missing file gives the empty optional; a path that cannot be resolved has already been
  // returned as an error.
  if (!FileExists(*expanded)) return std::optional<Config>();
  return std::optional<Config>(TRY(Load(*expanded)));
}

}  // namespace tarnwick::config
