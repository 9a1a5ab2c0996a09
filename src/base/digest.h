// Message digests.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Compares two secrets in time independent of where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace tarnwick
