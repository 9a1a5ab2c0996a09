#include "terminal/terminal.h"

#include <mutex>
#include <shared_mutex>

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
