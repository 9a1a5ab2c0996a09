// The time toolkit: the current time in any zone and, with -with-timer,
// the agent's timers (timer/service.h). A fired timer's message goes to the
// terminal and conversation that created the timer, else to the inbox.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "timer/service.h"
#include "toolkit/host.h"
#include "toolkit/toolkit.h"

namespace tarnwick::toolkits {

class TimeToolkit : public toolkit::Toolkit {
 public:
  // The timer file of agent_name under the base data directory; fired
  // timers go through the host (DeliverTimer).
  static Result<std::unique_ptr<TimeToolkit>> New(const std::vector<std::string>& args, const std::string& agent_name,
                                                  const toolkit::ToolkitHost& host);
  // The same with the file, clock, zone and delivery given (tests).
  static Result<std::unique_ptr<TimeToolkit>> New(const std::vector<std::string>& args,
                                                  timer::TimerService::Options options);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void Close() override;

  timer::TimerService* service() { return service_.get(); }

 private:
  TimeToolkit() = default;
  Result<mcp::CallToolResult> TimerTool(const Context& ctx, const std::string& name, const Json& args);

  std::vector<mcp::Tool> tools_;
  std::shared_ptr<timer::TimerService> service_;  // with -with-timer only
};

// get_current_time's record of an instant in a zone, reported under zone_name.
OrderedJson CurrentTimeRecord(std::chrono::system_clock::time_point now, const date::time_zone* zone,
                              const std::string& zone_name);

// The prompt a terminal receives when a timer fires.
std::string TimerPrompt(const timer::Timer& timer, std::chrono::system_clock::time_point now);

// Hands a fired timer to the first terminal of its type with its
// conversation key, or, with no such terminal, to the agent's inbox.
void DeliverTimer(const Context& ctx, const timer::Timer& timer, const toolkit::ToolkitHost& host);

}  // namespace tarnwick::toolkits
