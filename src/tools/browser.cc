#include "tools/browser.h"

#include <stdlib.h>

#include <cstdlib>

#include "base/file.h"
#include "base/subprocess.h"

namespace tarnwick::tools {

namespace {

// A page that sends the browser on to url, in a directory only we can
// read: an address with a secret in its fragment never goes on a command
// line, where every user of the machine could read it.
Result<std::string> RedirectFile(const std::string& url) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarnwick-open-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return Error::FromErrno(errno, "create " + dir);  // made rwx------
  std::string escaped;
  for (char c : url) {
    if (c == '&') escaped += "&amp;";
    else if (c == '"') escaped += "&quot;";
    else if (c == '<') escaped += "&lt;";
    else escaped += c;
  }
  std::string page = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                     "<meta http-equiv=\"refresh\" content=\"0; url=" + escaped + "\"><a href=\"" + escaped +
                     "\">Open</a>\n";
  std::string file = dir + "/open.html";
  TRY(WriteFileAtomic(file, page, kPrivateFileMode));
  return file;
}

}  // namespace

Status OpenBrowser(const std::string& url) {
  std::string target = url;
  if (url.find('#') != std::string::npos) target = "file://" + TRY(RedirectFile(url));
  SpawnOptions options;
#ifdef __APPLE__
  options.argv = {"open", target};
#else
  options.argv = {"xdg-open", target};
#endif
  options.out = Stdio::kNull;
  options.err = Stdio::kNull;
  Child child = TRY(Child::Spawn(options));
  child.Detach();
  return Ok();
}

}  // namespace tarnwick::tools
