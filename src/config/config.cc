#include "config/config.h"

#include <cstdlib>

#include "base/file.h"
#include "config/paths.h"
#include "tools/path.h"

namespace tarnwick::config {

std::vector<OTelExporterConfig> OTelConfig::AllExporters() const {
  if (!exporters.empty()) return exporters;
  if (exporter) return {*exporter};
  return {};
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
    Result<std::string> text = ReadFile(tools::JoinPath(config_dir, "PROMPT.md"));
    if (text.ok()) return text;
  }
  return std::string();
}

std::string Config::ResolveWorkDir(const std::string& dir) const {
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
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::string> Config::DataDir(const std::string& subdir) const { return DefaultDataDir(config_dir, subdir); }

std::string ExpandPlaceholders(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("${", i);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    if (close == open + 2) {  // "${}" names nothing: keep it
      out.append(text, i, close + 1 - i);
      i = close + 1;
      continue;
    }
    out.append(text, i, open - i);
    std::string name = text.substr(open + 2, close - open - 2);
    const char* value = std::getenv(name.c_str());
    if ((value == nullptr || *value == '\0') && name == "OPENAI_MODEL") value = std::getenv("AI_MODEL");
    if (value != nullptr) out += value;
    i = close + 1;
  }
  out.append(text, i, std::string::npos);
  return out;
}

Result<Config> Load(const std::string& path) {
  LoadDotEnvFiles();
  Result<std::string> expanded = tools::ExpandPath(path);
  if (!expanded.ok()) return std::move(expanded).error().Wrapf("failed to resolve config path {}", path);
  std::string raw = TRY(ReadFile(*expanded).Wrapf("failed to read config file {}", *expanded));
  Config cfg = TRY(Parse(ExpandPlaceholders(raw), *expanded).Wrapf("failed to parse config file {}", *expanded));
  cfg.config_dir = tools::DirName(*expanded);
  return cfg;
}

Result<std::optional<Config>> LoadIfExists(const std::string& path) {
  Result<std::string> expanded = tools::ExpandPath(path);
  if (!expanded.ok()) return std::move(expanded).error().Wrapf("failed to resolve config path {}", path);
  if (!FileExists(*expanded)) return std::optional<Config>();
  return std::optional<Config>(TRY(Load(*expanded)));
}

}  // namespace tarnwick::config
