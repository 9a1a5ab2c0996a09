// Every toolkit this program has, under its endpoint word, and external MCP
// servers for any other word.
#pragma once

#include "toolkit/host.h"
#include "toolkit/registry.h"

namespace tarnwick::toolkits {

// The registry of the built-in toolkits; those that deliver messages or
// look for running terminals ask the host.
toolkit::ToolkitRegistry BuiltinToolkits(const toolkit::ToolkitHost& host);

// A factory over BuiltinToolkits(host), for a ToolkitSet or the hub.
toolkit::ToolkitFactory BuiltinFactory(const toolkit::ToolkitHost& host = {});

}  // namespace tarnwick::toolkits
