/*
 * Renders Markdown at a given width and style and checks the terminal text that comes out. The
 * first tests share one sample and compare exact layout, wrapping and tables; others check escape
 * codes and wide characters. The later tests feed in malformed or extreme input, where what
 * matters is that rendering succeeds, stays bounded and depends only on the bytes it was given.
 */
#include "markdown/render.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tarnwick::markdown {
namespace {

// Two tests below spell out the rendering of this text, so an edit here means changing their
// expected strings as well.
constexpr const char* kSample = R"(# Release notes

## What changed

The renderer wraps *long* paragraphs at the terminal width and keeps `inline code` intact, with a [link](https://example.com/docs).

- first
- second
  1. nested one
  2. nested two

| Name | Count |
|------|------:|
| alpha | 1 |
| beta gamma delta | 22 |

```sh
echo hello
```
)";

// Pins the layout byte for byte. The first paragraph line is 37 columns and "the" would make it
// 41, so it wraps; the second fills exactly 40. Tables and code boxes take the width of their
// content: "beta gamma delta" is 16 columns, plus a space on each side makes the 18 of its border.
TEST(MarkdownTest, SampleAtForty) {
  Result<std::string> r = Render(kSample, {.width = 40, .style = Style::kPlain});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "# Release notes\n"
            "\n"
            "## What changed\n"
            "\n"
            "The renderer wraps long paragraphs at\n"
            "the terminal width and keeps inline code\n"
            "intact, with a link\n"
            "(https://example.com/docs).\n"
            "\n"
            "• first\n"
            "• second\n"
            "  1. nested one\n"
            "  2. nested two\n"
            "\n"
            "┌──────────────────┬───────┐\n"
            "│ Name             │ Count │\n"
            "├──────────────────┼───────┤\n"
            "│ alpha            │     1 │\n"
            "│ beta gamma delta │    22 │\n"
            "└──────────────────┴───────┘\n"
            "\n"
            "┌─ sh ───────┐\n"
            "│ echo hello │\n"
            "└────────────┘");
  // Measures columns, not bytes: the table's border is 28 columns wide but 84 bytes long in UTF-8.
  for (const std::string& line : Split(*r, "\n")) EXPECT_LE(DisplayWidth(line), 40u) << line;
}

// The paragraph up to "link" is 98 columns and fits in 100. The address in parentheses would bring
// it to 126, so it moves to the next line in one piece.
TEST(MarkdownTest, SampleAtHundredKeepsParagraphsTogether) {
  Result<std::string> r = Render(kSample, {.width = 100, .style = Style::kPlain});
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->find("The renderer wraps long paragraphs at the terminal width and keeps inline code intact, with a link\n"
                    "(https://example.com/docs)."),
            std::string::npos)
      << *r;
}

TEST(MarkdownTest, NarrowTablesWrapCellsAndStylesUseEscapes) {
  // The cell's text alone is 18 columns, more than the whole table may take, so it can only fit by
  // wrapping inside the cell.
  Result<std::string> table = Render("| a | b |\n|---|---|\n| one two three four | x |\n", {.width = 16, .style = Style::kPlain});
  ASSERT_TRUE(table.ok());
  for (const std::string& line : Split(*table, "\n")) EXPECT_LE(DisplayWidth(line), 16u) << *table;

  Result<std::string> dark = Render("**b** and `c` 世界", {.width = 80, .style = Style::kDark});
  // Each styled span ends with a reset, so its style cannot run on into the text after it.
  EXPECT_NE(dark->find("\x1b[1mb\x1b[0m"), std::string::npos);
  EXPECT_NE(dark->find("\x1b[38;5;203mc\x1b[0m"), std::string::npos);
  Result<std::string> light = Render("`c`", {.width = 80, .style = Style::kLight});
  EXPECT_NE(*light, *Render("`c`", {.width = 80, .style = Style::kDark}));

  // Each of these characters takes two columns, so a width of 10 holds five. The twelve characters
  // split into 5, 5 and 2, with no spaces to break at.
  Result<std::string> cjk = Render("世界你好世界你好世界你好", {.width = 10, .style = Style::kPlain});
  EXPECT_EQ(*cjk, "世界你好世\n界你好世界\n你好");
}

}  // namespace
// The parser reads a byte past the end of some inputs: what follows the
// caller's bytes must not change the rendering (found by fuzzing).
TEST(MarkdownTest, BytesAfterTheInputDoNotMatter) {
  // The zero bytes are added as separate strings, because a literal converted to a string would
  // end at the first one. The input leaves a link's parenthesis open at its end, so a following
  // ')' is a byte that could change the result if it were read.
  std::string input = std::string(73, '>') + "\xff\xff\xff\xff\xff\xffTi\x01" + std::string(1, '\0') +
                      std::string(1, '\0') + "J\n```p`ed [l a |ink](\xc2\xc1\xc1\xc1\xc1\xc1\xd3\xca>>>>>>>i\xa8.";
  std::string clean = *Render(input, {.width = 42, .style = Style::kPlain});
  for (char after : {'\xc1', '>', '`', ')'}) {
    std::string buffer = input + std::string(4096, after);
    // The view stops at the input's own length; the 4096 added bytes lie directly behind it in the
    // same buffer, where an overread would find them.
    Result<std::string> rendered = Render(std::string_view(buffer.data(), input.size()), {.width = 42, .style = Style::kPlain});
    ASSERT_TRUE(rendered.ok());
    EXPECT_EQ(*rendered, clean) << "followed by " << after;
  }
}

// A model's text can nest quotes and lists without bound; each level cost
// a call in rendering, and deep enough text overflowed the stack (found by
// fuzzing). Past a depth the text goes on in the deepest level kept.
TEST(MarkdownTest, DeepNestingIsBounded) {
  // Covers quotes, bullets, numbered items and a quote and list mixed at each step.
  for (const std::string& prefix : {std::string("> "), std::string("- "), std::string("1. "), std::string(">- ")}) {
    std::string deep;
    // Keeps the input near 200000 bytes for each prefix: 100000 levels of "> " or 66666 of "1. ".
    for (int i = 0; i < 200000 / static_cast<int>(prefix.size()); ++i) deep += prefix;
    deep += "deepest\n\nafter";
    Result<std::string> rendered = Render(deep, {.width = 60, .style = Style::kPlain});
    ASSERT_TRUE(rendered.ok()) << prefix;
    EXPECT_NE(rendered->find("deepest"), std::string::npos) << prefix;
    EXPECT_NE(rendered->find("after"), std::string::npos) << prefix;
    // Output that drew or indented every level would be far larger than this, so the limit shows
    // that the depth is cut and not merely survived.
    EXPECT_LT(rendered->size(), 4096u) << prefix;
  }
  // Within the bound every level shows; past it, the text stays at the last.
  auto bars = [](int levels) {
    // The text is a single word behind its quote marks, so the bars counted in the output are the
    // quote levels that were drawn.
    std::string text = *Render(std::string(static_cast<size_t>(levels), '>') + " text", {.width = 0, .style = Style::kPlain});
    int n = 0;
    for (size_t at = text.find("\u2502"); at != std::string::npos; at = text.find("\u2502", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(bars(20), 20);
  // Of 40 levels 32 are drawn, which fixes the bound; a change to the renderer's limit has to
  // change this number.
  EXPECT_EQ(bars(40), 32);
}

// The parser can leave a link it never entered (found by fuzzing); the
// sanitizer run shows a pop of an empty stack.
TEST(MarkdownTest, UnbalancedSpansFromTheParserAreIgnored) {
  const char text[] = "\xf8\xf8\xf8\xf8\xf8\xf8\xf8\xf8\xf8\xf8\xf8\xf8\x5b\xf8\x64\x20\x21\xf8\xf8\xf8\x0a\x2a\x74\x72\x21\x5b\x20\x0a\x2a\x74\x6b\x6e\x5d\x28\x38\x68\x74\x74\x70\x73\x74\x74\x70\x29\x54\x6e\x65\x73\x74\x65\x64\x20\xf8\xf8\xf8\xf8\x64\x21\x5b\x20\x0a\x2a\x74\x72\x21\x5b\x20\x0a\x2a\x74\x6b\x6e\x5d\x28\x38\x68\x74\x74\x70\x73\x74\x74\x70\x29\x54\x6e\x65\x73\x74\x65\x64\x20\x00\x7c\x6b\x6e\x5d\x28\x38\x68\x74\x74\x5b\x73\x74\x70\x29\x54\x00\x7c\x6b\x6e\x5d\x28\x38\x68\x74\x74\x70\x73\x74\x70\x29\x54\x6e\x65\x73\x74\x65\x64\x20\x00\x7c\x6b\x6e\x5d\x28\x38\x68\x74\x74\x70\x73\x74\x74\x74\x65\x64\x20\x69\x54\x74";
  // The length is given explicitly because the text holds zero bytes; the 1 taken off is the
  // terminator the compiler adds to the literal.
  Result<std::string> rendered = Render(std::string_view(text, sizeof text - 1), {.width = 228, .style = Style(2)});
  EXPECT_TRUE(rendered.ok());
}

}  // namespace tarnwick::markdown
