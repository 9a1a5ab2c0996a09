/*
 * Checks the flag parser by running argument lists through a small fixed flag set and comparing
 * values, leftover words and exact error texts. A second test covers the help request and the
 * printed listing of flags.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct Parsed {
  std::string model, mode;
  bool verbose = false;
  std::vector<std::string> rest;
  std::string error;
};

// Builds a new FlagSet for each call, so no state carries over between rows. The flags write
// through pointers into p, which therefore has to outlive the parse.
Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("test");
  flags.String("model", &p.model, "", "model");
  flags.String("mode", &p.mode, "stdio", "mode");
  flags.Bool("verbose", &p.verbose, false, "verbose");
  Status s = flags.Parse(args);
  if (!s.ok()) p.error = s.error().ToString();
  p.rest = flags.args();
  return p;
}

// Parsing ends at the first word that is not a flag. A boolean takes a value only after "=", so in
// "-verbose fix" the word "fix" is left over along with everything behind it. "--" also ends the
// flags but is dropped, whereas a lone "-" is kept as an ordinary word.
TEST(FlagSetTest, SyntaxTable) {
  struct Case {
    std::vector<std::string> args;
    std::string model, mode;
    bool verbose;
    std::vector<std::string> rest;
    std::string error;
  } cases[] = {
      {{"-model", "m1"}, "m1", "stdio", false, {}, ""},
      {{"--model", "m1"}, "m1", "stdio", false, {}, ""},
      {{"--model=m2", "-mode=http"}, "m2", "http", false, {}, ""},
      {{"-model", "-x"}, "-x", "stdio", false, {}, ""},  // a text option takes the next word as is
      {{"-verbose", "fix", "the", "-model", "m"}, "", "stdio", true, {"fix", "the", "-model", "m"}, ""},
      {{"--verbose=false"}, "", "stdio", false, {}, ""},
      {{"-verbose=T"}, "", "stdio", true, {}, ""},
      {{"--", "-model", "m"}, "", "stdio", false, {"-model", "m"}, ""},
      {{"-", "x"}, "", "stdio", false, {"-", "x"}, ""},
      {{"--nope"}, "", "stdio", false, {}, "flag provided but not defined: -nope"},
      {{"-model"}, "", "stdio", false, {}, "flag needs an argument: -model"},
      {{"-verbose=maybe"}, "", "stdio", false, {}, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"---model"}, "", "stdio", false, {}, "bad flag syntax: ---model"},
      {{"-=x"}, "", "stdio", false, {}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(p.error, c.error);
    // Rows that expect an error compare only its text; their value columns are not checked.
    if (!c.error.empty()) continue;
    EXPECT_EQ(p.model, c.model);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagSetTest, HelpWordsAndListing) {
  std::string a;
  bool b = false;
  FlagSet flags("t");
  flags.String("zeta", &a, "z0", "last");
  flags.Bool("alpha", &b, false, "first");
  // Help is reported as a failed parse although "h" was never registered, so callers need
  // help_requested() to tell it from a real mistake.
  EXPECT_FALSE(flags.Parse({"-h"}).ok());
  EXPECT_TRUE(flags.help_requested());
  // The listing is sorted by name, not by order of registration: zeta was added first but comes
  // last. The false default of alpha is not shown, while a text default appears in quotes.
  EXPECT_EQ(flags.Defaults(), "  -alpha\n    \tfirst\n  -zeta string\n    \tlast (default \"z0\")\n");
}

}  // namespace
}  // namespace tarnwick
