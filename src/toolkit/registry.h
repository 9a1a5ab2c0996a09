// Building one toolkit from its configured endpoint: the first word selects a
// built-in toolkit; any other word starts an external MCP server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "toolkit/toolkit.h"

namespace tarnwick::toolkit {

struct ToolkitOptions {
  std::string endpoint;
  config::StringMap env;
  config::StringMap http_headers;
  std::string config_dir;
  std::string work_dir;
  std::string agent_name;
  std::string locale_name;
  std::vector<std::string> extra_args;
  config::SandboxSettings sandbox;  // external servers started as processes
  config::OAuthSettings oauth;      // external servers over HTTP
  // A server over HTTP may wait for a person to sign in while it connects:
  // it calls on_sign_in_wait when that wait starts; cancelling ctx ends it.
  Context ctx = Context::Background();
  std::function<void()> on_sign_in_wait;
};

// The toolkit word and the endpoint's further words (split at white space).
std::pair<std::string, std::vector<std::string>> splitEndpoint(const std::string& endpoint);

// The toolkit's arguments: the endpoint's further words, then extra_args.
std::vector<std::string> ToolkitArguments(const ToolkitOptions& options);
// True when word selects a built-in toolkit (compared exactly).
bool IsBuiltinWord(const std::string& word);

using ToolkitFactory = std::function<Result<std::unique_ptr<Toolkit>>(const ToolkitOptions&)>;

// The endpoint words this program knows, each with the factory of its
// toolkit (filled by the toolkits' folder), and the factory of an external
// MCP server for every other word.
struct ToolkitRegistry {
  std::map<std::string, ToolkitFactory> builtins;
  ToolkitFactory external;

  // The toolkit the endpoint's first word names; a built-in word missing
  // from builtins is an error, not an external server of that name.
  Result<std::unique_ptr<Toolkit>> New(const ToolkitOptions& options) const;
};

}  // namespace tarnwick::toolkit
