// Where the configuration file, the .env files and the data directories are.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::config {

inline constexpr const char* kConfigFileName = "tarnwick.toml";
inline constexpr const char* kExampleFileName = "tarnwick.example.toml";
inline constexpr const char* kDataDirName = ".tarnwick";

// The explicit path (expanded), else the first existing file of
// ./tarnwick.toml, ./.tarnwick/tarnwick.toml, ~/.tarnwick/tarnwick.toml; when
// none exists, ./tarnwick.toml is created (from ./tarnwick.example.toml when readable).
Result<std::string> ResolveConfigPath(const std::string& explicit_path);
// The search without creating anything: none when no candidate exists.
Result<std::optional<std::string>> FindConfigFile(const std::string& explicit_path);
// Creates ./tarnwick.toml as ResolveConfigPath does and returns its path.
Result<std::string> CreateDefaultConfigFile();

// Reads ~/.tarnwick/.env, ./.tarnwick/.env and ./.env into the environment;
// a variable already set is never overwritten.
void LoadDotEnvFiles();
// Sets each NAME=value of a dotenv text that is not set yet.
void ApplyDotEnv(const std::string& text);
// The NAME=value lines of a dotenv text, in order.
std::vector<std::pair<std::string, std::string>> ParseDotEnv(const std::string& text);

// ./.tarnwick when it is a directory, else ~/.tarnwick (not created here).
Result<std::string> BaseDataDir();

// The access token of this agent's local servers (http/server.h): made once
// from the kernel's random source and kept rw------- in the data directory
// ("access-token"), so that an address with it keeps working across
// restarts. Delete the file to make a new one.
Result<std::string> AccessToken();
Result<std::string> AccessTokenPath();
// config_dir/subdir when it is a directory, else BaseDataDir()/subdir.
Result<std::string> DefaultDataDir(const std::string& config_dir, const std::string& subdir);

}  // namespace tarnwick::config
