// Formatting of values the way messages and tool results print them.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// A double-quoted literal with backslash escapes (\n, \t, \", \\, \x1b,
// \u00a0, ...); printable UTF-8 stays as it is, invalid bytes become \xNN.
// This is the "%q" of messages: Quote("a\"b") is "\"a\\\"b\"".
std::string Quote(std::string_view s);

// A duration as "1s", "1m30s", "2h0m0s", "1.5s", "250ms", "1.2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a duration written as decimal numbers each with a unit (ns, us, µs,
// ms, s, m, h), such as "90m", "1h30m" or "1.5s"; none when malformed.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Local time in RFC 3339 form with seconds: "2026-12-15T10:04:05+01:00", or
// a final "Z" in UTC.
std::string FormatRFC3339(std::time_t t);
// The same written into room, for a hot path that keeps no copy.
std::string_view FormatRFC3339(std::time_t t, char (&room)[48]);

}  // namespace tarnwick
