/*
 * Keeps the process-wide list of terminals behind a reader-writer lock and builds the texts that
 * chat front-ends share.
 */
#include "terminal/terminal.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "session/session.h"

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

std::string ChatHelpText() {
  std::string text = "**Available Commands**\n\n";
  for (const session::CommandInfo& c : session::Commands()) {
    text += fmt::format("- `{}` \u2014 {}\n", c.word, c.chat_help);
  }
  return text + "- `/help` \u2014 Show this help message\n";
}

// A failure never gives an empty text, while an empty success stays empty, so callers can skip
// sending on empty() without hiding an error.
std::string AnswerOrError(const Result<std::string>& r) {
  return r.ok() ? *r : fmt::format("\u26a0\ufe0f Error: {}", r.error());
}

void RegisterTerminal(std::shared_ptr<Terminal> terminal) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.terminals.push_back(std::move(terminal));
}

// The copy shares ownership, so callers can run long turns on these terminals without holding the
// lock.
std::vector<std::shared_ptr<Terminal>> GetAllTerminals() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.terminals;
}

}  // namespace tarnwick::terminal
