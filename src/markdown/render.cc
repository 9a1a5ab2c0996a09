/*
 * Turns Markdown into text for a terminal: wrapped to a width, coloured on request, with code
 * blocks and tables drawn in frames. Render works in two passes. First md4c parses the text and
 * calls back into TreeBuilder, which grows a tree of Blocks holding styled Runs; then Renderer
 * walks the finished tree. Each level lays out its children as Lines of Pieces at a width already
 * narrowed for its own prefix, and adds that prefix afterwards; escape sequences are written last,
 * when the lines are joined. Widths are counted in display columns, and a width of 0 means no
 * limit. DetectStyle stands apart and picks a style from the environment.
 */
#include "markdown/render.h"

#include <md4c.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "base/strings.h"

namespace tarnwick::markdown {

namespace {

// Inline attributes of a piece of text.
struct Attr {
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;
  bool link = false;
  bool heading = false;
  // Append merges neighbouring runs whose attributes compare equal. The comparison is defaulted,
  // so a field added here takes part in it by itself.
  bool operator==(const Attr&) const = default;
};

struct Run {
  std::string text;
  Attr attr;
  // A run with this set stands for the line break alone: its text is empty and its attributes are
  // not looked at.
  bool hard_break = false;
};

struct Block {
  enum Kind { kDoc, kParagraph, kHeading, kQuote, kList, kItem, kCode, kTable, kRow, kCell, kRule, kHtml };
  Kind kind = kDoc;
  int level = 0;          // heading level
  bool ordered = false;   // list
  bool tight = true;      // list
  int align = 0;          // cell: 0 left, 1 centre, 2 right
  unsigned start = 1;     // ordered list start
  bool header = false;    // table row in the head
  std::string task;       // "[x] " or "[ ] " for task items
  std::string lang;       // code
  std::string code;       // code and html text
  std::vector<Run> runs;  // paragraph, heading, cell
  // Held by pointer, so a Block keeps its address when this vector grows; TreeBuilder's stack
  // points straight at blocks that sit in such vectors.
  std::vector<std::unique_ptr<Block>> children;
};

// SGR parameter lists without the escape characters around them. The two palettes below fill the
// fields by position, so the order here must match theirs. `code` styles inline code, `code_text`
// the text inside a framed code block.
struct Palette {
  const char* heading;
  const char* h1;
  const char* code;
  const char* link;
  const char* frame;
  const char* code_text;
  const char* muted;
};

constexpr Palette kDark{"1;38;5;39", "1;38;5;228;48;5;63", "38;5;203", "4;38;5;44", "38;5;240", "38;5;252", "38;5;243"};
constexpr Palette kLight{"1;38;5;27", "1;38;5;228;48;5;63", "38;5;160", "4;38;5;31", "38;5;248", "38;5;236", "38;5;245"};

// Quotes and lists nested deeper than this go on in the deepest one kept:
// a model's text can nest them without bound ("> > > ..."), and rendering
// the tree, like tearing it down, takes a call per level.
constexpr size_t kMaxNesting = 32;

bool IsContainer(MD_BLOCKTYPE type) {
  return type == MD_BLOCK_QUOTE || type == MD_BLOCK_UL || type == MD_BLOCK_OL || type == MD_BLOCK_LI;
}

// Builds the block tree from the parser's callbacks.
class TreeBuilder {
 public:
  // The stack holds the path of open blocks from the root to the innermost one. The root is never
  // popped, so stack_.back() is valid in every callback. It points into this object, which must
  // therefore stay where it was built.
  TreeBuilder() { stack_.push_back(&root_); }
  Block& root() { return root_; }

  int EnterBlock(MD_BLOCKTYPE type, void* detail) {
    CloseImplicitParagraph();
    // Only leaf blocks (and a table's rows and cells) go deeper than the
    // last container kept, so the containers left out close first. A list
    // kept keeps its items: what is left out lands in an item or a quote.
    bool deep = flattened_ > 0 || stack_.size() > kMaxNesting;
    // With the root counted in the stack, 40 nested quotes give 32 kept and 8 only counted: the
    // 32nd is entered at stack size 32, the 33rd at size 33. A list entered at size 32 is kept, so
    // its items are kept too, at size 33, or the list would hold children that are not items.
    bool item_of_kept_list = type == MD_BLOCK_LI && flattened_ == 0 && stack_.back()->kind == Block::kList;
    if (IsContainer(type) && deep && !item_of_kept_list) {
      // Once this is above zero each further container is counted as well, so the containers left
      // out are the innermost ones, and LeaveBlock can match them by count alone.
      ++flattened_;
      return 0;
    }
    auto block = std::make_unique<Block>();
    switch (type) {
      case MD_BLOCK_DOC:
        // The root already stands for the document, and the table head and body leave only a flag
        // for their rows. These three push nothing, and LeaveBlock returns early for the same
        // three; the two lists must stay in step or the stack drifts.
        return 0;
      case MD_BLOCK_QUOTE: block->kind = Block::kQuote; break;
      case MD_BLOCK_UL:
        block->kind = Block::kList;
        block->tight = static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight != 0;
        break;
      case MD_BLOCK_OL:
        block->kind = Block::kList;
        block->ordered = true;
        block->tight = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->is_tight != 0;
        block->start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
        break;
      case MD_BLOCK_LI: {
        block->kind = Block::kItem;
        auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        if (d->is_task) block->task = d->task_mark == ' ' ? "[ ] " : "[x] ";
        break;
      }
      case MD_BLOCK_HR: block->kind = Block::kRule; break;
      case MD_BLOCK_H:
        block->kind = Block::kHeading;
        block->level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_CODE: {
        block->kind = Block::kCode;
        auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        block->lang.assign(d->lang.text, d->lang.size);
        break;
      }
      case MD_BLOCK_HTML: block->kind = Block::kHtml; break;
      case MD_BLOCK_P: block->kind = Block::kParagraph; break;
      case MD_BLOCK_TABLE: block->kind = Block::kTable; break;
      case MD_BLOCK_THEAD: in_head_ = true; return 0;
      case MD_BLOCK_TBODY: in_head_ = false; return 0;
      case MD_BLOCK_TR:
        block->kind = Block::kRow;
        block->header = in_head_;
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        block->kind = Block::kCell;
        MD_ALIGN align = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
        block->align = align == MD_ALIGN_CENTER ? 1 : align == MD_ALIGN_RIGHT ? 2 : 0;
        break;
      }
    }
    Block* raw = block.get();
    stack_.back()->children.push_back(std::move(block));
    stack_.push_back(raw);
    return 0;
  }

  int LeaveBlock(MD_BLOCKTYPE type) {
    if (type == MD_BLOCK_DOC || type == MD_BLOCK_THEAD || type == MD_BLOCK_TBODY) return 0;
    // This has to come before the pop and before the count goes down. Otherwise the pop below
    // would take the implicit paragraph instead of its item, and texts of neighbouring items left
    // out of the tree would run together in one paragraph.
    CloseImplicitParagraph();
    if (IsContainer(type) && flattened_ > 0) {
      --flattened_;
      return 0;
    }
    if (stack_.size() > 1) stack_.pop_back();
    return 0;
  }

  int EnterSpan(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM: attr_.italic = true; break;
      case MD_SPAN_STRONG: attr_.bold = true; break;
      case MD_SPAN_DEL: attr_.strike = true; break;
      case MD_SPAN_CODE: attr_.code = true; break;
      case MD_SPAN_A: {
        attr_.link = true;
        auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        links_.emplace_back(d->href.text, d->href.size);
        // Collects the text shown for this link, so that LeaveSpan can compare it with the
        // address. It is pushed and popped together with links_.
        link_text_.emplace_back();
        break;
      }
      case MD_SPAN_IMG: {
        auto* d = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
        images_.emplace_back(d->src.text, d->src.size);
        break;
      }
      default: break;
    }
    return 0;
  }

  int LeaveSpan(MD_SPANTYPE type) {
    // md4c 0.4.8 can leave a link or image it never entered (found by
    // fuzzing): such a leave is ignored, never a pop of an empty stack.
    if ((type == MD_SPAN_A && links_.empty()) || (type == MD_SPAN_IMG && images_.empty())) return 0;
    switch (type) {
      case MD_SPAN_EM: attr_.italic = false; break;
      case MD_SPAN_STRONG: attr_.bold = false; break;
      case MD_SPAN_DEL: attr_.strike = false; break;
      case MD_SPAN_CODE: attr_.code = false; break;
      case MD_SPAN_A: {
        attr_.link = false;
        std::string href = links_.back();
        std::string text = link_text_.back();
        links_.pop_back();
        link_text_.pop_back();
        // Show the address unless the text already is it.
        if (!href.empty() && href != text && "mailto:" + text != href) Append(" (" + href + ")", Attr{.link = true});
        break;
      }
      case MD_SPAN_IMG: {
        std::string src = images_.back();
        images_.pop_back();
        // The alternative text has already arrived through Text as ordinary text, so
        // ![logo](a.png) reads "logo [image: a.png]".
        Append(" [image: " + src + "]", Attr{.link = true});
        break;
      }
      default: break;
    }
    return 0;
  }

  int Text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size) {
    std::string_view t(text, size);
    Block* top = stack_.back();
    // Code and HTML blocks keep their text as it comes, newlines included, and bypass runs, since
    // the renderer splits it into lines itself.
    if (top->kind == Block::kCode || top->kind == Block::kHtml) {
      top->code.append(t);
      return 0;
    }
    switch (type) {
      case MD_TEXT_BR: AppendBreak(); return 0;
      case MD_TEXT_SOFTBR: Append(" ", attr_); return 0;
      case MD_TEXT_NULLCHAR: Append("\xEF\xBF\xBD", attr_); return 0;
      case MD_TEXT_ENTITY: Append(DecodeEntity(t), attr_); return 0;
      default: Append(std::string(t), attr_); return 0;
    }
  }

 private:
  // Returns the character for a handful of named entities and for numeric ones; anything else,
  // such as "&copy;" or a number that is no valid code point, comes back as written. For "&#x41;"
  // the digits start at index 3, strtol stops at the semicolon and gives 65, so the result is "A".
  static std::string DecodeEntity(std::string_view e) {
    if (e == "&amp;") return "&";
    if (e == "&lt;") return "<";
    if (e == "&gt;") return ">";
    if (e == "&quot;") return "\"";
    if (e == "&apos;" || e == "&#39;") return "'";
    if (e == "&nbsp;") return "\u00a0";
    if (e.size() > 3 && e[1] == '#') {
      bool hex = e[2] == 'x' || e[2] == 'X';
      long cp = std::strtol(std::string(e.substr(hex ? 3 : 2)).c_str(), nullptr, hex ? 16 : 10);
      utf8proc_uint8_t buf[4];
      if (cp > 0 && utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cp))) {
        utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
        return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      }
    }
    return std::string(e);
  }

  // Text directly in a tight list item gets a paragraph of its own, closed
  // when the next block starts or the item ends.
  Block* TextBlock() {
    Block* top = stack_.back();
    if (top->kind == Block::kItem || top->kind == Block::kQuote || top->kind == Block::kDoc) {
      // A paragraph reads no detail, so null will do. EnterBlock clears implicit_ on its way,
      // which is why it is set only afterwards.
      EnterBlock(MD_BLOCK_P, nullptr);
      implicit_ = stack_.back();
      top = implicit_;
    }
    return top;
  }

  void CloseImplicitParagraph() {
    if (implicit_ != nullptr && stack_.back() == implicit_) stack_.pop_back();
    implicit_ = nullptr;
  }

  void Append(std::string text, Attr attr) {
    // Taken from the open block, so callers need not set it, and the address after a link in a
    // heading gets the heading style too.
    attr.heading = stack_.back()->kind == Block::kHeading;
    // Has to happen before the text is moved into a run below.
    if (!link_text_.empty()) link_text_.back() += text;
    std::vector<Run>& runs = TextBlock()->runs;
    // Joining equal neighbours matters for wrapping as well as size. The parser hands over
    // "R&amp;D" in three parts, and Wrap ends a word at the end of each run, so unmerged parts
    // could land on different lines. A break run is never extended, as its text is not rendered.
    if (!runs.empty() && !runs.back().hard_break && runs.back().attr == attr) {
      runs.back().text += text;
    } else {
      runs.push_back(Run{std::move(text), attr});
    }
  }

  void AppendBreak() { TextBlock()->runs.push_back(Run{"", {}, true}); }

  Block root_;
  std::vector<Block*> stack_;
  size_t flattened_ = 0;  // containers open beyond kMaxNesting, left out of the tree
  Attr attr_;
  bool in_head_ = false;
  Block* implicit_ = nullptr;
  std::vector<std::string> links_, link_text_, images_;
};

// A styled piece of a rendered line.
struct Piece {
  std::string text;
  // Points at a palette literal or at a string owned by the Renderer's styles_, so a Piece must
  // not outlive its Renderer. Wrap compares these pointers, not the texts, to find equal styles.
  const char* sgr = nullptr;  // escape parameters, or null for none
};

using Line = std::vector<Piece>;

class Renderer {
 public:
  // A negative width counts as 0, no limit. The plain style still gets a palette, but with color_
  // off Emit ignores the styles.
  Renderer(const RenderOptions& options)
      : width_(options.width > 0 ? options.width : 0),
        color_(options.style != Style::kPlain),
        palette_(options.style == Style::kLight ? kLight : kDark) {}

  std::string Document(const Block& root) {
    std::vector<Line> lines = Blocks(root.children, width_);
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += Emit(lines[i]);
    }
    return out;
  }

 private:
  static size_t Width(const Line& line) {
    size_t w = 0;
    for (const Piece& p : line) w += DisplayWidth(p.text);
    return w;
  }

  std::string Emit(const Line& line) const {
    std::string out;
    for (const Piece& p : line) {
      // An empty piece gets no escape sequences. A styled piece ends in a reset, so the trimming
      // below removes only blanks outside styled pieces.
      if (color_ && p.sgr != nullptr && !p.text.empty()) {
        out += "\x1b[";
        out += p.sgr;
        out += 'm';
        out += p.text;
        out += "\x1b[0m";
      } else {
        out += p.text;
      }
    }
    // Trailing blanks only make copying worse.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  // Composes one SGR list from the attributes. Order matters, since a later colour replaces an
  // earlier one: in the dark palette a link in a heading gives "1;38;5;39;4;38;5;44", bold and
  // underlined in the link's colour. Returns null when there is nothing to set.
  const char* SgrFor(const Attr& a) {
    std::string sgr;
    auto add = [&](const char* part) {
      if (!sgr.empty()) sgr += ';';
      sgr += part;
    };
    if (a.heading) add(palette_.heading);
    if (a.bold) add("1");
    if (a.italic) add("3");
    if (a.strike) add("9");
    if (a.code) add(palette_.code);
    if (a.link) add(palette_.link);
    if (sgr.empty()) return nullptr;
    auto [it, added] = styles_.emplace(sgr, nullptr);
    if (added) it->second = std::make_unique<std::string>(sgr);
    return it->second->c_str();
  }

  // Prefixes every line: `first` on the first, `rest` on the others.
  static std::vector<Line> Indent(std::vector<Line> lines, const Line& first, const Line& rest) {
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& prefix = i == 0 ? first : rest;
      lines[i].insert(lines[i].begin(), prefix.begin(), prefix.end());
    }
    return lines;
  }

  std::vector<Line> Blocks(const std::vector<std::unique_ptr<Block>>& blocks, int width, bool tight = false) {
    std::vector<Line> out;
    for (size_t i = 0; i < blocks.size(); ++i) {
      std::vector<Line> lines = BlockLines(*blocks[i], width);
      // The blank line is added before any caller's Indent runs, so a gap between two paragraphs
      // of a quote still gets its bar.
      if (i > 0 && !tight) out.emplace_back();
      out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    }
    return out;
  }

  std::vector<Line> BlockLines(const Block& b, int width) {
    switch (b.kind) {
      case Block::kParagraph:
        return Wrap(b.runs, width, nullptr);
      case Block::kHeading: {
        // With colour, a top heading becomes a single highlighted line in one style: inline styles
        // are dropped and hard breaks turn into spaces. Without colour it takes the path below and
        // starts with "# ".
        if (b.level == 1 && color_) {
          std::string text;
          for (const Run& r : b.runs) text += r.hard_break ? " " : r.text;
          return {Line{Piece{" " + text + " ", color_ ? palette_.h1 : nullptr}}};
        }
        std::vector<Run> runs = b.runs;
        runs.insert(runs.begin(), Run{std::string(static_cast<size_t>(b.level), '#') + " ", Attr{.heading = true}});
        return Wrap(runs, width, nullptr);
      }
      case Block::kQuote: {
        Line bar{Piece{"│ ", palette_.muted}};
        return Indent(Blocks(b.children, Narrow(width, 2)), bar, bar);
      }
      case Block::kList:
        return List(b, width);
      case Block::kItem:
        return Blocks(b.children, width);
      case Block::kCode:
        return Code(b, width);
      case Block::kHtml:
        return Verbatim(b.code, width);
      case Block::kTable:
        return Table(b, width);
      case Block::kRule: {
        // Never longer than 80 columns, and 40 when there is no limit.
        int w = width > 0 ? std::min(width, 80) : 40;
        std::string rule;
        for (int i = 0; i < w; ++i) rule += "─";
        return {Line{Piece{rule, palette_.muted}}};
      }
      default:
        return Blocks(b.children, width);
    }
  }

  // Takes a prefix off the width but keeps at least 10 columns, so deep nesting may run past the
  // requested width: from 40, fifteen quotes lead to 10, and further quotes stay there. An
  // unlimited width stays 0 and must not become 10.
  static int Narrow(int width, int by) { return width > 0 ? std::max(width - by, 10) : 0; }

  std::vector<Line> List(const Block& list, int width) {
    std::vector<Line> out;
    bool tight = list.tight;
    unsigned number = list.start;
    for (size_t i = 0; i < list.children.size(); ++i) {
      const Block& item = *list.children[i];
      std::string marker = list.ordered ? std::to_string(number++) + ". " : "• ";
      marker += item.task;
      // Measured for each item, so continuation lines sit under that item's own text: "9. " takes
      // 3 columns, "10. " takes 4. The pad is all spaces, so its byte size is also its width.
      std::string pad(DisplayWidth(marker), ' ');
      // Blocks inside an item are never parted by blank lines; a loose list only gets them between
      // its items.
      std::vector<Line> body = Blocks(item.children, Narrow(width, static_cast<int>(pad.size())), true);
      // An item without content still needs one line to carry its marker.
      if (body.empty()) body.emplace_back();
      if (i > 0 && !tight) out.emplace_back();
      body = Indent(std::move(body), Line{Piece{marker, palette_.muted}}, Line{Piece{pad}});
      out.insert(out.end(), std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
    }
    return out;
  }

  std::vector<Line> Verbatim(const std::string& text, int width) {
    std::vector<Line> out;
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    for (const std::string& raw : Split(t, "\n")) {
      for (std::string& piece : HardWrap(raw, width)) out.push_back(Line{Piece{std::move(piece)}});
    }
    return out;
  }

  std::vector<Line> Code(const Block& b, int width) {
    // The frame takes 4 columns, "│ " and " │".
    int inner = width > 0 ? std::max(width - 4, 10) : 0;
    std::string code = b.code;
    while (!code.empty() && code.back() == '\n') code.pop_back();
    std::vector<std::string> rows;
    // Tabs become four spaces first, so that the measured width matches what is drawn.
    for (const std::string& raw : Split(ReplaceAll(code, "\t", "    "), "\n")) {
      for (std::string& piece : HardWrap(raw, inner)) rows.push_back(std::move(piece));
    }
    size_t content = 0;
    for (const std::string& r : rows) content = std::max(content, DisplayWidth(r));
    // Two columns more than the language label leave at least one dash after it. For "go" over 10
    // columns of code the top has 12 - 5 = 7 dashes, and 3 + 2 + 1 + 7 + 1 = 14 columns, the same
    // as box + 4 for the other lines.
    size_t box = std::max<size_t>(content, b.lang.empty() ? 0 : DisplayWidth(b.lang) + 2);
    // Cutting the box to the available width can leave it narrower than the label; the min() in
    // the subtraction for the top line then gives zero dashes instead of wrapping around below
    // zero.
    if (inner > 0) box = std::min<size_t>(std::max<size_t>(box, 1), static_cast<size_t>(inner));
    auto dashes = [](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s += "─";
      return s;
    };
    std::vector<Line> out;
    std::string top = b.lang.empty() ? "┌" + dashes(box + 2) + "┐"
                                     : "┌─ " + b.lang + " " + dashes(box + 2 - std::min(box + 2, DisplayWidth(b.lang) + 3)) + "┐";
    out.push_back(Line{Piece{top, palette_.frame}});
    for (const std::string& r : rows) {
      std::string fill(box - std::min(box, DisplayWidth(r)), ' ');
      out.push_back(Line{Piece{"│ ", palette_.frame}, Piece{r + fill, palette_.code_text}, Piece{" │", palette_.frame}});
    }
    out.push_back(Line{Piece{"└" + dashes(box + 2) + "┘", palette_.frame}});
    return out;
  }

  // Splits text into pieces of at most width columns (no splitting at width 0).
  static std::vector<std::string> HardWrap(const std::string& text, int width) {
    if (width <= 0 || DisplayWidth(text) <= static_cast<size_t>(width)) return {text};
    std::vector<std::string> out(1);
    size_t col = 0;
    ForEachChar(text, [&](std::string_view ch, size_t w) {
      // The test on col lets a character wider than the whole width still go on an empty piece, so
      // no empty pieces arise. Zero-width marks never start a new piece and stay with their base
      // character. "abcde" at width 3 gives "abc" and "de".
      if (col + w > static_cast<size_t>(width) && col > 0) {
        out.emplace_back();
        col = 0;
      }
      out.back() += ch;
      col += w;
    });
    return out;
  }

  template <class Fn>
  static void ForEachChar(std::string_view s, Fn fn) {
    size_t i = 0;
    while (i < s.size()) {
      utf8proc_int32_t cp;
      utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      // A byte that is not valid UTF-8 is passed on as one column wide and skipped alone, so the
      // loop always advances.
      size_t len = n > 0 ? static_cast<size_t>(n) : 1;
      int w = n > 0 ? utf8proc_charwidth(cp) : 1;
      fn(s.substr(i, len), static_cast<size_t>(std::max(w, 0)));
      i += len;
    }
  }

  static bool IsWide(std::string_view ch) { return DisplayWidth(ch) >= 2; }

  // Word-wraps styled runs. Wide (CJK) characters may break anywhere.
  std::vector<Line> Wrap(const std::vector<Run>& runs, int width, const char* base_sgr) {
    std::vector<Line> lines(1);
    size_t col = 0;
    bool pending_space = false;
    auto limit = static_cast<size_t>(width);
    auto new_line = [&] {
      lines.emplace_back();
      col = 0;
      // The space at a break is dropped, so no continuation line starts with one.
      pending_space = false;
    };
    auto put = [&](const std::string& text, const char* sgr) {
      Line& line = lines.back();
      if (!line.empty() && line.back().sgr == sgr) {
        line.back().text += text;
      } else {
        line.push_back(Piece{text, sgr});
      }
      col += DisplayWidth(text);
    };
    auto put_word = [&](const std::string& word, const char* sgr) {
      size_t w = DisplayWidth(word);
      // The waiting space counts towards the fit: at width 10, after "hello" the word "world"
      // needs 6 columns, 5 + 6 is over 10, and it moves to the next line.
      size_t need = w + (pending_space && col > 0 ? 1 : 0);
      if (width > 0 && col > 0 && col + need > limit) new_line();
      if (pending_space && col > 0) {
        // Inside a run of one style the space shares it (an underlined link stays whole).
        const Line& line = lines.back();
        put(" ", !line.empty() && line.back().sgr == sgr ? sgr : nullptr);
      }
      pending_space = false;
      if (width > 0 && w > limit) {
        // A word longer than a line is cut into pieces. The last piece leaves its line open, so
        // the following words go on behind it.
        for (const std::string& part : HardWrap(word, width)) {
          if (col > 0 && col + DisplayWidth(part) > limit) new_line();
          put(part, sgr);
        }
        return;
      }
      put(word, sgr);
    };
    for (const Run& run : runs) {
      if (run.hard_break) {
        new_line();
        continue;
      }
      const char* sgr = SgrFor(run.attr);
      if (sgr == nullptr) sgr = base_sgr;
      std::string word;
      auto flush = [&] {
        if (!word.empty()) put_word(word, sgr);
        word.clear();
      };
      ForEachChar(run.text, [&](std::string_view ch, size_t) {
        if (ch == " " || ch == "\t" || ch == "\n") {
          flush();
          // Only remembered, not written: a series of blanks shrinks to one space, and the flag
          // outlasts the run, so a space at the end of one style still parts it from the next
          // word. A no-break space is not matched here and stays inside its word.
          pending_space = true;
        } else if (IsWide(ch)) {
          flush();
          put_word(std::string(ch), sgr);
        } else {
          word += ch;
        }
      });
      flush();
    }
    return lines;
  }

  std::vector<Line> Table(const Block& table, int width) {
    std::vector<std::vector<const Block*>> rows;
    std::vector<bool> header;
    size_t cols = 0;
    for (const auto& row : table.children) {
      std::vector<const Block*> cells;
      for (const auto& cell : row->children) cells.push_back(cell.get());
      cols = std::max(cols, cells.size());
      rows.push_back(std::move(cells));
      header.push_back(row->header);
    }
    if (cols == 0) return {};
    std::vector<size_t> natural(cols, 1);
    for (const auto& row : rows) {
      for (size_t c = 0; c < row.size(); ++c) {
        // Width 0 turns wrapping off, which gives the width each column would like to have.
        std::vector<Line> one = Wrap(row[c]->runs, 0, nullptr);
        for (const Line& l : one) natural[c] = std::max(natural[c], Width(l));
      }
    }
    std::vector<size_t> widths = natural;
    if (width > 0) {
      // Each column costs one border and two blanks, plus the closing border.
      size_t frame = 3 * cols + 1;
      size_t available = static_cast<size_t>(width) > frame ? static_cast<size_t>(width) - frame : cols * 3;
      auto total = [&] {
        size_t t = 0;
        for (size_t w : widths) t += w;
        return t;
      };
      // Takes one column at a time from the widest, so narrow columns keep their size longest. At
      // width 40 with three columns 30 are available, and natural widths of 5, 20 and 15 end as 5,
      // 12 and 13. Shrinking stops at 3, so a table with many columns can be wider than asked.
      while (total() > available) {
        auto widest = std::max_element(widths.begin(), widths.end());
        if (*widest <= 3) break;
        --*widest;
      }
    }
    auto border = [&](const char* left, const char* mid, const char* right) {
      std::string s = left;
      for (size_t c = 0; c < cols; ++c) {
        for (size_t i = 0; i < widths[c] + 2; ++i) s += "─";
        s += c + 1 < cols ? mid : right;
      }
      return Line{Piece{s, palette_.frame}};
    };
    std::vector<Line> out;
    out.push_back(border("┌", "┬", "┐"));
    for (size_t r = 0; r < rows.size(); ++r) {
      std::vector<std::vector<Line>> cell_lines(cols);
      size_t height = 1;
      for (size_t c = 0; c < cols; ++c) {
        if (c < rows[r].size()) {
          // A copy, since the tree is read-only here and header cells turn bold only for display.
          std::vector<Run> runs = rows[r][c]->runs;
          if (header[r]) {
            for (Run& run : runs) run.attr.bold = true;
          }
          cell_lines[c] = Wrap(runs, static_cast<int>(widths[c]), nullptr);
        }
        height = std::max(height, cell_lines[c].size());
      }
      for (size_t h = 0; h < height; ++h) {
        Line line{Piece{"│", palette_.frame}};
        // Goes over all columns, not just this row's cells: a short row, or a cell with fewer
        // lines than its neighbours, is filled with blanks so the borders line up.
        for (size_t c = 0; c < cols; ++c) {
          size_t used = h < cell_lines[c].size() ? Width(cell_lines[c][h]) : 0;
          size_t space = widths[c] - std::min(widths[c], used);
          int align = c < rows[r].size() ? rows[r][c]->align : 0;
          // When centring, an odd blank goes to the right: 5 spare columns become 2 before and 3
          // after, besides the fixed blank on each side.
          size_t before = align == 2 ? space : align == 1 ? space / 2 : 0;
          line.push_back(Piece{std::string(before + 1, ' ')});
          if (h < cell_lines[c].size()) line.insert(line.end(), cell_lines[c][h].begin(), cell_lines[c][h].end());
          line.push_back(Piece{std::string(space - before + 1, ' ')});
          line.push_back(Piece{"│", palette_.frame});
        }
        out.push_back(std::move(line));
      }
      if (header[r] && r + 1 < rows.size()) out.push_back(border("├", "┼", "┤"));
    }
    out.push_back(border("└", "┴", "┘"));
    return out;
  }

  int width_;
  bool color_;
  Palette palette_;
  // Composed SGR texts by value, so that equal styles share one pointer.
  std::map<std::string, std::unique_ptr<std::string>> styles_;
};

}  // namespace

Result<std::string> Render(std::string_view markdown, const RenderOptions& options) {
  TreeBuilder builder;
  MD_PARSER parser{};
  parser.abi_version = 0;
  // GitHub's dialect brings tables, task lists, strikethrough and bare links. Inline HTML is
  // treated as plain text, while HTML blocks are still recognised and shown verbatim.
  parser.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTMLSPANS;
  // The lambdas capture nothing, so they convert to the C function pointers md4c expects; the
  // builder travels as the user data given to md_parse.
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<TreeBuilder*>(u)->EnterBlock(t, d); };
  parser.leave_block = [](MD_BLOCKTYPE t, void*, void* u) { return static_cast<TreeBuilder*>(u)->LeaveBlock(t); };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<TreeBuilder*>(u)->EnterSpan(t, d); };
  parser.leave_span = [](MD_SPANTYPE t, void*, void* u) { return static_cast<TreeBuilder*>(u)->LeaveSpan(t); };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return static_cast<TreeBuilder*>(u)->Text(t, s, n);
  };
  // md4c 0.4.8 reads a byte past the end of some inputs (an unclosed link
  // after a code span, found by fuzzing): it gets a copy that ends in NUL,
  // never the caller's bytes, which may go on with anything.
  std::string terminated(markdown);
  int rc = md_parse(terminated.c_str(), static_cast<MD_SIZE>(terminated.size()), &parser, &builder);
  // The callbacks always return 0, so a non-zero code comes from the parser itself. The partly
  // built tree is then dropped.
  if (rc != 0) return Error("markdown parser failed with code " + std::to_string(rc));
  return Renderer(options).Document(builder.root());
}

Style DetectStyle(bool color_enabled) {
  if (!color_enabled) return Style::kPlain;
  // "fg;bg" (or "fg;x;bg"): background colours 7 and 9 to 15 are light.
  const char* fgbg = std::getenv("COLORFGBG");
  if (fgbg != nullptr) {
    std::string_view v(fgbg);
    size_t semi = v.rfind(';');
    if (semi != std::string_view::npos) {
      // Only the last field counts: "0;15" gives 15 and the light style, "15;default;0" gives 0
      // and the dark one. A field that is not a number reads as 0, so it also means dark.
      int bg = std::atoi(std::string(v.substr(semi + 1)).c_str());
      if (bg == 7 || (bg >= 9 && bg <= 15)) return Style::kLight;
    }
  }
  return Style::kDark;
}

}  // namespace tarnwick::markdown
