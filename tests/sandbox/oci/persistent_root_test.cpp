// Shifting a persistent workspace tree between user-namespace ranges. Needs root to give files away.
#include "sandbox/oci/persistent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/require.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace stdfs = std::filesystem;
using wardend::testing::LogCapture;
using wardend::testing::TempDir;

const Uuid workspace = Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
constexpr std::uint32_t slot3 = 1000000 + 3 * 65536;
constexpr std::uint32_t slot7 = 1000000 + 7 * 65536;

struct stat lstat_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void give(const stdfs::path& path, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path; }

TEST(ShiftPersistentTreeAsRoot, FirstOpenShiftsTheDaemonsTreeOntoTheBase) {
  if (!testing::require(testing::root)) return;
  TempDir tmp;
  LogCapture logs;
  auto dir = shift_persistent_tree(tmp / "bundles", workspace, UsernsMapping{slot3, slot3 + 17, 65536});
  EXPECT_EQ(lstat_of(dir).st_uid, slot3);
  EXPECT_EQ(lstat_of(dir).st_gid, slot3 + 17);
  auto events = logs.matching({"shifting the persistent workspace tree to this open's userns base"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("old_base=0"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("new_base=" + std::to_string(slot3)), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("owner=0"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(workspace.to_string()), std::string::npos) << events[0];
}

TEST(ShiftPersistentTreeAsRoot, ReopenMovesEveryObjectAndFollowsNoLink) {
  if (!testing::require(testing::root)) return;
  TempDir tmp;
  auto dir = persistent_workspace_dir(tmp / "bundles", workspace);
  stdfs::create_directories(dir / "src" / "deep");
  std::ofstream(dir / "src" / "main.c") << "int main;";
  std::ofstream(dir / "src" / "deep" / "notes") << "x";
  std::ofstream(dir / "foreign") << "host-owned";
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Links to host objects: only the links change hands.
  std::ofstream(tmp / "host_file") << "host";
  stdfs::create_directories(tmp / "host_dir" / "inner");
  stdfs::create_symlink(tmp / "host_file", dir / "to_file");
  stdfs::create_directory_symlink(tmp / "host_dir", dir / "to_dir");
  stdfs::create_directory_symlink("../../..", dir / "src" / "climb");
  for (const char* rel : {"", "src", "src/deep", "src/main.c", "src/deep/notes", "pipe", "to_file", "to_dir",
                          "src/climb"}) {
    give(std::string(rel).empty() ? dir : dir / rel, slot3, slot3);
  }
  give(dir / "src" / "main.c", slot3 + 1000, slot3 + 1001);
  give(dir / "foreign", 4242, 100);  // a host id outside the old range
  give(dir / "src" / "deep" / "notes", slot3 + 65535, slot3);

  LogCapture logs;
  auto shifted = shift_persistent_tree(tmp / "bundles", workspace, UsernsMapping{slot7, slot7 + 5, 65536});
  EXPECT_EQ(shifted, dir);

  struct Case {
    const char* rel;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {"", slot7, slot7 + 5},
      {"src", slot7, slot7 + 5},
      {"src/deep", slot7, slot7 + 5},
      {"src/main.c", slot7 + 1000, slot7 + 5 + 1001},
      {"src/deep/notes", slot7 + 65535, slot7 + 5},
      {"foreign", slot7, slot7 + 5},  // gid 100 is outside the old range too
      {"pipe", slot7, slot7 + 5},
      {"to_file", slot7, slot7 + 5},
      {"to_dir", slot7, slot7 + 5},
      {"src/climb", slot7, slot7 + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto st = lstat_of(std::string(c.rel).empty() ? dir : dir / c.rel);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
  }
  // Nothing outside changed hands, and no link was descended into.
  for (auto host : {tmp / "host_file", tmp / "host_dir", tmp / "host_dir" / "inner", tmp.path()}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(lstat_of(host).st_uid, 0u);
  }
  EXPECT_EQ(logs.matching({"shifting the persistent workspace tree"}).size(), 1u);

  // The same base again: nothing to do, nothing logged.
  LogCapture again;
  give(dir / "foreign", slot7 + 9, slot7 + 9);
  shift_persistent_tree(tmp / "bundles", workspace, UsernsMapping{slot7, slot7 + 5, 65536});
  EXPECT_EQ(lstat_of(dir / "foreign").st_uid, slot7 + 9);
  EXPECT_TRUE(again.matching({"shifting"}).empty());
}

}  // namespace
}  // namespace wardend::sandbox::oci
