// One line of outside JSON-RPC through the stdio server: framing, routing,
// params checks, argument validation and a tool handler.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mcp/server.h"
#include "toolkit/args.h"

using namespace tarnwick;

namespace {

// Built on the first call and kept for the whole process, so every input meets the same server;
// the object is never deleted, so no destructor runs at exit.
mcp::Server& TheServer() {
  static mcp::Server* server = [] {
    auto* s = new mcp::Server(mcp::ServerInfo{"fuzz", "1"});
    s->AddTool(
        mcp::Tool{"echo", "Echoes",
                  Json{{"type", "object"},
                       {"properties", {{"text", {{"type", "string"}}}, {"n", {{"type", "integer"}}}}},
                       {"required", {"text"}}}},
        [](const Json& args, mcp::ToolCall&) -> Result<mcp::CallToolResult> {
          return toolkit::textResult(toolkit::getString(args, "text") + std::to_string(toolkit::getInt(args, "n")));
        });
    s->AddPrompt("system", "prompt", [](const Json&) -> Result<Json> { return Json::object(); });
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  // Ends the last line; newlines inside the input still split it into several messages.
  input += "\n";
  // Nothing reads the pipe until ServeStdio runs on this same thread, so a write beyond the pipe's
  // capacity (64 KiB by default on Linux) would block forever. At 60000 bytes or more, newline
  // included, the server gets only end of input.
  if (input.size() < 60000) (void)!::write(fds[1], input.data(), input.size());
  ::close(fds[1]);
  (void)TheServer().ServeStdio(Context::Background(), fds[0], devnull);
  ::close(fds[0]);
  return 0;
}
