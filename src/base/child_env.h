// What a child process inherits of our environment. Our own secrets (the
// names read from .env files, the model's key) never reach a child. Children
// the model starts get only an allow-list of plain settings (PATH, HOME, the
// locale, ...) and what the toolkit's configuration names to pass: a secret
// lives under too many names (PGPASSWORD, DATABASE_URL, NPM_CONFIG__AUTH...)
// for any list of forbidden ones to hold.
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
  kAllowList,   // only the allow-list and the names passed (what the model runs)
};

// True for the plain settings every program may see: PATH, HOME, LANG, LC_*,
// TERM, TZ, USER, LOGNAME, SHELL, TMPDIR and XDG_*.
bool IsAllowListed(std::string_view name);

// The current environment as NAME=value entries under the policy; names in
// pass are kept whatever the policy says, and the overrides replace or add
// entries last (a configured value always reaches the child).
std::vector<std::string> ChildEnviron(EnvPolicy policy, const std::vector<std::string>& pass = {},
                                      const std::vector<std::pair<std::string, std::string>>& overrides = {});

}  // namespace tarnwick
