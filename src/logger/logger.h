// The console logger: levelled, coloured lines on standard output, each with
// an emoji prefix where the console can show emoji. Silent mode (standard
// output carries a protocol) suppresses every line but debug lines.
//
//   logger::Info("Loaded config from: {}", path);
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <string>
#include <string_view>

namespace tarnwick::logger {

// Process-wide switches, set at start-up; atomic, since tests flip them
// while threads that read them run.
extern std::atomic<bool> SilentMode;
extern std::atomic<bool> VerboseMode;
extern std::atomic<bool> DebugMode;
extern bool EnableEmoji;  // detected once at process start
extern bool EnableColor;  // standard output is a colour terminal and NO_COLOR is unset

// SGR attribute lists.
inline constexpr std::string_view ColorInfo = "36;1";
inline constexpr std::string_view ColorSuccess = "32;1";
inline constexpr std::string_view ColorWarning = "33;1";
inline constexpr std::string_view ColorError = "31;1";
inline constexpr std::string_view ColorPrompt = "35;1";
inline constexpr std::string_view ColorTool = "34;1";
inline constexpr std::string_view ColorHeader = "36;1;4";

enum class Level { kInfo, kSuccess, kWarning, kError, kTool, kDebug };

// The emoji detection rule, given whether standard output is a console and
// an environment lookup.
bool DetectEmojiSupport(bool is_console, const char* (*getenv)(const char*));

// text when emoji support is on, else " ".
std::string Emoji(std::string_view text);
// text wrapped in the colour's escape sequences when colour is on.
std::string Colorize(std::string_view color, std::string_view text);

// Writes one line of the level (prefix, text, newline) when its switch allows.
void Line(Level level, std::string_view text);
void Header(std::string_view text);
// Writes text to standard output as is, in one write; never suppressed.
void Print(std::string_view text);

template <class... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  if (!SilentMode) Line(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Success(fmt::format_string<Args...> f, Args&&... args) {
  if (!SilentMode) Line(Level::kSuccess, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warning(fmt::format_string<Args...> f, Args&&... args) {
  if (!SilentMode) Line(Level::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  if (!SilentMode) Line(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Tool(fmt::format_string<Args...> f, Args&&... args) {
  if (!SilentMode) Line(Level::kTool, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  if (DebugMode) Line(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
}

// Standard output is a terminal; its width in columns (0 when unknown).
bool StdoutIsTerminal();
int TerminalWidth();

// Writes "YYYY/MM/DD hh:mm:ss text" and a newline to standard error.
void Log(std::string_view text);

// "<name> listen on 🔗  http://host:port/path".
void LogListening(std::string_view name, std::string_view host, int port, std::string_view path);
// The warning for a server bound to an address other machines can reach.
void WarnExposed(std::string_view name, std::string_view address);

}  // namespace tarnwick::logger
