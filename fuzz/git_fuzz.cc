// A diff from the input is split into chunks: nothing is lost or reordered,
// no chunk is over the target, and valid UTF-8 stays valid in every chunk.
// The same bytes, cut at NULs, go through git_other's argument check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "toolkits/git/git_policy.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t target = 16 + data[0];
  bool write_access = data[1] & 1;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::string> chunks = toolkits::git::SplitDiffChunks(input, target);
  std::string joined;
  bool utf8 = IsValidUtf8(input);
  for (const std::string& c : chunks) {
    if (input.size() > target && c.size() > target) std::abort();
    if (utf8 && !IsValidUtf8(c)) std::abort();
    joined += c;
  }
  if (joined != input) std::abort();

  std::vector<std::string> args = Split(input, std::string_view("\0", 1));
  if (!args.empty()) {
    std::string sub = args.front();
    args.erase(args.begin());
    (void)toolkits::git::CheckArguments(sub, args, write_access);
    (void)toolkits::git::PathArguments(sub, args);
    (void)toolkits::git::IsValidBranchName(sub);
  }
  return 0;
}
