/*
 * Holds the version and product name as compile-time constants.
 */
#pragma once

namespace tarnwick {

inline constexpr const char* kVersion = "1.0.6";
inline constexpr const char* kProductName = "Quenlo MCP Agent";

}  // namespace tarnwick
