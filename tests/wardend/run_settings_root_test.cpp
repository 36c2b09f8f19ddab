// The mount root's start-up check against bind mounts and kernel file systems, which need root to make: each
// test runs again in a private mount namespace of its own (support/container.hpp), where its mounts are seen by
// nobody else and die with it.
#include "wardend/run_settings.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/container.hpp"
#include "support/require.hpp"
#include "support/temp_dir.hpp"

namespace wardend {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;

// A data directory, a root filesystem and the executable's directory, each given by a path that shows nothing of
// the bind mounts made to it: the refusal names each by its own real path.
TEST(MountRootAsObjects, RefusesBindsOfWhatItMustNotReach) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root)) return;
  testing::TempDir top;
  const fsys::path dir = fsys::canonical(top.path());
  const fsys::path data = dir / "state" / "data";
  const fsys::path rootfs = dir / "rootfs";
  const fsys::path program = dir / "bin" / "wardend";
  for (const auto& sub : {data / "sub", rootfs, program.parent_path(), dir / "share", dir / "elsewhere",
                          dir / "other"}) {
    fsys::create_directories(sub);
  }
  struct Row {
    std::string name;
    std::vector<std::pair<fsys::path, fsys::path>> binds;  // source, at: made before, taken down after
    fsys::path root;
    std::string refusal;  // a part of the refusal; empty: accepted
  };
  const std::string data_text = " overlaps the data dir " + data.native() + ".";
  const std::string rootfs_text = " overlaps the workspace rootfs " + rootfs.native() + ".";
  const std::string program_text =
      " overlaps " + program.parent_path().native() + ", the directory of the daemon's own executable.";
  const fsys::path at = dir / "share" / "bound";
  const std::vector<Row> rows = {
      {"a tree with a bind of something else in it", {{dir / "other", at}}, dir / "share", ""},
      {"a bind of the data dir", {{data, at}}, at, at.native() + data_text},
      {"a directory within a bind of the data dir", {{data, at}}, at / "sub", (at / "sub").native() + data_text},
      {"a bind of a directory holding the data dir", {{dir / "state", at}}, at, at.native() + data_text},
      {"a tree holding a bind of the data dir", {{data, at}}, dir / "share", (dir / "share").native() + data_text},
      {"a tree holding a bind of a directory within the data dir", {{data / "sub", at}}, dir / "share",
       (dir / "share").native() + data_text},
      {"a tree bound into the data dir", {{dir / "share", data / "mnt"}}, dir / "share",
       (dir / "share").native() + data_text},
      {"a tree a crashed run's bundle still holds a staged bind of (the start's sweep takes it down)",
       {{dir / "share", data / "bundles" / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" / "binds" / "0"}}, dir / "share", ""},
      {"a bind of the rootfs", {{rootfs, at}}, at, at.native() + rootfs_text},
      {"a bind of the executable's directory", {{program.parent_path(), at}}, at, at.native() + program_text},
      {"a tree holding a bind of the executable's directory", {{program.parent_path(), at}}, dir / "share",
       (dir / "share").native() + program_text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<fsys::path> made;
    for (const auto& [source, point] : row.binds) {
      fsys::create_directories(point);
      ASSERT_EQ(::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      made.push_back(point);
    }
    std::string refusal;
    try {
      check_mount_root(row.root, data, rootfs, program);
    } catch (const Error& e) {
      refusal = e.what();
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    if (row.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_THAT(refusal, HasSubstr("refusing to start: --workspace-mount-root " + row.refusal));
    }
  }
}

// A kernel file system mounted below an ordinary tree is refused as the mount root by its type.
TEST(MountRootAsObjects, RefusesAKernelFileSystemWhereverItIsMounted) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root)) return;
  testing::TempDir top;
  const fsys::path dir = fsys::canonical(top.path());
  const fsys::path proc = dir / "share" / "p";
  fsys::create_directories(proc);
  fsys::create_directories(dir / "data");
  ASSERT_EQ(::mount("proc", proc.c_str(), "proc", 0, nullptr), 0) << std::strerror(errno);
  std::string refusal;
  try {
    check_mount_root(proc / "sys", dir / "data", std::nullopt, std::nullopt);
  } catch (const Error& e) {
    refusal = e.what();
  }
  ::umount2(proc.c_str(), MNT_DETACH);
  EXPECT_THAT(refusal, HasSubstr("refusing to start: --workspace-mount-root " + (proc / "sys").native() +
                                 " is on proc, a kernel file system."));
}

}  // namespace
}  // namespace wardend
