// K-sortable unique IDs: 27 base-62 characters encoding a 4-byte timestamp
// (seconds since 2014-05-13 16:53:20 UTC) followed by 16 random bytes. IDs made
// in a later second sort after earlier ones as plain text.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

std::string NewKsuid();
// For tests: the ID of a given Unix time and payload.
std::string KsuidFromParts(int64_t unix_seconds, const uint8_t payload[16]);

}  // namespace tarnwick
