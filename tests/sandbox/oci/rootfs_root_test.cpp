// The user-namespace copy: owners shifted into the workspace's range. Needs root to own files as other users.
#include "sandbox/oci/rootfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "sandbox/backend.hpp"
#include "support/temp_dir.hpp"
#include "support/require.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace stdfs = std::filesystem;
using wardend::testing::TempDir;

// Uses lstat, not stat, so a symbolic link's own owner is read rather than its target's. A failed
// call is only recorded as a test failure, and the all-zero stat is still returned.
struct stat lstat_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Writes the file's own name as its content. The owner is set before the mode because on Linux a
// chown, even by root, clears the setuid and setgid bits of an executable. The other order would
// lose the 04755 and 02755 checked below.
void make_file(const stdfs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  std::ofstream(path) << path.filename().native();
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The expected owners below show the layout. Source id 0 lands on uid 1000000 and gid 2000000, and
// the last of the 65536 ids lands on 1065535 and 2065535.
constexpr UsernsMapping mapping{1000000, 2000000, 65536};

// The source mixes root-owned setuid and setgid files, a user's file and home, ids beyond the
// range size, a read-only directory and a dangling link with an owner of its own.
TEST(ShiftCopyTree, OwnersLandInTheRangeAndModesSurviveTheChangeOfOwner) {
  if (!testing::require(testing::root)) return;
  TempDir tmp;
  auto src = tmp / "image";
  auto dst = tmp / "rootfs";
  stdfs::create_directories(src / "bin");
  stdfs::create_directories(dst);
  ASSERT_EQ(::chmod(src.c_str(), 0751), 0);
  ASSERT_EQ(::chown(src.c_str(), 0, 0), 0);
  make_file(src / "bin" / "su", 0, 0, 04755);
  make_file(src / "bin" / "wall", 0, 5, 02755);
  make_file(src / "user_file", 1000, 1001, 0640);
  make_file(src / "big_uid", 70000, 70001, 0644);
  stdfs::create_directories(src / "home" / "user");
  ASSERT_EQ(::chown((src / "home" / "user").c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod((src / "home" / "user").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((src / "home").c_str(), 0555), 0);
  stdfs::create_symlink("/nowhere", src / "dangling");
  ASSERT_EQ(::lchown((src / "dangling").c_str(), 7, 8), 0);

  // The destination already exists, so the copy fills it in place; its root still ends with the
  // source root's owner and mode.
  shift_copy_tree(src, dst, mapping);

  struct Case {
    const char* rel;
    uid_t uid;
    gid_t gid;
    mode_t mode;  // permission bits; 0 for links
  };
  // Each id is shifted by the range base. For example user_file's 1000 and 1001 become 1001000 and
  // 2001001. big_uid's 70000 is past the 65536-id range, so it saturates at 1000000 + 65535 =
  // 1065535.
  const Case cases[] = {
      {"", 1000000, 2000000, 0751},  // the root takes the source root's owner and mode
      {"bin", 1000000, 2000000, 0755},
      {"bin/su", 1000000, 2000000, 04755},
      {"bin/wall", 1000000, 2000005, 02755},
      {"user_file", 1001000, 2001001, 0640},
      {"big_uid", 1065535, 2065535, 0644},
      {"home", 1000000, 2000000, 0555},
      {"home/user", 1001000, 2001000, 0700},
      {"dangling", 1000007, 2000008, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // An empty relative path names the destination root itself.
    auto st = lstat_of(std::string(c.rel).empty() ? dst : dst / c.rel);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    // Links are skipped here; their entries carry 0 because a link's permission bits are not
    // compared.
    if (c.mode != 0) {
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
  }
  // The link is copied as a link with its target text unchanged. The target is never resolved, and
  // nothing appears at /nowhere.
  EXPECT_TRUE(S_ISLNK(lstat_of(dst / "dangling").st_mode));
  EXPECT_EQ(stdfs::read_symlink(dst / "dangling"), "/nowhere");
  EXPECT_FALSE(stdfs::exists("/nowhere"));
  // The source is left as it was.
  EXPECT_EQ(lstat_of(src / "user_file").st_uid, 1000u);
}

// Each device type goes through both the plain copy and the shifting copy. Both must give the same
// refusal text and leave nothing at the destination name.
TEST(CopyTreeAsRoot, DeviceNodesAreRefusedWithoutBeingOpened) {
  if (!testing::require(testing::root)) return;
  struct Case {
    const char* what;
    mode_t type;
    dev_t dev;
  };
  const Case cases[] = {
      {"a character device (a tape drive rewinds when opened)", S_IFCHR, makedev(9, 0)},
      {"a block device", S_IFBLK, makedev(7, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool shift : {false, true}) {
      TempDir tmp;
      auto src = tmp / "image";
      auto dst = tmp / "rootfs";
      stdfs::create_directories(src);
      stdfs::create_directories(dst);
      ASSERT_EQ(::mknod((src / "node").c_str(), c.type | 0600, c.dev), 0);
      std::string text;
      try {
        if (shift) {
          shift_copy_tree(src, dst, mapping);
        } else {
          copy_tree(src, dst);
        }
      } catch (const BackendError& e) {
        text = e.text();
      }
      EXPECT_EQ(text, "copy to " + fs::quote_path(dst / "node") +
                          ": not a regular file, a directory or a symbolic link");
      // symlink_status is used so that even a dangling link left at the name would count as
      // something left behind.
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dst / "node")));
    }
  }
}

TEST(LchownShifted, ChangesTheLinkItselfAndNamesThePathOnFailure) {
  if (!testing::require(testing::root)) return;
  TempDir tmp;
  std::ofstream(tmp / "target") << "x";
  stdfs::create_symlink(tmp / "target", tmp / "link");
  // Only the link is changed: ids 3 and 4 land on 1000003 and 2000004. The target keeps uid 0, the
  // root running the test.
  lchown_shifted(tmp / "link", 3, 4, mapping);
  EXPECT_EQ(lstat_of(tmp / "link").st_uid, 1000003u);
  EXPECT_EQ(lstat_of(tmp / "link").st_gid, 2000004u);
  EXPECT_EQ(lstat_of(tmp / "target").st_uid, 0u);

  std::string text;
  try {
    // A missing path raises a BackendError whose text names the quoted path and the ENOENT
    // description.
    lchown_shifted(tmp / "absent", 0, 0, mapping);
  } catch (const BackendError& e) {
    text = e.text();
  }
  EXPECT_EQ(text, "lchown " + fs::quote_path(tmp / "absent") + ": " + fs::describe_os_error(ENOENT));
}

}  // namespace
}  // namespace wardend::sandbox::oci
