// search_within_files over a tree of 20,000 files (200 MB) against grep -rF
// on the same tree in the same run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/random.h"
#include "base/subprocess.h"
#include "support/scoped.h"
#include "toolkit/args.h"
#include "toolkits/filesystem/filesystem.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

// 100 directories of 200 files with at least 10,240 bytes each make 20,000 files and about 205
// million bytes.
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 200;
constexpr size_t kFileBytes = 10 * 1024;

// Text lines of varying length; every 400th file holds the needle once.
std::string FileText(int index) {
  std::string text;
  // The last line may run past kFileBytes; a line is at most about 112 bytes, so the spare 128
  // avoid another allocation.
  text.reserve(kFileBytes + 128);
  int line = 0;
  while (text.size() < kFileBytes) {
    text += "line " + std::to_string(line++) + " of file " + std::to_string(index) + ": lorem ipsum dolor sit amet, ";
    text += std::string(static_cast<size_t>(RandomBelow(60)), 'x');
    text += '\n';
    // The counter has already moved on, so the needle follows the fiftieth line. Fifty lines stay
    // well below 10 KB, so every chosen file gets that far. Indexes 0, 400, ... 19600 make 50
    // files with a match.
    if (index % 400 == 0 && line == 50) text += "here is the rare-needle-42 we look for\n";
  }
  return text;
}

double Millis(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

}  // namespace

int main() {
  testing::TempDir dir;
  std::printf("building %d files of %zu KB...\n", kDirs * kFilesPerDir, kFileBytes / 1024);
  for (int d = 0; d < kDirs; ++d) {
    std::string sub = dir.Path("d" + std::to_string(d));
    std::filesystem::create_directories(sub);
    for (int f = 0; f < kFilesPerDir; ++f) {
      // The index runs on across directories, so d2/f0.txt is file 400 and holds a needle. The
      // temporary stream closes at the end of the statement, which writes the file out.
      std::ofstream(sub + "/f" + std::to_string(f) + ".txt") << FileText(d * kFilesPerDir + f);
    }
  }
  auto client = std::move(toolkits::FilesystemToolkit::New({dir.path()}).value());
  // The limit of 100 lies above the 50 needles, so it does not cut the search short.
  Json args{{"path", dir.path()}, {"substring", "rare-needle-42"}, {"max_results", 100}};

  // Warm the page cache for both, then alternate.
  (void)client->CallTool(Context::Background(), "search_within_files", args);
  SpawnOptions grep{.argv = {"grep", "-rF", "rare-needle-42", dir.path()}};
  (void)RunProcess(Context::Background(), grep);
  // The best of three rounds counts, and the huge start value gives way to the first measurement.
  double ours = 1e18, theirs = 1e18;
  size_t matches = 0, grep_lines = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    Result<mcp::CallToolResult> r = client->CallTool(Context::Background(), "search_within_files", args);
    ours = std::min(ours, Millis(start));
    // The clock was read before this, so parsing the answer is not charged to the search.
    matches = Json::parse(toolkit::ResultText(*r)).size();
    start = Clock::now();
    Result<RunResult> g = RunProcess(Context::Background(), grep);
    theirs = std::min(theirs, Millis(start));
    // grep prints one line per matching line, so its newlines compare directly with the toolkit's
    // matches.
    grep_lines = static_cast<size_t>(std::count(g->out.begin(), g->out.end(), '\n'));
  }
  // RUSAGE_SELF leaves out the grep children. The peak covers the process's whole life, building
  // the tree included, and Linux gives it in KiB.
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("search_within_files %8.1f ms (%zu matches)\n", ours, matches);
  std::printf("grep -rF            %8.1f ms (%zu matches)   ratio %.2f\n", theirs, grep_lines, ours / theirs);
  std::printf("peak resident memory of the search process %.1f MB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
