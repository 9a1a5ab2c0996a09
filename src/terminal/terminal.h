// The terminal contract: a front-end that feeds messages to agent sessions,
// and the process-wide registry of running terminals through which the inbox
// and the toolkits' host find them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace tarnwick::toolkit {
class Toolkit;
}

namespace tarnwick::terminal {

struct ProcessOptions {
  std::string session_key;  // empty: the terminal's default conversation
  bool receipt_disabled = false;  // a chat platform does not post the answer back
  std::vector<std::string> image_urls;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Processes one message in the conversation the options name; returns the answer.
  virtual Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                             const ProcessOptions& options) = 0;
  // Runs the receiving side until ctx is cancelled or the terminal ends by itself.
  virtual Status Start(const Context& ctx) = 0;
  virtual std::string Type() const = 0;
  // Whether the inbox may hand agent events to this terminal: false for one
  // whose conversations all belong to someone (a browser's), which has no
  // conversation of its own to run them in.
  virtual bool TakesAgentEvents() const { return true; }
  // The chat platform's bot this terminal connects as ("" for none): one
  // bot served twice would have its messages split between the two.
  virtual std::string BotID() const { return ""; }
};

// What every terminal constructor receives.
struct TerminalOptions {
  std::shared_ptr<toolkit::Toolkit> client;
  std::shared_ptr<const config::LLMConfig> llm;
  std::vector<std::string> system_prompts;
  std::string config_dir;
  std::string agent_name;
};

// What the chat-platform terminals answer to "/help".
std::string ChatHelpText();
// The answer of a turn, a failure shown as the answer ("⚠️ Error: ...").
std::string AnswerOrError(const Result<std::string>& r);

// Appends to the registry of running terminals (the program calls it for
// each terminal it starts).
void RegisterTerminal(std::shared_ptr<Terminal> terminal);
// A copy of the registry, in registration order.
std::vector<std::shared_ptr<Terminal>> GetAllTerminals();

}  // namespace tarnwick::terminal
