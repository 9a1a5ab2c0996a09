// The run modes entered from main.
#pragma once

#include <string>

namespace tarnwick::app {

// Ends the process with one error line naming a run mode this build lacks.
[[noreturn]] void ModeNotBuilt(const std::string& mode);

// The browser editor for the configuration file; returns when interrupted.
void runConfigMode(const std::string& config_file);

}  // namespace tarnwick::app
