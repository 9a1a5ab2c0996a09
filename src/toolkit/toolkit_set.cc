#include "toolkit/toolkit_set.h"

#include <set>

#include "logger/logger.h"

namespace tarnwick::toolkit {

namespace {

// Letters of the display name, lower-cased: "Docs-1" gives "docs".
std::string sanitizeServerNameForSuffix(const std::string& name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += static_cast<char>(c | 0x20);
  }
  return out;
}

constexpr size_t kMaxToolName = 64;

struct Candidate {
  std::string display;
  const config::MCPServerInfo* server;
  std::unique_ptr<Toolkit> client;
  std::vector<mcp::Tool> tools;
  std::vector<std::string> bases;  // the tools' names as offered to the model, before collisions
};

}  // namespace

bool IsValidToolName(const std::string& name) {
  if (name.empty() || name.size() > kMaxToolName) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string SanitizeToolName(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  if (out.size() > kMaxToolName) out.resize(kMaxToolName);
  return out.empty() ? "tool" : out;
}

std::unique_ptr<ToolkitSet> NewToolkitSet(const std::vector<config::MCPServerInfo>& servers,
                                          const ToolkitFactory& factory) {
  std::unique_ptr<ToolkitSet> multi(new ToolkitSet());  // the constructor is private
  multi->servers_ = servers;
  std::vector<Candidate> candidates;
  for (const config::MCPServerInfo& server : multi->servers_) {
    std::string display = server.name.empty() ? server.endpoint : server.name;
    logger::Info("Connecting to MCP server: {} ({})", display, server.endpoint);
    ToolkitOptions options{server.endpoint,    server.env,      server.http_headers,
                           server.config_dir,  server.work_dir, server.agent_name,
                           server.locale_name, server.args,     server.sandbox,
                           server.oauth};
    Result<std::unique_ptr<Toolkit>> client = factory(options);
    if (!client.ok()) {
      logger::Warning("Failed to connect to MCP server {}: {}", display, client.error());
      continue;
    }
    std::vector<mcp::Tool> tools = (*client)->GetTools();
    logger::Success("Fetched {} tools from MCP server: {}", tools.size(), display);
    std::set<std::string> allowed(server.allowed_tools.begin(), server.allowed_tools.end());
    std::set<std::string> denied(server.denied_tools.begin(), server.denied_tools.end());
    Candidate c{display, &server, std::move(client).value(), {}, {}};
    for (mcp::Tool& tool : tools) {
      if (!allowed.empty() && !allowed.count(tool.name)) continue;
      if (denied.count(tool.name)) continue;
      std::string base = SanitizeToolName(tool.name);
      if (base != tool.name) {
        logger::Warning("Tool name '{}' of {} is not accepted by the model API; it is offered as '{}'", tool.name,
                        display, base);
      }
      c.bases.push_back(std::move(base));
      c.tools.push_back(std::move(tool));
    }
    candidates.push_back(std::move(c));
  }

  std::map<std::string, int> counts;
  for (const Candidate& c : candidates) {
    for (const std::string& base : c.bases) counts[base]++;
  }
  std::set<std::string> taken;  // plain names stay reserved for their owners
  for (const auto& [name, count] : counts) {
    if (count > 1) {
      logger::Warning(
          "Tool name collision: '{}' is exposed by {} servers; all occurrences will be renamed with a server suffix",
          name, count);
    } else {
      taken.insert(name);
    }
  }

  for (Candidate& c : candidates) {
    ServerToolsDetail detail{c.display, c.server->description, c.server->endpoint, {}, c.server->disallow_agent_event};
    std::string suffix = sanitizeServerNameForSuffix(c.display);
    size_t index = multi->clients_.size();
    for (size_t t = 0; t < c.tools.size(); ++t) {
      const std::string& base = c.bases[t];
      std::string final_name = base;
      if (counts[base] > 1) {
        for (int n = 1;; ++n) {
          std::string tail = "__" + std::to_string(n) + suffix;
          std::string head = base.substr(0, kMaxToolName > tail.size() ? kMaxToolName - tail.size() : 0);
          final_name = head + tail;
          if (!taken.count(final_name)) break;
        }
      }
      taken.insert(final_name);
      multi->tools_.push_back(mcp::Tool{final_name, c.tools[t].description, c.tools[t].input_schema});
      multi->routes_[final_name] = ToolkitSet::Route{index, c.tools[t].name, c.display};
      detail.tools.push_back(ToolDetail{final_name, c.tools[t].description});
    }
    multi->server_details_.push_back(std::move(detail));
    multi->clients_.push_back(std::move(c.client));
  }
  multi->definitions_ = convertMCPToolsToOpenAI(multi->tools_);
  return multi;
}

ToolkitSet::~ToolkitSet() {
  receivers_ctx_.Cancel();
  for (std::thread& t : receivers_) {
    if (t.joinable()) t.join();
  }
}

Result<mcp::CallToolResult> ToolkitSet::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  auto it = routes_.find(name);
  if (it == routes_.end()) return Error("tool '" + name + "' not found in any MCP server");
  return clients_[it->second.client]->CallTool(ctx, it->second.original, args);
}

void ToolkitSet::Close() {
  if (closed_) return;
  closed_ = true;
  receivers_ctx_.Cancel();
  for (std::thread& t : receivers_) {
    if (t.joinable()) t.join();
  }
  for (auto& client : clients_) client->Close();
}

void ToolkitSet::SetAgentEventHandler(event::AgentEventHandler handler) {
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (server_details_[i].disallow_agent_event) continue;
    clients_[i]->SetAgentEventHandler([handler, display = server_details_[i].name](const event::AgentEvent& e) {
      if (!e.source.empty()) return handler(e);
      event::AgentEvent filled = e;
      filled.source = display;
      handler(filled);
    });
  }
}

void ToolkitSet::StartReceivers(const Context& ctx) {
  receivers_ctx_ = Context::WithCancel(ctx);
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (server_details_[i].disallow_agent_event || !clients_[i]->HasReceiver()) continue;
    receivers_.emplace_back([this, i, ctx = receivers_ctx_] {
      Status s = clients_[i]->StartReceiver(ctx);
      if (!s.ok() && !ctx.Done()) logger::Error("{} MCP receiver stopped: {}", server_details_[i].name, s.error());
    });
  }
}

std::vector<ToolkitDetail> ToolkitDetails(const std::vector<config::MCPServerInfo>& servers, Toolkit& client) {
  std::vector<ToolkitDetail> out;
  if (auto* multi = dynamic_cast<ToolkitSet*>(&client)) {
    for (const ServerToolsDetail& d : multi->GetServerToolsInfo()) out.push_back({d.name, d.description, d.tools});
    return out;
  }
  if (servers.empty()) return out;
  ToolkitDetail single{servers[0].name, servers[0].description, {}};
  for (const mcp::Tool& t : client.GetTools()) single.tools.push_back({t.name, t.description});
  out.push_back(std::move(single));
  return out;
}

std::string ToolkitsBriefPrompt(const std::vector<config::MCPServerInfo>& servers, Toolkit& client) {
  OrderedJson briefs = OrderedJson::array();
  for (const ToolkitDetail& d : ToolkitDetails(servers, client)) {
    OrderedJson brief;
    brief["name"] = d.name;
    if (!d.description.empty()) brief["description"] = d.description;
    OrderedJson names = OrderedJson::array();
    for (const ToolDetail& t : d.tools) names.push_back(t.name);
    brief["tools"] = std::move(names);
    briefs.push_back(std::move(brief));
  }
  return "\n\nAvailable Toolkits:\n" + EncodeJsonIndent(briefs) + "\n";
}

}  // namespace tarnwick::toolkit
