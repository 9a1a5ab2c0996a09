// The memory toolkit: the agent's notebook (memory/store.h) as four tools:
// the folded tree, reading one entry, creating or updating, deleting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "memory/store.h"
#include "toolkit/toolkit.h"

namespace tarnwick::toolkits {

class MemoryToolkit : public toolkit::Toolkit {
 public:
  // The first argument, when not blank, is the memory directory; else
  // "memories" beside the configuration file, else under the data directory.
  static Result<std::unique_ptr<MemoryToolkit>> New(const std::vector<std::string>& args, const std::string& config_dir,
                                                    const std::string& agent_name);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void Close() override { store_->Close(); }

  memory::Store& store() { return *store_; }

  // The most tree nodes one answer lists; more are cut with a note.
  static constexpr size_t kMaxTreeNodes = 500;

 private:
  MemoryToolkit() = default;
  mcp::CallToolResult Tree(const Json& args);
  mcp::CallToolResult Get(const Json& args);
  mcp::CallToolResult Update(const Json& args);
  mcp::CallToolResult Delete(const Json& args);

  std::vector<mcp::Tool> tools_;
  std::unique_ptr<memory::Store> store_;
};

}  // namespace tarnwick::toolkits
