// Links and a path from the input against one allowed directory: whatever
// the links, a path the guard lets through never leads a write outside.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/strings.h"
#include "toolkits/common/path_guard.h"
#include "tools/path.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

struct Sandbox {
  std::string base, allowed, outside;
  toolkits::PathGuard guard;
};

Sandbox& Box() {
  static Sandbox* box = [] {
    char tmpl[] = "/tmp/tw-path-fuzz-XXXXXX";
    auto* b = new Sandbox();
    b->base = ::mkdtemp(tmpl);
    b->allowed = b->base + "/allowed";
    b->outside = b->base + "/outside";
    fs::create_directories(b->allowed);
    fs::create_directories(b->outside);
    b->guard = std::move(toolkits::PathGuard::New({b->allowed}).value());
    // A finished run leaves nothing behind; a crash keeps the files it made.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Box().base, ec);
    });
    return b;
  }();
  return *box;
}

// An absolute clean path inside the sandbox for a fuzzed name, or "".
std::string Inside(const Sandbox& box, std::string_view name) {
  std::string p = tools::CleanPath(box.base + "/" + std::string(name));
  return tools::IsWithinDir(box.base, p) ? p : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sandbox& box = Box();
  std::string in(reinterpret_cast<const char*>(data), size);
  if (in.find('\0') != std::string::npos) return 0;
  std::vector<std::string> lines = Split(in, "\n");
  // Every line but the last is "link=target" (both inside the sandbox); the last is the path.
  for (size_t i = 0; i + 1 < lines.size() && i < 6; ++i) {
    size_t eq = lines[i].find('=');
    if (eq == std::string::npos) continue;
    std::string link = Inside(box, lines[i].substr(0, eq));
    std::string target = Inside(box, lines[i].substr(eq + 1));
    if (link.empty() || target.empty() || !tools::IsWithinDir(box.allowed, link) || link == box.allowed) continue;
    // The setup writes only where the allowed directory really is: a link
    // made by an earlier line may lead the new one's parent elsewhere.
    std::error_code ec;
    fs::path parent = fs::path(link).parent_path();
    fs::path real_parent = fs::weakly_canonical(parent, ec);
    if (ec || !tools::IsWithinDir(box.allowed, real_parent.string())) continue;
    fs::create_directories(parent, ec);
    fs::create_symlink(target, link, ec);
  }
  std::string path = Inside(box, lines.back());
  if (!path.empty()) {
    Result<toolkits::SafePath> p = box.guard.Resolve(path);
    if (p.ok()) {
      // What a careless writer would do with an allowed path: follow every link.
      int fd = ::open(p->path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      if (!fs::is_empty(box.outside)) std::abort();  // a write escaped through a link
    }
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.base, ec)) {
    std::string name = e.path().filename().string();
    if (name != "allowed" && name != "outside") std::abort();  // a write escaped the allowed directory
  }
  fs::remove_all(box.allowed, ec);
  fs::create_directories(box.allowed, ec);
  fs::remove_all(box.outside, ec);
  fs::create_directories(box.outside, ec);
  return 0;
}
