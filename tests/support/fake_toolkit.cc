/*
 * Tool fills a tool list and a handler map, and CallTool logs each request under the mutex before
 * looking for a handler, so a call to an unknown tool is recorded too.
 */
#include "support/fake_toolkit.h"

#include "toolkit/schema.h"

namespace tarnwick::testing {

FakeToolkit& FakeToolkit::Tool(const std::string& name, Handler handler, const std::string& description) {
  tools_.push_back(mcp::Tool{name, description.empty() ? "The " + name + " tool" : description,
                             toolkit::objSchema(Json{{"path", toolkit::strProp("A path")}}, {})});
  handlers_[name] = handler ? std::move(handler) : [name](const Context&, const Json&) -> Result<mcp::CallToolResult> {
    return toolkit::textResult(name + " ok");
  };
  return *this;
}

Result<mcp::CallToolResult> FakeToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{name, args, ctx.Value("session") != nullptr});
  }
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return Error("unknown tool: " + name);
  // The lock is released by now, so a handler may itself read calls() without deadlock.
  return it->second(ctx, args);
}

}  // namespace tarnwick::testing
