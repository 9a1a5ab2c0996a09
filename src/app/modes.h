// The run modes entered from main.
#pragma once

#include <string>

namespace tarnwick::app {

// The browser editor for the configuration file; returns when interrupted.
void runConfigMode(const std::string& config_file);

}  // namespace tarnwick::app
