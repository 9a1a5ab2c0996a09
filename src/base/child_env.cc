/*
 * Builds the environment for child processes by filtering our own against a process-wide registry
 * of secret names and values, then appending the caller's overrides. A secret has to be registered
 * before ChildEnviron runs, which consults the registry as it stands at that moment. One mutex
 * guards both sets and is held for the whole pass.
 */
#include "base/child_env.h"

#include <algorithm>
#include <mutex>
#include <set>


extern char** environ;

namespace tarnwick {

namespace {

// The variables the model endpoint's key is read from.
constexpr std::string_view kModelKeyNames[] = {"OPENAI_API_KEY"};
constexpr std::string_view kAllowed[] = {"PATH", "HOME", "LANG", "TERM", "TZ", "USER", "LOGNAME", "SHELL", "TMPDIR"};
constexpr std::string_view kAllowedPrefixes[] = {"LC_", "XDG_"};

struct Secrets {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> values;
};

Secrets& Registry() {
  static Secrets* secrets = new Secrets();  // lives to the end of the process
  return *secrets;
}

}  // namespace

void RegisterSecretEnvName(const std::string& name) {
  std::lock_guard lock(Registry().mu);
  Registry().names.insert(name);
}

void RegisterSecretValue(const std::string& value) {
  // An empty entry would match every variable with an empty value and drop them all.
  if (value.empty()) return;
  std::lock_guard lock(Registry().mu);
  Registry().values.insert(value);
}

bool IsAllowListed(std::string_view name) {
  for (std::string_view allowed : kAllowed) {
    if (name == allowed) return true;
  }
  for (std::string_view prefix : kAllowedPrefixes) {
    // The name must go on past the prefix: LC_ALL passes, LC_ alone does not.
    if (name.size() > prefix.size() && name.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string> ChildEnviron(EnvPolicy policy, const std::vector<std::string>& pass,
                                      const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  std::lock_guard lock(Registry().mu);
  const Secrets& secrets = Registry();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // Splits at the first '=', so A=b=c gives the name A and the value b=c. An entry without '='
    // is all name, with an empty value.
    std::string_view name = entry.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    auto named = [&](const auto& list) { return std::find(std::begin(list), std::end(list), name) != std::end(list); };
    bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
    // The inherited entry goes, so that the override added below does not become a second entry of
    // the same name.
    if (overridden) continue;
    if (!named(pass)) {
      // Secrets are dropped under both policies; the allow-list is a further limit on what
      // remains.
      if (secrets.names.contains(name) || named(kModelKeyNames) || secrets.values.contains(value)) continue;
      if (policy == EnvPolicy::kAllowList && !IsAllowListed(name)) continue;
    }
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

}  // namespace tarnwick
