// A get_file_info call in process, from arguments to the encoded result,
// beside the one stat it must make, in the same run: what the tool itself
// costs on top of the kernel's work, without the pipes and the scheduler
// that the MCP benchmark also measures. Each figure is the median of five
// rounds, on a warm cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "mcp/types.h"
#include "measure.h"
#include "support/scoped.h"
#include "toolkits/filesystem/filesystem.h"

using namespace tarnwick;

int main() {
  testing::TempDir dir;
  dir.Write("note.txt", "hello\n");
  auto tools = toolkits::FilesystemToolkit::New({dir.path()});
  if (!tools.ok()) {
    std::fprintf(stderr, "%s\n", tools.error().ToString().c_str());
    return 1;
  }
  Json args{{"path", dir.Path("note.txt")}};
  constexpr int kCalls = 100000;
  size_t sink = 0;
  double tool = bench::MedianUsPerCall(kCalls, [&] {
    Result<mcp::CallToolResult> r = (*tools)->CallTool(Context::Background(), "get_file_info", args);
    sink += r.ok() ? mcp::EncodeCallToolResult(*r).size() : 0;
  });
  int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  double stat =
      bench::MedianUsPerCall(kCalls, [&] { sink += ::fstatat(fd, "note.txt", &st, AT_SYMLINK_NOFOLLOW) == 0; });
  ::close(fd);
  std::printf("get_file_info, encoded: %.2f us a call; its stat alone: %.2f us (%.2fx)\n", tool, stat, tool / stat);
  return sink == 0;
}
