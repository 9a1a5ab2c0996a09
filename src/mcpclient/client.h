// Building one toolkit from its configured endpoint: the first word selects a
// built-in toolkit; any other word starts an external MCP server.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "mcpclient/interface.h"

namespace tarnwick::mcpclient {

struct NewClientOptions {
  std::string endpoint;
  config::StringMap env;
  config::StringMap http_headers;
  std::string config_dir;
  std::string work_dir;
  std::string agent_name;
  std::string locale_name;
  std::vector<std::string> extra_args;
  config::SandboxSettings sandbox;  // external servers started as processes
};

// Owns one toolkit and forwards the contract to it unchanged.
class ClientWrapper : public MCPClient {
 public:
  explicit ClientWrapper(std::unique_ptr<MCPClient> inner) : inner_(std::move(inner)) {}

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override {
    return inner_->CallTool(ctx, name, args);
  }
  std::vector<mcp::Tool> GetTools() override { return inner_->GetTools(); }
  std::vector<openai::ToolDefinition> ConvertToOpenAITools() override { return inner_->ConvertToOpenAITools(); }
  void Close() override { inner_->Close(); }
  void SetAgentEventHandler(event::AgentEventHandler handler) override {
    inner_->SetAgentEventHandler(std::move(handler));
  }
  bool HasReceiver() const override { return inner_->HasReceiver(); }
  Status StartReceiver(const Context& ctx) override { return inner_->StartReceiver(ctx); }

  MCPClient& inner() { return *inner_; }

 private:
  std::unique_ptr<MCPClient> inner_;
};

// The toolkit word and the endpoint's further words (split at white space).
std::pair<std::string, std::vector<std::string>> splitEndpoint(const std::string& endpoint);

// The toolkit's arguments: the endpoint's further words, then extra_args.
std::vector<std::string> ToolkitArguments(const NewClientOptions& options);
// True when word selects a built-in toolkit (compared exactly).
bool IsBuiltinWord(const std::string& word);

Result<std::unique_ptr<ClientWrapper>> NewClient(const NewClientOptions& options);

}  // namespace tarnwick::mcpclient
