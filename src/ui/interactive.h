// Interactive mode: the console chat loop with multi-line input, commands,
// completion and the interrupt key for the turn in progress.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "session/session.h"
#include "ui/line_editor.h"

namespace tarnwick::ui {

// The commands offered for completion, in this order.
extern const std::vector<std::string> allCommands;

// Completion of a line that begins with "/": the rest of every command that
// begins with the typed text.
std::vector<std::string> CompleteCommand(const std::string& line, size_t cursor);

// Reads one input: a line, lines joined by a trailing backslash, or a block
// between ">>>" and "<<<" ("\c" cancels it). cancelled when ctx ends; end
// of input gives end_of_input.
struct Input {
  std::string text;
  bool cancelled = false;
  bool end_of_input = false;
};
Input ReadMultiLineInput(const Context& ctx, LineEditor& editor, const std::string& prompt);

// "/help" and "?" print the command list; true when the line was handled.
bool handleCommand(const std::string& line);

// Runs the chat loop on the session until "/quit", "/exit", the end of
// input, or the cancellation of ctx.
void InteractiveMode(const Context& ctx, std::shared_ptr<session::Session> session);

// The prompt text for the editor: colour sequences marked as non-printing.
std::string EditorPrompt(const std::string& text);

}  // namespace tarnwick::ui
