// Calling one tool of a toolkit from a test.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "toolkit/args.h"
#include "toolkit/toolkit.h"

namespace tarnwick::testing {

// What a tool answered: its text, and whether it is an error.
struct ToolAnswer {
  bool is_error = false;
  std::string text;
};

// A call that fails outright (rather than answering an error) fails the test.
inline ToolAnswer CallTool(toolkit::Toolkit& toolkit, const std::string& tool, const Json& args) {
  Result<mcp::CallToolResult> r = toolkit.CallTool(Context::Background(), tool, args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().ToString());
  return r.ok() ? ToolAnswer{r->is_error, toolkit::ResultText(*r)} : ToolAnswer{true, ""};
}

// The tool's text, or the error of a call that failed outright.
inline std::string TextOrError(const Result<mcp::CallToolResult>& r) {
  return r.ok() ? toolkit::ResultText(*r) : r.error().ToString();
}

}  // namespace tarnwick::testing
