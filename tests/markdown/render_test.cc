#include "markdown/render.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tarnwick::markdown {
namespace {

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
  for (const std::string& line : Split(*r, "\n")) EXPECT_LE(DisplayWidth(line), 40u) << line;
}

TEST(MarkdownTest, SampleAtHundredKeepsParagraphsTogether) {
  Result<std::string> r = Render(kSample, {.width = 100, .style = Style::kPlain});
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->find("The renderer wraps long paragraphs at the terminal width and keeps inline code intact, with a link\n"
                    "(https://example.com/docs)."),
            std::string::npos)
      << *r;
}

TEST(MarkdownTest, NarrowTablesWrapCellsAndStylesUseEscapes) {
  Result<std::string> table = Render("| a | b |\n|---|---|\n| one two three four | x |\n", {.width = 16, .style = Style::kPlain});
  ASSERT_TRUE(table.ok());
  for (const std::string& line : Split(*table, "\n")) EXPECT_LE(DisplayWidth(line), 16u) << *table;

  Result<std::string> dark = Render("**b** and `c` 世界", {.width = 80, .style = Style::kDark});
  EXPECT_NE(dark->find("\x1b[1mb\x1b[0m"), std::string::npos);
  EXPECT_NE(dark->find("\x1b[38;5;203mc\x1b[0m"), std::string::npos);
  Result<std::string> light = Render("`c`", {.width = 80, .style = Style::kLight});
  EXPECT_NE(*light, *Render("`c`", {.width = 80, .style = Style::kDark}));

  Result<std::string> cjk = Render("世界你好世界你好世界你好", {.width = 10, .style = Style::kPlain});
  EXPECT_EQ(*cjk, "世界你好世\n界你好世界\n你好");
}

}  // namespace
}  // namespace tarnwick::markdown
