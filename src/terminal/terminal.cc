#include "terminal/terminal.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace tarnwick::terminal {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<Terminal>> terminals;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

const char kChatHelpText[] =
    "**Available Commands**\n"
    "\n"
    "- `/newchat` \u2014 Start a new conversation (clear history)\n"
    "- `/compact` \u2014 Compact conversation history\n"
    "- `/export` \u2014 Export chat history to file\n"
    "- `/restore` \u2014 Restore a previously exported chat\n"
    "- `/help` \u2014 Show this help message\n";

std::string AnswerOrError(const Result<std::string>& r) {
  return r.ok() ? *r : fmt::format("\u26a0\ufe0f Error: {}", r.error());
}

void RegisterTerminal(std::shared_ptr<Terminal> terminal) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.terminals.push_back(std::move(terminal));
}

std::vector<std::shared_ptr<Terminal>> GetAllTerminals() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.terminals;
}

}  // namespace tarnwick::terminal
