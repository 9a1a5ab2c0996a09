// Our own CPU per tool call through the aggregated client to an external MCP
// server over standard input/output (the ping before each call included),
// beside the server's CPU per call in the same run.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/scoped.h"
#include "toolkit/toolkit_set.h"
#include "toolkits/builtin.h"

using namespace tarnwick;

namespace {

int64_t SelfCpuNs() {
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000LL + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000LL;
}

// utime + stime of a process, from /proc, in nanoseconds.
int64_t ProcessCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * (1000000000LL / ::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: external_call_bench path/to/tarnwick\n");
    return 2;
  }
  testing::TempDir dir;
  dir.Write("note.txt", "hello\n");
  dir.Write("tarnwick.toml", "[[mcp.servers]]\nendpoint = \"filesystem " + dir.path() + "\"\n");
  config::MCPServerInfo server;
  server.name = "fs";
  server.endpoint = std::string(argv[1]) + " --mcp tools --config-file " + dir.Path("tarnwick.toml");
  auto client = toolkit::NewToolkitSet({server}, toolkits::BuiltinFactory());
  if (client->tool_count() == 0) return 1;
  Json args{{"path", dir.Path("note.txt")}};
  for (int i = 0; i < 200; ++i) (void)client->CallTool(Context::Background(), "get_file_info", args);

  // The server is the only child: find it to read its CPU time.
  pid_t child = 0;
  std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  children >> child;
  constexpr int kCalls = 3000;
  int64_t server_before = child ? ProcessCpuNs(child) : 0;
  int64_t ours_before = SelfCpuNs();
  for (int i = 0; i < kCalls; ++i) (void)client->CallTool(Context::Background(), "get_file_info", args);
  double ours = (SelfCpuNs() - ours_before) / 1000.0 / kCalls;
  double server_us = child ? (ProcessCpuNs(child) - server_before) / 1000.0 / kCalls : 0;
  std::printf("%d calls of get_file_info through the aggregated client (each with its ping)\n", kCalls);
  std::printf("our CPU per call            %7.1f us\n", ours);
  std::printf("server CPU per call         %7.1f us (the tools server over standard input/output)\n", server_us);
  client->Close();
  return 0;
}
