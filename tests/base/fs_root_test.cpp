// Removal cases that need root: an unprivileged owner removing its own read-only directories (the removal must
// open them up, since only root passes permission checks anyway), and a mount left inside a tree.
#include "base/fs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "support/require.hpp"

namespace wardend::fs {
namespace {

using wardend::testing::in_child;
using wardend::testing::TempDir;

constexpr uid_t nobody = 65534;

void chown_tree(const std::filesystem::path& top, uid_t uid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

TEST(RemoveTreeAsOwner, OpensUpReadOnlyDirectoriesItOwns) {
  if (!testing::require(testing::root)) return;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  auto work = tmp / "work";
  std::filesystem::create_directories(work / "tree" / "ro" / "inner" / "none");
  std::ofstream(work / "tree" / "ro" / "inner" / "f") << "x";
  std::ofstream(work / "tree" / "ro" / "inner" / "none" / "g") << "x";
  std::filesystem::create_directories(work / "tree" / "wx-only");
  std::ofstream(work / "tree" / "wx-only" / "h") << "x";
  std::ofstream(tmp / "foreign") << "root's";
  std::filesystem::create_symlink(tmp / "foreign", work / "tree" / "ro" / "link");
  chown_tree(work, nobody);
  ASSERT_EQ(::chmod((work / "tree" / "ro" / "inner" / "none").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((work / "tree" / "ro" / "inner").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((work / "tree" / "ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((work / "tree" / "wx-only").c_str(), 0300), 0);

  int status = in_child([&] {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 2;
    return remove_tree(work / "tree") ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(work / "tree"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "foreign"));
}

TEST(RemoveTreeAsOwner, ADirectoryOfSomeoneElseFailsWithoutHarm) {
  if (!testing::require(testing::root)) return;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  auto work = tmp / "work";
  std::filesystem::create_directories(work / "tree" / "roots");
  std::ofstream(work / "tree" / "roots" / "kept") << "x";
  chown_tree(work, nobody);
  ASSERT_EQ(::lchown((work / "tree" / "roots").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((work / "tree" / "roots").c_str(), 0755), 0);

  int status = in_child([&] {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 2;
    try {
      remove_tree(work / "tree");
    } catch (const OsError& e) {
      return e.errnum() == EACCES ? 0 : 4;
    }
    return 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::filesystem::exists(work / "tree" / "roots" / "kept"));
  EXPECT_EQ(std::filesystem::status(work / "tree" / "roots").permissions(), std::filesystem::perms(0755));
}

// A mount left in the tree is never entered: another file system, and a directory of the same file system
// bound there (its device number is the tree's own, so only the mount tells it apart).
TEST(RemoveTreeWithMount, StopsAtAnotherMountInsteadOfEmptyingIt) {
  if (!testing::require(testing::root)) return;
  struct Case {
    std::string name;
    const char* source;  // nullptr: a fresh tmpfs; else a directory beside the tree, bound in
  };
  const Case cases[] = {{"a tmpfs", nullptr}, {"a bind mount from the same file system", "source"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::filesystem::create_directories(tmp / "tree" / "mnt");
    std::ofstream(tmp / "tree" / "own") << "x";
    std::filesystem::create_directories(tmp / "source" / "inner");
    std::ofstream(tmp / "source" / "inner" / "kept") << "x";
    int status = in_child([&] {
      // A mount namespace of its own, so that nothing the child mounts is seen outside it.
      if (::unshare(CLONE_NEWNS) != 0) return 2;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
      auto mnt = tmp / "tree" / "mnt";
      int mounted = c.source == nullptr ? ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m")
                                        : ::mount((tmp / c.source).c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr);
      if (mounted != 0) return 4;
      std::ofstream(mnt / "mounted") << "x";
      // Below the start, and as the start itself.
      for (const auto& start : {tmp / "tree", mnt}) {
        try {
          remove_tree(start);
          return 7;
        } catch (const OsError& e) {
          if (e.errnum() != EXDEV) return 5;
        }
        if (!std::filesystem::exists(mnt / "mounted")) return 6;
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
    if (c.source != nullptr) {
      EXPECT_TRUE(std::filesystem::exists(tmp / "source" / "inner" / "kept"));
      EXPECT_TRUE(std::filesystem::exists(tmp / "source" / "mounted"));
    }
  }
}

}  // namespace
}  // namespace wardend::fs
