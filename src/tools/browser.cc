#include "tools/browser.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/subprocess.h"

namespace tarnwick::tools {

namespace {

struct RedirectPage {
  std::string dir;
  std::string file;
};

// A page that sends the browser on to url, in a directory only we can
// read: an address with a secret in its fragment never goes on a command
// line, where every user of the machine could read it.
Result<RedirectPage> WriteRedirectPage(const std::string& url) {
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
  if (Status written = WriteFileAtomic(file, page, kPrivateFileMode); !written.ok()) {
    ::rmdir(dir.c_str());
    return written.error();
  }
  return RedirectPage{dir, file};
}

// A shell in a process group of its own removes the page's directory after
// the delay, so that it goes even when we exit (or are interrupted) first.
Status RemoveLater(const std::string& dir, std::chrono::seconds delay) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "sleep \"$1\"; rm -rf -- \"$2\"", "sh", std::to_string(delay.count()), dir};
  options.out = Stdio::kNull;
  options.err = Stdio::kNull;
  Child child = TRY(Child::Spawn(options));
  child.Detach();
  return Ok();
}

}  // namespace

Status OpenBrowser(const std::string& url, std::chrono::seconds page_lifetime) {
  std::string target = url;
  if (url.find('#') != std::string::npos) {
    RedirectPage page = TRY(WriteRedirectPage(url));
    if (Status scheduled = RemoveLater(page.dir, page_lifetime); !scheduled.ok()) {
      std::error_code ec;
      std::filesystem::remove_all(page.dir, ec);
      return scheduled;
    }
    target = "file://" + page.file;
  }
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
