#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/scoped.h"
#include "tools/listen.h"
#include "tools/path.h"
#include "tools/title.h"

namespace tarnwick::tools {
namespace {

TEST(PathTest, CleanPathTable) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},          {"a/b/../c", "a/c"}, {"/a//b/./", "/a/b"}, {"/../x", "/x"},
      {"../../a", "../../a"}, {"a/..", "."},   {"..cache/x", "..cache/x"}, {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(DirName("/a/b/c.toml"), "/a/b");
  EXPECT_EQ(DirName("c.toml"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
}

TEST(PathTest, ExpandPath) {
  testing::TempDir home, cwd;
  testing::ScopedEnv env;
  env.Set("HOME", home.path());
  testing::ScopedChdir in(cwd.path());
  EXPECT_EQ(*ExpandPath("~"), home.path());
  EXPECT_EQ(*ExpandPath(" ~/a/../b "), home.path() + "/b");
  EXPECT_EQ(*ExpandPath("~\\x"), home.path() + "/x");
  EXPECT_EQ(*ExpandPath("rel/./f"), cwd.path() + "/rel/f");
  EXPECT_EQ(*ExpandPath("/abs/../p"), "/p");
  EXPECT_EQ(*ExpandPath("~user/x"), cwd.path() + "/~user/x");  // only "~" and "~/" are the home
}

TEST(ListenTest, AddressesAndUrls) {
  EXPECT_EQ(ListenAddr("::1", 8080), "[::1]:8080");
  EXPECT_EQ(ListenAddr("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(ListenURL("127.0.0.1", 8088, "/chat"), "http://127.0.0.1:8088/chat");
  EXPECT_EQ(ListenURL("localhost", 1, ""), "http://localhost:1");
}

TEST(ListenTest, BusyPortFallsBackToAFreeOne) {
  Result<Listener> first = ListenOnPort("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  ASSERT_GT(first->port, 0);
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
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(client);

  Result<Listener> bad = ListenOnPort("203.0.113.7", 0);  // not an address of this host
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().ToString().find("listen on 203.0.113.7:0"), std::string::npos);
}

TEST(TitleTest, NormalizeToTitle) {
  EXPECT_EQ(NormalizeToTitle("web_chat-page"), "Web Chat Page");
  EXPECT_EQ(NormalizeToTitle("__a--b  c"), "A B C");
  EXPECT_EQ(NormalizeToTitle("élan vital"), "Élan Vital");
  EXPECT_EQ(NormalizeToTitle("mIxed"), "MIxed");
  EXPECT_EQ(NormalizeToTitle(""), "");
}

}  // namespace
}  // namespace tarnwick::tools
