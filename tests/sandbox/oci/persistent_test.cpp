/*
 * Checks, without root, where persistent workspace directories sit and which userns slot owns a
 * uid, and how `shift_persistent_tree` behaves with no mapping, with a symlinked top and with a
 * blocked path. Each test builds its own `TempDir`, so nothing is shared between them.
 */
#include "sandbox/oci/persistent.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "support/coroutine.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace stdfs = std::filesystem;
using wardend::testing::TempDir;

const Uuid workspace = Uuid::parse("5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69");

TEST(PersistentPaths, SitBesideTheBundlesDirectory) {
  struct Case {
    stdfs::path bundles;
    stdfs::path expected;
  };
  // The workspace directory goes under "workspaces" in the bundles directory's parent. "/" is its
  // own parent, and "" yields a relative path.
  const Case cases[] = {
      {"/var/lib/wardend/bundles", "/var/lib/wardend/workspaces/5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69"},
      {"/bundles", "/workspaces/5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69"},
      {"bundles", "workspaces/5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69"},
      // No parent: "workspaces" goes inside the bundles directory itself.
      {"/", "/workspaces/5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69"},
      {"", "workspaces/5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundles);
    EXPECT_EQ(persistent_workspace_dir(c.bundles, workspace), c.expected);
  }
  // `workspace_id_string` joins the bundles directory itself, not its parent, with the UUID.
  EXPECT_EQ(workspace_id_string("/data/bundles", workspace), "/data/bundles/5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69");
}

TEST(PersistentOwnerBase, NamesTheSlotHoldingTheOwner) {
  struct Case {
    std::uint32_t uid, base;
  };
  // Slots start at 1000000, are 65536 ids wide and number 256. For example, 1065535 is 65535 past
  // the start and still in slot 0, so its base is 1000000. Ids below the first slot or past the
  // last map to 0.
  const Case cases[] = {
      {0, 0},
      {1000, 0},
      {999999, 0},
      {1000000, 1000000},
      {1001000, 1000000},
      {1065535, 1000000},
      {1065536, 1065536},
      {1000000 + 255 * 65536 + 65535, 1000000 + 255 * 65536},
      {1000000 + 256 * 65536, 0},  // just past the last slot
      {4294967295u, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(persistent_owner_base(c.uid), c.base);
  }
}

// With no mapping, no owner is changed and nothing is logged. Only the workspace path is created,
// so the bundles directory itself never appears.
TEST(ShiftPersistentTree, WithoutAMappingCreatesTheDirectoryAndTouchesNoOwner) {
  TempDir tmp;
  wardend::testing::LogCapture logs;
  auto bundles = tmp / "data" / "bundles";
  auto dir = shift_persistent_tree(bundles, workspace, std::nullopt);
  EXPECT_EQ(dir, tmp / "data" / "workspaces" / workspace.to_string());
  EXPECT_TRUE(stdfs::is_directory(dir));
  EXPECT_FALSE(stdfs::exists(bundles));
  // A second call finds it there.
  EXPECT_EQ(shift_persistent_tree(bundles, workspace, std::nullopt), dir);
  EXPECT_TRUE(logs.lines.empty());
}

// A symlink at the top must raise `ENOTDIR` instead of shifting the link's target.
TEST(ShiftPersistentTree, ATopThatIsALinkIsNotFollowed) {
  TempDir tmp;
  auto dir = persistent_workspace_dir(tmp / "bundles", workspace);
  stdfs::create_directories(dir.parent_path());
  stdfs::create_directories(tmp / "elsewhere");
  stdfs::create_directory_symlink(tmp / "elsewhere", dir);
  try {
    shift_persistent_tree(tmp / "bundles", workspace, UsernsMapping{1065536, 1065536, 65536});
    ADD_FAILURE() << "nothing thrown";
  } catch (const fs::OsError& e) {
    EXPECT_EQ(e.errnum(), ENOTDIR);
  }
}

// A plain file named "workspaces" blocks creation. The async form must rethrow the bare `OsError`
// with `ENOTDIR`, unwrapped.
TEST(ShiftPersistentTree, ErrorsComeOutWithoutContext) {
  TempDir tmp;
  std::ofstream(tmp / "workspaces") << "a file in the way";
  try {
    wardend::testing::run_coroutine(shift_persistent_tree_async(tmp / "bundles", workspace, std::nullopt));
    ADD_FAILURE() << "nothing thrown";
  } catch (const fs::OsError& e) {
    EXPECT_EQ(e.errnum(), ENOTDIR);
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
