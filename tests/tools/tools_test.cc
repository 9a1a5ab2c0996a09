/*
 * Checks helpers for cleaning and expanding paths, opening listening sockets, making titles and
 * opening a browser. Path cleaning, containment and titles are plain comparisons of strings. The
 * other tests work on real resources: temporary directories, loopback sockets and a stub opener
 * script found through PATH.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "support/scoped.h"
#include "tools/browser.h"
#include "tools/listen.h"
#include "tools/path.h"
#include "tools/title.h"

namespace tarnwick::tools {
namespace {

// Cleaning works on the text alone, as none of these paths need exist. A ".." at the root is
// dropped ("/../x" gives "/x") but kept at the start of a relative path, and "..cache" is an
// ordinary name.
TEST(PathTest, CleanPathTable) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},          {"a/b/../c", "a/c"}, {"/a//b/./", "/a/b"}, {"/../x", "/x"},
      {"../../a", "../../a"}, {"a/..", "."},   {"..cache/x", "..cache/x"}, {"/", "/"},
      {"/a/b", "/a/b"},       {"a/.", "a"},    {"./a", "a"},             {"a/", "a"},
      {"/a/b/..", "/a"},      {"..", ".."},    {".", "."},               {"//", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(DirName("/a/b/c.toml"), "/a/b");
  EXPECT_EQ(DirName("c.toml"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
}

// Containment goes by whole components: "/ab" starts with "/a" yet lies outside it. A directory
// contains itself, and both sides are cleaned first, so "/a/b/.." counts as "/a" and holds "/a/c".
TEST(PathTest, IsWithinDirComparesCleanForms) {
  struct Case {
    const char *dir, *path;
    bool want;
  } cases[] = {
      {"/a", "/a/b", true},       {"/a", "/ab", false},        {"/a/", "/a/b/../c", true},
      {"/a", "/a/../b", false},   {"/a/./b", "/a/b/c", true},  {"/a/b", "/a", false},
      {"/a", "/a", true},         {"/", "/x", true},           {".", "x/y", true},
      {".", "../x", false},       {"/a/b/..", "/a/c", true},   {"/a", "/a//b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWithinDir(c.dir, c.path), c.want) << c.dir << " " << c.path;
}

TEST(PathTest, ExpandPath) {
  testing::TempDir home, cwd;
  testing::ScopedEnv env;
  env.Set("HOME", home.path());
  // Gives relative paths a known base, so the expected results can be built from cwd.
  testing::ScopedChdir in(cwd.path());
  EXPECT_EQ(*ExpandPath("~"), home.path());
  // Surrounding blanks are trimmed before the tilde is looked for, then "/a/../b" is cleaned to
  // "/b".
  EXPECT_EQ(*ExpandPath(" ~/a/../b "), home.path() + "/b");
  // A backslash after the tilde counts as a separator too.
  EXPECT_EQ(*ExpandPath("~\\x"), home.path() + "/x");
  EXPECT_EQ(*ExpandPath("rel/./f"), cwd.path() + "/rel/f");
  EXPECT_EQ(*ExpandPath("/abs/../p"), "/p");
  EXPECT_EQ(*ExpandPath("~user/x"), cwd.path() + "/~user/x");  // only "~" and "~/" are the home
}

TEST(ListenTest, AddressesAndUrls) {
  // An IPv6 host is bracketed so that its own colons stay apart from the one before the port.
  EXPECT_EQ(ListenAddr("::1", 8080), "[::1]:8080");
  EXPECT_EQ(ListenAddr("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(ListenURL("127.0.0.1", 8088, "/chat"), "http://127.0.0.1:8088/chat");
  EXPECT_EQ(ListenURL("localhost", 1, ""), "http://localhost:1");
}

TEST(ListenTest, BusyPortFallsBackToAFreeOne) {
  // Port 0 lets the kernel pick a free port; the listener reports the real number, which is then
  // known to be taken.
  Result<Listener> first = ListenOnPort("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  ASSERT_GT(first->port, 0);
  // The first listener is still open, so its port is busy and the call succeeds on a different
  // one.
  Result<Listener> second = ListenOnPort("127.0.0.1", first->port);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->port, first->port);
  EXPECT_GT(second->port, 0);

  // The fallback socket really listens.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(second->port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen backlog, so no accept is needed.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(client);

  // Only a busy port has a fallback; a host that cannot be bound is an error naming the requested
  // address.
  Result<Listener> bad = ListenOnPort("203.0.113.7", 0);  // not an address of this host
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().ToString().find("listen on 203.0.113.7:0"), std::string::npos);
}

// Runs of "_", "-" and blanks become one space, and leading ones vanish. Only the first letter of
// a word changes, so "mIxed" gives "MIxed", and that letter may take several bytes, as in "élan".
TEST(TitleTest, NormalizeToTitle) {
  EXPECT_EQ(NormalizeToTitle("web_chat-page"), "Web Chat Page");
  EXPECT_EQ(NormalizeToTitle("__a--b  c"), "A B C");
  EXPECT_EQ(NormalizeToTitle("élan vital"), "Élan Vital");
  EXPECT_EQ(NormalizeToTitle("mIxed"), "MIxed");
  EXPECT_EQ(NormalizeToTitle(""), "");
}

// The opener gets a private page that redirects to the address with the
// token; the page is gone once its time is up, not left in the temporary
// directory for good.
TEST(BrowserTest, TheRedirectPageWithTheTokenIsRemovedAfterUse) {
  testing::TempDir dir;
  std::string seen = dir.Path("seen.html");
  // The stub copies the page it is given to a side file and then renames it, so the loop below can
  // never find a half-written seen.html.
  dir.Write("bin/xdg-open", "#!/bin/sh\ncat \"${1#file://}\" > " + seen + ".tmp && mv " + seen + ".tmp " + seen + "\n");
  ::chmod(dir.Path("bin/xdg-open").c_str(), 0755);
  std::filesystem::create_directories(dir.Path("tmp"));
  testing::ScopedEnv env;
  // The stub's directory comes first to win over an installed opener; the old PATH stays because
  // the script needs cat and mv. TMPDIR points to a directory of its own, so whatever remains
  // there was left by OpenBrowser.
  env.Set("PATH", dir.Path("bin") + ":" + std::getenv("PATH")).Set("TMPDIR", dir.Path("tmp"));

  ASSERT_TRUE(OpenBrowser("http://127.0.0.1:9/#token=abc", std::chrono::seconds(1)).ok());
  // Both waits share this deadline, so a failure ends the test instead of hanging it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!FileExists(seen) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(FileExists(seen));
  EXPECT_NE(ReadFile(seen)->find("url=http://127.0.0.1:9/#token=abc"), std::string::npos);
  // The page outlives the OpenBrowser call by design, so its removal has to be polled for.
  while (!std::filesystem::is_empty(dir.Path("tmp")) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("tmp")));
}

}  // namespace
}  // namespace tarnwick::tools
