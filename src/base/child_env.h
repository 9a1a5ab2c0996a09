// What a child process inherits of our environment. Our own secrets (the
// names read from .env files, the model's key) never reach a child; children
// the model starts lose, besides, every variable whose name says it holds a
// secret, unless the toolkit's configuration names it to pass.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

// Records a variable whose value is a secret of ours (set from a .env file).
void RegisterSecretEnvName(const std::string& name);
// Records a secret value (the model's key): a variable holding it is dropped
// whatever its name.
void RegisterSecretValue(const std::string& value);

enum class EnvPolicy {
  kOurSecrets,  // drop our secrets only (external servers the user configured)
  kAllSecrets,  // also drop *_KEY, *_SECRET, *_TOKEN, *_PASSWORD (what the model runs)
};

// True for names such as "GITHUB_TOKEN" or "db_password" (letter case ignored).
bool LooksLikeSecretName(std::string_view name);

// The current environment as NAME=value entries under the policy; names in
// pass are kept whatever the policy says, and the overrides replace or add
// entries last (a configured value always reaches the child).
std::vector<std::string> ChildEnviron(EnvPolicy policy, const std::vector<std::string>& pass = {},
                                      const std::vector<std::pair<std::string, std::string>>& overrides = {});

}  // namespace tarnwick
