#include "toolkits/common/name_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <filesystem>

#include "support/scoped.h"

namespace tarnwick::toolkits {
namespace {

namespace fs = std::filesystem;

// A change on the way to a watched name counts; one beside it does not, so
// that a busy directory such as /tmp costs no lookups.
TEST(NameWatchTest, CountsChangesOnTheWayAndNoOthers) {
  testing::TempDir base;
  fs::create_directories(base.Path("a/b"));
  NameWatch watch(UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)));
  ASSERT_TRUE(watch.Watch(base.Path("a/b")));
  uint64_t before = watch.Generation();
  ASSERT_NE(before, 0u);

  base.Write("beside-a.txt", "x");          // in a directory on the way, another name
  fs::create_directory(base.Path("a/c"));   // likewise
  base.Write("a/b/inside.txt", "x");        // beneath the watched directory
  fs::rename(base.Path("a/c"), base.Path("a/d"));
  EXPECT_EQ(watch.Generation(), before);

  fs::rename(base.Path("a/b"), base.Path("a/e"));
  uint64_t moved = watch.Generation();
  EXPECT_NE(moved, before);
  EXPECT_EQ(watch.Generation(), moved);  // counted once

  fs::create_directory(base.Path("a/b"));  // made anew: a change too
  EXPECT_NE(watch.Generation(), moved);
}

TEST(NameWatchTest, ANameThatCannotBeWatchedIsNotVouchedFor) {
  testing::TempDir base;
  base.Write("file", "x");
  NameWatch watch(UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)));
  EXPECT_FALSE(watch.Watch(base.Path("file/below")));  // a file on the way
  EXPECT_FALSE(watch.Watch("relative/path"));
  // The kernel's own changes to /proc are never told.
  EXPECT_FALSE(watch.Watch("/proc/sys/kernel"));
}

}  // namespace
}  // namespace tarnwick::toolkits
