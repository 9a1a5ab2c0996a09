// A .env text and a configuration file from the input (split at the first
// NUL byte), the .env values standing in the file's placeholders. Whatever the
// values, they may change values only: never add a key or a table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/paths.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string dotenv(in.substr(0, nul));
  std::string toml(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));
  // The values of the .env text under fixed names, so the environment stays bounded.
  std::vector<std::pair<std::string, std::string>> vars = config::ParseDotEnv(dotenv);
  for (int i = 0; i < 3; ++i) {
    std::string name = "TW_FUZZ_" + std::to_string(i);
    if (static_cast<size_t>(i) < vars.size()) {
      ::setenv(name.c_str(), vars[i].second.c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // A placeholder before "=" on its line names a key: the author let its value
  // choose the key, so only placeholders in value places are held to the rule.
  bool values_only = true;
  for (size_t at = toml.find("${"); at != std::string::npos; at = toml.find("${", at + 2)) {
    size_t line = toml.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    values_only = values_only && toml.find('=', line) < at;
  }
  Result<std::string> expanded = config::ExpandPlaceholders(toml);
  if (!expanded.ok()) return 0;
  (void)config::Parse(*expanded, "fuzz.toml");
  // The same file with harmless values parses to the same structure.
  for (int i = 0; i < 3; ++i) ::setenv(("TW_FUZZ_" + std::to_string(i)).c_str(), "x", 1);
  Result<std::string> plain = config::ExpandPlaceholders(toml);
  Result<config::Config> a = config::Parse(*expanded, "fuzz.toml");
  Result<config::Config> b = plain.ok() ? config::Parse(*plain, "fuzz.toml") : Result<config::Config>(Error("x"));
  if (values_only && a.ok() && b.ok()) {
    size_t servers_a = a->mcp ? a->mcp->servers.size() : 0;
    size_t servers_b = b->mcp ? b->mcp->servers.size() : 0;
    if (servers_a != servers_b || a->terminals.size() != b->terminals.size()) std::abort();
  }
  return 0;
}
