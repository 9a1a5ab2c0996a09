/*
 * Builds console lines and writes them straight to the file descriptors, without stdio buffering.
 * A message passes from Line through StyleOf, Emoji and Colorize to Print and ends in WriteFd on
 * standard output, while Log goes to standard error with a time stamp. Line does not look at the
 * mode switches itself; its callers test them first.
 */
#include "logger/logger.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/listen.h"

namespace tarnwick::logger {

namespace {

bool StdoutIsConsole() { return ::isatty(STDOUT_FILENO) == 1; }

// write may accept only part of the text, so the loop drops what was written and goes on: if 4 of
// 10 bytes go out, the next call gets the remaining 6.
void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same text is tried
      // again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken console
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// NO_COLOR counts only when it is not empty. Both variables can only turn colour off; a terminal
// on standard output is still required.
bool DetectColor() {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if (no_color != nullptr && *no_color != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return StdoutIsConsole();
}

// std::getenv returns char*, so its address does not fit the lookup type DetectEmojiSupport takes;
// this wrapper does.
const char* Getenv(const char* name) { return std::getenv(name); }

struct Style {
  const char* emoji;
  std::string_view color;
};

Style StyleOf(Level level) {
  switch (level) {
    case Level::kInfo:
      return {"\u2139\ufe0f  ", ColorInfo};
    case Level::kSuccess:
      return {"\u2713  ", ColorSuccess};
    case Level::kWarning:
      return {"\u26a0\ufe0f  ", ColorWarning};
    case Level::kError:
      return {"\u2717  ", ColorError};
    case Level::kTool:
      return {"\U0001f527  ", ColorTool};
    case Level::kDebug:
      return {"\U0001f41e  ", ColorInfo};
  }
  return {" ", ColorInfo};
}

}  // namespace

std::atomic<bool> SilentMode = false;
std::atomic<bool> VerboseMode = false;
std::atomic<bool> DebugMode = false;
bool EnableEmoji = DetectEmojiSupport(StdoutIsConsole(), Getenv);
bool EnableColor = DetectColor();

// One non-empty marker variable is enough, whatever TERM says. Otherwise TERM must match a listed
// name exactly: "xterm-256color" passes, "xterm" does not.
bool DetectEmojiSupport(bool is_console, const char* (*getenv)(const char*)) {
  if (!is_console) return false;
  for (const char* name : {"WT_SESSION", "ConEmuANSI", "TERM_PROGRAM", "VTE_VERSION", "KONSOLE_VERSION",
                           "ALACRITTY_LOG", "KITTY_WINDOW_ID"}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  const char* term = getenv("TERM");
  if (term == nullptr) return false;
  for (const char* known : {"foot", "wezterm", "alacritty", "st-256color", "xterm-kitty", "tmux-256color",
                            "xterm-256color", "screen-256color"}) {
    if (std::strcmp(term, known) == 0) return true;
  }
  return false;
}

std::string Emoji(std::string_view text) { return EnableEmoji ? std::string(text) : std::string(" "); }

std::string Colorize(std::string_view color, std::string_view text) {
  if (!EnableColor) return std::string(text);
  std::string out = "\x1b[";
  out += color;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

void Print(std::string_view text) { WriteFd(STDOUT_FILENO, text); }

bool StdoutIsTerminal() { return StdoutIsConsole(); }

int TerminalWidth() {
  // The width counts as unknown when the ioctl fails, as it does on a pipe, and also when the
  // terminal reports zero columns.
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 1) return 0;
  return ws.ws_col;
}

void Log(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // With a four-digit year the stamp takes 20 characters and a NUL, which fits.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += text;
  line += '\n';
  WriteFd(STDERR_FILENO, line);
}

void Line(Level level, std::string_view text) {
  Style style = StyleOf(level);
  std::string line = Emoji(style.emoji);
  line += text;
  std::string out = Colorize(style.color, line);
  // The newline follows the colour reset, so the style ends before the line does.
  out += '\n';
  Print(out);
}

void Header(std::string_view text) {
  // Header bypasses Line and the level templates, so it needs its own test.
  if (SilentMode) return;
  Print(Colorize(ColorHeader, text) + "\n");
}

void WarnExposed(std::string_view name, std::string_view address) {
  Warning("{} listens on {}, reachable from other machines and without authentication", name, address);
}

void LogListening(std::string_view name, std::string_view host, int port, std::string_view path) {
  Info("{} listen on {}http://{}{}", name, Emoji("\U0001f517  "), tools::ListenAddr(host, port), path);
}

}  // namespace tarnwick::logger
