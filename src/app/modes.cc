#include "app/modes.h"

#include "app/startup.h"

namespace tarnwick::app {

void ModeNotBuilt(const std::string& mode) { Fatal("The " + mode + " is not available in this build of tarnwick"); }

void runConfigMode(const std::string& config_file) { ModeNotBuilt("configuration editor (--config-ui)"); }

}  // namespace tarnwick::app
