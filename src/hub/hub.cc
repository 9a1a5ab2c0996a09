/*
 * Connects to the configured MCP servers and offers their tools again through a new MCP server.
 * Hub::New stores a client, a filter and a description under one toolkit name, and GetToolkitTools
 * and CallTool later look up by that name and apply the same filter. NewServer wraps these two
 * methods as tools whose handlers hold a plain pointer to the hub, so the hub must outlive the
 * server it returns. NewToolsServer needs no hub: it registers the tools of an aggregated client
 * directly, and its handlers share ownership of that client.
 */
#include "hub/hub.h"

#include "base/version.h"
#include "logger/logger.h"
#include "toolkit/args.h"

namespace tarnwick::hub {

// With allowed {a, b} and denied {b}, a passes while b and c are refused. With both sets empty
// every tool passes.
bool ToolFilter::Allows(const std::string& tool) const {
  if (denied.count(tool)) return false;
  return allowed.empty() || allowed.count(tool) > 0;
}

// The handler holds its own copy of the text, so the prompt stays valid after the caller's string
// is gone. Its arguments are ignored.
void AddSystemPrompt(mcp::Server& server, const std::string& system_prompt) {
  if (system_prompt.empty()) return;
  server.AddPrompt("system", "system prompt", [system_prompt](const Json&) -> Result<Json> {
    // Prompt messages are "user" or "assistant" only; clients refuse "system".
    return Json{{"description", "system prompt"},
                {"messages", {{{"role", "user"}, {"content", {{"type", "text"}, {"text", system_prompt}}}}}}};
  });
}

// A server that can't be reached is logged and skipped, and the hub starts with the rest. The call
// fails only for an empty configuration or when no entry could be connected.
Result<std::unique_ptr<Hub>> Hub::New(const std::vector<config::MCPServerInfo>& servers,
                                      const std::string& system_prompt, const toolkit::ToolkitFactory& factory) {
  if (servers.empty()) return Error("no MCP servers configured");
  std::unique_ptr<Hub> hub(new Hub());  // the constructor is private
  hub->system_prompt_ = system_prompt;
  for (const config::MCPServerInfo& s : servers) {
    // An unnamed entry goes by its endpoint, so two unnamed entries with the same endpoint count
    // as duplicates below.
    std::string name = s.name.empty() ? s.endpoint : s.name;
    // Names enter clients_ only after a successful connection. The first entry that connects wins,
    // and a second entry of that name is still tried if the first one failed.
    if (hub->clients_.count(name)) {
      logger::Warning("Toolkit name {} is configured twice; skipping the entry for {}", name, s.endpoint);
      continue;
    }
    logger::Info("Connecting to MCP server: {} ({})", name, s.endpoint);
    toolkit::ToolkitOptions options{s.endpoint,   s.env,         s.http_headers, s.config_dir,
                                    s.work_dir,   s.agent_name,  s.locale_name,  s.args};
    options.oauth = s.oauth;
    Result<std::unique_ptr<toolkit::Toolkit>> client = factory(options);
    if (!client.ok()) {
      logger::Warning("Failed to connect to MCP server {}: {}", name, client.error());
      continue;
    }
    // Read before the client is moved into the map. The count and the verbose listing are
    // unfiltered, so they can show tools that GetToolkitTools leaves out.
    std::vector<mcp::Tool> tools = (*client)->GetTools();
    logger::Success("Fetched {} tools from MCP server: {}", tools.size(), name);
    if (logger::VerboseMode) {
      for (const mcp::Tool& t : tools) logger::Tool("  {}: {}", t.name, t.description);
    }
    // Client, filter and description are stored together and only on success, so each name in
    // toolkits_ has a client (until Close) and a filter. The filter lookups by name rely on this.
    hub->clients_[name] = std::move(client).value();
    hub->filters_[name] = ToolFilter{std::set<std::string>(s.allowed_tools.begin(), s.allowed_tools.end()),
                                     std::set<std::string>(s.denied_tools.begin(), s.denied_tools.end())};
    hub->toolkits_.emplace_back(name, s.description);
  }
  if (hub->clients_.empty()) return Error("failed to connect to any MCP server");
  return hub;
}

Hub::~Hub() { Close(); }

// Emptying clients_ makes a second call do nothing, which matters because the destructor calls
// this too. The names in toolkits_ remain, but lookups then report the toolkit as not found.
void Hub::Close() {
  for (auto& [name, client] : clients_) {
    logger::Info("Closing MCP client: {}", name);
    client->Close();
  }
  clients_.clear();
}

Json Hub::GetToolkitTools(const std::vector<std::string>& names) {
  std::vector<std::string> wanted = names;
  if (wanted.empty()) {
    for (const auto& [name, description] : toolkits_) wanted.push_back(name);
  }
  Json out = Json::object();
  for (const std::string& name : wanted) {
    // Looking the name up here first also protects the filters_[name] access below, which would
    // otherwise insert an empty filter that allows everything under an unknown name.
    auto it = clients_.find(name);
    if (it == clients_.end()) {
      logger::Warning("Toolkit \"{}\" not found", name);
      continue;
    }
    Json tools = Json::array();
    for (const mcp::Tool& t : it->second->GetTools()) {
      if (!filters_[name].Allows(t.name)) continue;
      tools.push_back(Json{{"description", t.description}, {"input_schema", t.input_schema}, {"name", t.name}});
    }
    // A toolkit whose tools are all filtered out still appears, with an empty array. A name given
    // twice just overwrites its own entry.
    out[name] = Json{{"tools", std::move(tools)}};
  }
  return out;
}

Result<mcp::CallToolResult> Hub::CallTool(const Context& ctx, const std::string& toolkit, const std::string& tool,
                                          const Json& params) {
  auto it = clients_.find(toolkit);
  if (it == clients_.end()) return Error("toolkit \"" + toolkit + "\" not found");
  // The filter is applied again here because a caller can pass any tool name, including one that
  // GetToolkitTools did not list.
  if (!filters_[toolkit].Allows(tool)) return Error("tool \"" + tool + "\" is not available in toolkit \"" + toolkit + "\"");
  return it->second->CallTool(ctx, tool, params);
}

std::unique_ptr<mcp::Server> Hub::NewServer() {
  auto server = std::make_unique<mcp::Server>(mcp::ServerInfo{"mcp-toolkits", kVersion});
  // names becomes the enum in both input schemas, and infos becomes text inside a description.
  // Both are fixed when the server is built.
  Json names = Json::array();
  Json infos = Json::array();
  for (const auto& [name, description] : toolkits_) {
    names.push_back(name);
    infos.push_back(Json{{"description", description}, {"name", name}});
  }
  server->AddTool(
      mcp::Tool{"get_toolkit_tools",
                "Get all tools from the specified toolkits, including each tool's name, description, and input "
                "parameter schema. ",
                Json{{"type", "object"},
                     {"properties",
                      {{"names",
                        {{"type", "array"},
                         {"items", {{"type", "string"}, {"enum", names}}},
                         {"description",
                          "List of toolkit names to query. Leave empty to get tools from all toolkits. Available "
                          "toolkits: " +
                              EncodeJson(infos)}}}}},
                     {"required", {"names"}},
                     {"additionalProperties", false}}},
      [this](const Json& args, mcp::ToolCall&) -> Result<mcp::CallToolResult> {
        return toolkit::jsonResult(GetToolkitTools(toolkit::toStringSlice(args, "names")));
      });
  server->AddTool(
      mcp::Tool{
          "call_tool",
          "Call a tool from a specific toolkit. Specify the toolkit name, tool name, and parameters. Note: Before "
          "calling `call_tool`, you must use `get_toolkit_tools` to obtain the correct toolkit and tool names as "
          "well as the parameter format!!!",
          Json{
              {"type", "object"},
              {"properties",
               {{"toolkit",
                 {{"type", "string"},
                  {"enum", names},
                  {"description", "Name of the toolkit (MCP server) that owns the tool"}}},
                {"tool",
                 {{"type", "string"}, {"description", "Name of the tool to call, as returned by `get_toolkit_tools`"}}},
                {"params",
                 {{"type", "object"},
                  {"description",
                   "Parameters to pass to the tool, as specified by the tool's input schema returned by "
                   "`get_toolkit_tools`. "}}}}},
              {"required", {"toolkit", "tool"}},
              {"additionalProperties", false}}},
      [this](const Json& args, mcp::ToolCall& call) -> Result<mcp::CallToolResult> {
        std::string toolkit = toolkit::getString(args, "toolkit");
        std::string tool = toolkit::getString(args, "tool");
        if (toolkit.empty()) return toolkit::errorResult("toolkit is required");
        if (tool.empty()) return toolkit::errorResult("tool is required");
        // params is optional in the schema: a missing or non-object value becomes {}. The contains
        // test must come first, since indexing a const Json needs the key to exist.
        Json params = args.contains("params") && args["params"].is_object() ? args["params"] : Json::object();
        logger::Tool("Calling {}/{}", toolkit, tool);
        Result<mcp::CallToolResult> r = CallTool(call.ctx, toolkit, tool, params);
        // A failed call becomes an error result carrying the message, so this handler answers with
        // a tool result in either case.
        if (!r.ok()) return toolkit::errorResult("tool call failed: " + r.error().ToString());
        return r;
      });
  AddSystemPrompt(*server, system_prompt_);
  return server;
}

std::unique_ptr<mcp::Server> NewToolsServer(std::shared_ptr<toolkit::ToolkitSet> client,
                                            const std::string& system_prompt) {
  auto server = std::make_unique<mcp::Server>(mcp::ServerInfo{"mcp-tools", kVersion});
  // The tool list is read once, at construction. Each handler keeps its own copy of the tool name
  // and a share of the client.
  for (const mcp::Tool& tool : client->GetTools()) {
    server->AddTool(tool, [client, name = tool.name](const Json& args, mcp::ToolCall& call) -> Result<mcp::CallToolResult> {
      logger::Tool("Calling {}", name);
      // A named constant lets the conditional below yield a reference. With a temporary object
      // there, args would be copied on each call.
      static const Json kNoArguments = Json::object();
      Result<mcp::CallToolResult> r = client->CallTool(call.ctx, name, args.is_object() ? args : kNoArguments);
      if (!r.ok()) return toolkit::errorResult("tool call failed: " + r.error().ToString());
      return r;
    });
  }
  AddSystemPrompt(*server, system_prompt);
  return server;
}

}  // namespace tarnwick::hub
