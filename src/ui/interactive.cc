#include "ui/interactive.h"

#include <signal.h>

#include <algorithm>

#include "base/signals.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace tarnwick::ui {

namespace {

// The session commands in the console's order.
std::vector<session::CommandInfo> ConsoleOrder() {
  std::vector<session::CommandInfo> commands = session::Commands();
  std::sort(commands.begin(), commands.end(), [](const session::CommandInfo& a, const session::CommandInfo& b) {
    return a.console_place < b.console_place;
  });
  return commands;
}

// The session's commands stand between the console's own: "/help" comes first, "/quit" and "/exit"
// last.
std::vector<std::string> AllCommands() {
  std::vector<std::string> words = {"/help"};
  for (const session::CommandInfo& c : ConsoleOrder()) words.emplace_back(c.word);
  words.insert(words.end(), {"/quit", "/exit"});
  return words;
}

}  // namespace

// Filled during static initialization, so session::Commands() must not depend on globals that may
// not be set up yet.
const std::vector<std::string> allCommands = AllCommands();

// Only the text before the cursor counts, and only the missing part is returned: "/he" with the
// cursor at 3 offers "lp".
std::vector<std::string> CompleteCommand(const std::string& line, size_t cursor) {
  std::vector<std::string> out;
  std::string typed = line.substr(0, cursor);
  if (typed.empty() || typed[0] != '/') return out;
  for (const std::string& cmd : allCommands) {
    if (cmd.rfind(typed, 0) == 0) out.push_back(cmd.substr(typed.size()));
  }
  return out;
}

std::string EditorPrompt(const std::string& text) {
  if (!logger::EnableColor) return text;
  std::string sgr = std::string(logger::ColorPrompt);
  // A \1 stands on both sides of each colour sequence and the text lies outside these pairs, so
  // that it still counts towards the prompt's width.
  return "\1\x1b[" + sgr + "m\1" + text + "\1\x1b[0m\1";
}

namespace {

// One line of the block mode, read straight from standard input.
Result<std::optional<std::string>> BlockLine(const Context& ctx) { return Stdin::Get().ReadLine(ctx); }

// Needs no \1 marks, unlike EditorPrompt, because the block mode does not read through the line
// editor.
void PrintContinuation() { logger::Print(logger::Colorize(logger::ColorPrompt, "... ")); }

}  // namespace

Input ReadMultiLineInput(const Context& ctx, LineEditor& editor, const std::string& prompt) {
  logger::Print("\n");
  Result<std::pair<ReadStatus, std::string>> first = editor.ReadLine(ctx);
  if (!first.ok()) return Input{.cancelled = true};
  if (first->first == ReadStatus::kEndOfInput) return Input{.end_of_input = true};
  // An interrupt at the prompt gives an empty input with no flag set, which makes InteractiveMode
  // simply ask again.
  if (first->first == ReadStatus::kInterrupted) return Input{};
  std::string line(TrimSpace(first->second));

  if (!line.starts_with(">>>")) {
    std::string result;
    // Each round drops one trailing backslash and joins the next line with a newline: "a\"
    // followed by "b" gives "a", a newline and "b". The line was trimmed before, so blanks after
    // the backslash do not matter.
    while (!line.empty() && line.back() == '\\') {
      line.pop_back();
      result += line;
      editor.SetPrompt(EditorPrompt("... "));
      Result<std::pair<ReadStatus, std::string>> next = editor.ReadLine(ctx);
      // Restored before the result is looked at, since the editor is used again after each of the
      // returns below.
      editor.SetPrompt(prompt);
      if (!next.ok()) return Input{.cancelled = true};
      // Without a further line, what was gathered so far becomes the input.
      if (next->first != ReadStatus::kLine) return Input{.text = result};
      result += "\n";
      line = std::string(TrimSpace(next->second));
    }
    return Input{.text = result + line};
  }

  std::vector<std::string> lines;
  // Text after ">>>" on the opening line is the first line of the block.
  std::string rest(TrimSpace(std::string_view(line).substr(3)));
  if (!rest.empty()) lines.push_back(rest);
  PrintContinuation();
  for (;;) {
    Result<std::optional<std::string>> next = BlockLine(ctx);
    if (!next.ok()) {
      // Only an ended context is reported as cancelled; after another read error the caller just
      // prompts again.
      if (ctx.Done()) return Input{.cancelled = true};
      return Input{};
    }
    // The end of input closes the block like "<<<", and the lines read so far are kept.
    if (!next->has_value()) break;
    std::string text(TrimSpace(**next));
    if (text == "<<<") break;
    if (text == "\\c") {
      logger::Print(logger::Colorize("33", logger::Emoji("\u274c ") + "Input canceled") + "\n");
      return Input{};
    }
    // Lines are stored trimmed and blank ones are skipped, so a block keeps neither indentation
    // nor empty lines.
    if (!text.empty()) lines.push_back(text);
    PrintContinuation();
  }
  return Input{.text = Join(lines, "\n")};
}

bool handleCommand(const std::string& line) {
  std::vector<std::string> words = Fields(line);
  // Only the first word is compared, so "/help me" also prints the list. False for another slash
  // command lets it go on to the session.
  if (words.empty() || (words[0] != "/help" && words[0] != "?")) return false;
  logger::Info("\n{}Available Commands:", logger::Emoji("\U0001f4d6 "));
  logger::Info("  /help, ?          - Show this help message");
  for (const session::CommandInfo& c : ConsoleOrder()) logger::Info("  {:<19}- {}", c.usage, c.console_help);
  logger::Info("  /quit              - Exit the conversation");
  logger::Info("  /exit              - Exit the conversation");
  logger::Info("  \\<Enter>           - Backslash at end of line to continue on next line\n");
  return true;
}

void InteractiveMode(const Context& ctx, std::shared_ptr<session::Session> session) {
  session->SetUserPrompt([](const std::string& question) -> std::string {
    logger::Warning("{}", question);
    Result<std::optional<std::string>> line = Stdin::Get().ReadLine(Context::Background());
    // The end of input means nobody is there to answer: stop rather than ask again.
    return line.ok() && line->has_value() ? **line : "stop";
  });

  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "\u2550";
  logger::Header("\n" + rule);
  logger::Header(logger::Emoji("\U0001f916 ") + "MCP Agent - Interactive Mode ");
  logger::Info("{}Chat ID: {}", logger::Emoji("\U0001f4dd "), session->GetChatID());
  std::string tip = logger::Emoji("\U0001f4a1 ");
  logger::Info("{}Type '/quit' or '/exit' to end the conversation", tip);
  logger::Info("{}End a line with '\\' to continue input on the next line (backslash + Enter)", tip);
  logger::Info("{}For multi-line input, start with '>>>' and end with '<<<', type '\\c' to cancel", tip);
  logger::Info("{}Type '?' or '/help' to see all available commands", tip);
  logger::Info("{}Press Tab after '/' for command completion", tip);
  logger::Header(rule + "\n");

  // The interrupt key never ends the console: it stops a turn or is ignored.
  auto keep_alive = signals::Subscribe({SIGINT}, [](int) {});
  std::string prompt = EditorPrompt(logger::Emoji("\U0001f464 ") + "You: ");
  Result<std::unique_ptr<LineEditor>> editor =
      LineEditor::New(EditorOptions{.prompt = prompt, .completer = CompleteCommand});
  if (!editor.ok()) {
    logger::Error("Failed to initialize the line editor: {}", editor.error());
    return;
  }

  for (;;) {
    Input input = ReadMultiLineInput(ctx, **editor, prompt);
    if (input.cancelled) {
      logger::Warning("Context cancelled, exiting interactive mode");
      break;
    }
    // The end of input ends the conversation like "/exit" (reading on would spin).
    if (input.end_of_input || input.text == "/quit" || input.text == "/exit") break;
    if (input.text.empty()) continue;
    if ((input.text[0] == '/' || input.text == "?") && handleCommand(input.text)) continue;

    Context turn = Context::WithCancel(ctx);
    Result<std::string> result = std::string();
    {
      // The interrupt key stops this turn only.
      auto interrupt = signals::Subscribe({SIGINT}, [turn](int) { turn.Cancel(); });
      result = session->ProcessMessage(turn, input.text);
    }
    turn.Cancel();
    if (!result.ok()) {
      if (result.error().IsCancellation()) {
        logger::Warning("Canceled");
      } else {
        logger::Error("Error: {}\n", result.error());
      }
    }
  }
  logger::Header(fmt::format("\n{}Conversation ended, Goodbye!", logger::Emoji("\U0001f44b ")));
}

}  // namespace tarnwick::ui
