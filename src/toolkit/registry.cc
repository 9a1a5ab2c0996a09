/*
 * An endpoint line becomes a running toolkit here: its first word picks a factory and the
 * remaining words become arguments. The factory receives the whole options, endpoint included, and
 * can get its arguments back through ToolkitArguments.
 */
#include "toolkit/registry.h"

#include <set>

#include "base/strings.h"

namespace tarnwick::toolkit {

namespace {

// The words of the built-in toolkits.
const std::set<std::string>& BuiltinWords() {
  // A word listed here is reserved even when no factory is registered for it, which is what lets
  // New refuse it.
  static const std::set<std::string> words = {"filesystem", "time",    "memory", "skill",  "subagent",
                                              "nodejs",     "command", "git",    "email",  "feishu",
                                              "web",        "console", "qq",     "weixin", "contact"};
  return words;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> splitEndpoint(const std::string& endpoint) {
  std::vector<std::string> words = Fields(endpoint);
  // An empty or blank endpoint has no front word to take, so it gives "" and no arguments.
  if (words.empty()) return {"", {}};
  std::string first = std::move(words.front());
  words.erase(words.begin());
  return {std::move(first), std::move(words)};
}

std::vector<std::string> ToolkitArguments(const ToolkitOptions& options) {
  std::vector<std::string> args = splitEndpoint(options.endpoint).second;
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  return args;
}

bool IsBuiltinWord(const std::string& word) { return BuiltinWords().count(word) > 0; }

Result<std::unique_ptr<Toolkit>> ToolkitRegistry::New(const ToolkitOptions& options) const {
  std::string word = splitEndpoint(options.endpoint).first;
  // Registered factories come first, so a word in builtins works even when BuiltinWords lacks it.
  if (auto it = builtins.find(word); it != builtins.end()) return it->second(options);
  if (IsBuiltinWord(word)) return Error("the " + word + " toolkit is not available in this build");
  if (!external) return Error("external MCP servers are not available in this build");
  return external(options);
}

}  // namespace tarnwick::toolkit
