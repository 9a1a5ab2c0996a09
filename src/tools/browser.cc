#include "tools/browser.h"

#include "base/subprocess.h"

namespace tarnwick::tools {

Status OpenBrowser(const std::string& url) {
  SpawnOptions options;
#ifdef __APPLE__
  options.argv = {"open", url};
#else
  options.argv = {"xdg-open", url};
#endif
  options.out = Stdio::kNull;
  options.err = Stdio::kNull;
  Child child = TRY(Child::Spawn(options));
  child.Detach();
  return Ok();
}

}  // namespace tarnwick::tools
