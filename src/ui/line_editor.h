// A line editor for the console (libedit): prompt, history, completion and
// the interrupt key, with reads that end when a Context is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/line_reader.h"
#include "base/result.h"

namespace tarnwick::ui {

// The process's standard input, shared by every console reader so that no
// buffered byte is lost between them. Reads are serialised.
class Stdin {
 public:
  static Stdin& Get();
  Result<std::optional<std::string>> ReadLine(const Context& ctx, size_t max_bytes = 1 << 16);
  Result<std::optional<char>> ReadByte(const Context& ctx);

 private:
  Stdin() : reader_(0) {}
  std::mutex mu_;
  LineReader reader_;
};

// Suggestions for the text before the cursor: each is the rest of a
// completion from the cursor on.
using Completer = std::function<std::vector<std::string>(const std::string& line, size_t cursor)>;

enum class ReadStatus { kLine, kInterrupted, kEndOfInput };

struct EditorOptions {
  std::string prompt;            // may contain colour sequences
  Completer completer;
  std::string interrupt_prompt = "^C";
  std::string eof_prompt = "exit";
};

class LineEditor {
 public:
  static Result<std::unique_ptr<LineEditor>> New(EditorOptions options);
  ~LineEditor();

  // Reads one line. The interrupt key gives kInterrupted (after showing the
  // interrupt prompt), end of input kEndOfInput; a cancelled ctx its error.
  Result<std::pair<ReadStatus, std::string>> ReadLine(const Context& ctx);
  void SetPrompt(std::string prompt);

 private:
  LineEditor() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::ui
