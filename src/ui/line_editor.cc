/*
 * Edits console lines through libedit, with history, completion and an interrupt key, while
 * letting a Context end the wait for input. ReadLine parks the context in Impl and calls el_gets,
 * which calls back into Impl's static functions; these find their Impl through EL_CLIENTDATA. A
 * callback can return only a libedit code, so the real outcome is left in read_error or
 * interrupted, which ReadLine checks once el_gets is back. Characters come from the shared Stdin,
 * one locked read at a time.
 */
#include "ui/line_editor.h"

#include <histedit.h>
#include <unistd.h>

#include <clocale>
#include <cwchar>

#include "logger/logger.h"

namespace tarnwick::ui {

Stdin& Stdin::Get() {
  static Stdin in;
  return in;
}

Result<std::optional<std::string>> Stdin::ReadLine(const Context& ctx, size_t max_bytes) {
  // Held for the whole read, so a ReadByte from another thread cannot take bytes out of the middle
  // of this line.
  std::lock_guard lock(mu_);
  return reader_.ReadLine(ctx, max_bytes);
}

Result<std::optional<char>> Stdin::ReadByte(const Context& ctx) {
  std::lock_guard lock(mu_);
  return reader_.ReadByte(ctx);
}

struct LineEditor::Impl {
  EditLine* el = nullptr;
  History* history = nullptr;
  EditorOptions options;
  std::string prompt;
  // The context of the read in progress, for the character reader.
  const Context* ctx = nullptr;
  // Set by GetChar, whose int result cannot carry an Error; ReadLine clears it before each read.
  std::optional<Error> read_error;
  bool interrupted = false;
  // Holds the bytes of an unfinished character between mbrtowc calls, since GetChar feeds it one
  // byte at a time.
  std::mbstate_t mb{};

  static Impl* Of(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return static_cast<Impl*>(data);
  }

  // The pointer goes into the prompt's own buffer, so it is good only until the string next
  // changes.
  static char* Prompt(EditLine* el) { return const_cast<char*>(Of(el)->prompt.c_str()); }

  // Reads one character, decoding UTF-8; 0 at the end of input, -1 on error
  // or cancellation.
  static int GetChar(EditLine* el, wchar_t* out) {
    Impl* self = Of(el);
    for (;;) {
      Result<std::optional<char>> b = Stdin::Get().ReadByte(*self->ctx);
      if (!b.ok()) {
        self->read_error = std::move(b).error();
        return -1;
      }
      if (!b->has_value()) return 0;
      char c = **b;
      wchar_t wc;
      // In a UTF-8 locale the bytes C3 A9 take two rounds: the first returns -2 and the loop reads
      // on, the second returns 1 with wc set to U+00E9.
      size_t n = std::mbrtowc(&wc, &c, 1, &self->mb);
      if (n == static_cast<size_t>(-2)) continue;  // more bytes of this character
      if (n == static_cast<size_t>(-1)) {
        // The state is unspecified after an invalid sequence, so it starts afresh. The byte goes
        // on as its own value (0xFF becomes U+00FF), so bad input does not end the read.
        self->mb = std::mbstate_t{};
        wc = static_cast<unsigned char>(c);
      }
      *out = wc;
      return 1;
    }
  }

  // CC_NEWLINE makes el_gets return as if the line were finished; the flag tells ReadLine to drop
  // the text.
  static unsigned char Interrupt(EditLine* el, int) {
    Of(el)->interrupted = true;
    return CC_NEWLINE;
  }

  static unsigned char Complete(EditLine* el, int) {
    Impl* self = Of(el);
    if (!self->options.completer) return CC_ERROR;
    const LineInfo* li = el_line(el);
    // The buffer of LineInfo is not null-terminated, so the length comes from the cursor. Text
    // after the cursor is left out, which makes line.size() the cursor position.
    std::string line(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
    std::vector<std::string> suggestions = self->options.completer(line, line.size());
    if (suggestions.empty()) return CC_ERROR;
    if (suggestions.size() == 1) {
      el_insertstr(el, suggestions[0].c_str());
      return CC_REFRESH;
    }
    // Insert the part all suggestions share, then list them.
    std::string common = suggestions[0];
    // Each pass can only shorten the common part: "elp" and "ello" leave "el". Suggestions with
    // different first bytes leave it empty, and the list is shown instead.
    for (const std::string& s : suggestions) {
      size_t k = 0;
      while (k < common.size() && k < s.size() && common[k] == s[k]) ++k;
      common.resize(k);
    }
    if (!common.empty()) {
      el_insertstr(el, common.c_str());
      return CC_REFRESH;
    }
    // Suggestions hold only the missing rest, so the typed text is put before each. CC_REDISPLAY
    // then draws the prompt and line again below the list.
    std::string list = "\n";
    for (const std::string& s : suggestions) list += line + s + "  ";
    list += "\n";
    logger::Print(list);
    return CC_REDISPLAY;
  }
};

Result<std::unique_ptr<LineEditor>> LineEditor::New(EditorOptions options) {
  // Takes the character encoding from the environment; mbrtowc in GetChar decodes by it.
  std::setlocale(LC_CTYPE, "");
  std::unique_ptr<LineEditor> editor(new LineEditor());  // the constructor is private
  editor->impl_ = std::make_unique<Impl>();
  Impl& impl = *editor->impl_;
  impl.options = std::move(options);
  impl.prompt = impl.options.prompt;
  impl.el = el_init("tarnwick", stdin, stdout, stderr);
  // The destructor runs on this return with both handles still null, hence its checks.
  if (impl.el == nullptr) return Error("el_init failed");
  impl.history = history_init();
  HistEvent ev;
  history(impl.history, &ev, H_SETSIZE, 500);
  // The callbacks keep using this address. It stays valid when the editor's pointer is moved,
  // because Impl has its own heap allocation.
  el_set(impl.el, EL_CLIENTDATA, &impl);
  el_set(impl.el, EL_EDITOR, "emacs");
  el_set(impl.el, EL_HIST, history, impl.history);
  // The '\1' character brackets stretches of the prompt that libedit prints as they are and leaves
  // out of its width count, as colour sequences need.
  el_set(impl.el, EL_PROMPT_ESC, &Impl::Prompt, '\1');
  el_set(impl.el, EL_GETCFN, &Impl::GetChar);
  // The interrupt key arrives as a character while a line is edited.
  el_set(impl.el, EL_SETTY, "-d", "-isig", nullptr);
  // A function must be added under its name before EL_BIND can tie a key to that name.
  el_set(impl.el, EL_ADDFN, "tw-interrupt", "Interrupt the line", &Impl::Interrupt);
  el_set(impl.el, EL_BIND, "^C", "tw-interrupt", nullptr);
  el_set(impl.el, EL_ADDFN, "tw-complete", "Complete a command", &Impl::Complete);
  el_set(impl.el, EL_BIND, "^I", "tw-complete", nullptr);
  return editor;
}

LineEditor::~LineEditor() {
  if (!impl_) return;
  // The editor goes first because it still refers to the history.
  if (impl_->el != nullptr) el_end(impl_->el);
  if (impl_->history != nullptr) history_end(impl_->history);
}

void LineEditor::SetPrompt(std::string prompt) { impl_->prompt = std::move(prompt); }

Result<std::pair<ReadStatus, std::string>> LineEditor::ReadLine(const Context& ctx) {
  Impl& impl = *impl_;
  impl.ctx = &ctx;
  impl.read_error.reset();
  impl.interrupted = false;
  int count = 0;
  // The editor draws its prompt before it takes the terminal out of cooked
  // mode; keys typed in that gap (the end-of-input key above all) would be
  // turned into signals or lost by the kernel, so switch first.
  el_set(impl.el, EL_PREP_TERM, 1);
  const char* raw = el_gets(impl.el, &count);
  impl.ctx = nullptr;
  // Tested before the end of input: a failed or cancelled read also makes el_gets return null and
  // would otherwise look like a closed input.
  if (impl.read_error) {
    logger::Print("\n");
    return *impl.read_error;
  }
  if (impl.interrupted) {
    logger::Print(impl.options.interrupt_prompt + "\n");
    return std::make_pair(ReadStatus::kInterrupted, std::string());
  }
  if (raw == nullptr || count <= 0) {
    logger::Print(impl.options.eof_prompt + "\n");
    return std::make_pair(ReadStatus::kEndOfInput, std::string());
  }
  // The buffer belongs to libedit and is reused by later reads, so the text is copied.
  std::string line(raw, static_cast<size_t>(count));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) {
    HistEvent ev;
    history(impl.history, &ev, H_ENTER, line.c_str());
  }
  return std::make_pair(ReadStatus::kLine, line);
}

}  // namespace tarnwick::ui
