// Shifting a persistent workspace tree between user-namespace ranges. Needs root to give files away.
#include "sandbox/oci/persistent.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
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
constexpr std::uint32_t slot9 = 1000000 + 9 * 65536;

struct stat lstat_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A workspace's sources: "src" with a file, and "deep" inside it with another.
void make_sources(const stdfs::path& dir) {
  stdfs::create_directories(dir / "src" / "deep");
  std::ofstream(dir / "src" / "main.c") << "int main;";
  std::ofstream(dir / "src" / "deep" / "notes") << "x";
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
  make_sources(dir);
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

// A shift cut short at its n-th owner change, by a failure or by the end of the daemon's process, from host ids
// onto a base and from one base to another. The cut shift fails; the tree does not read as moved while part of
// it is still to move; the next open finishes it (moving no entry twice) and, when it comes at yet another base,
// moves the whole tree on from there: every entry ends at that open's base plus its own id.
TEST(ShiftPersistentTreeAsRoot, AShiftCutShortIsFinishedByTheNextOpen) {
  if (!testing::require(testing::root)) return;
  struct Entry {
    const char* rel;
    uid_t uid;  // its own ids, inside the workspace
    gid_t gid;
  };
  const Entry entries[] = {
      {"", 0, 0},          {"src", 1000, 1000},     {"src/main.c", 1000, 1001}, {"src/deep", 0, 0},
      {"src/deep/notes", 65535, 2}, {"link", 5, 6}, {"run.sh", 1, 1},
  };
  constexpr std::size_t changes = std::size(entries);
  struct Row {
    const char* name;
    std::uint32_t from, to;
    std::size_t cut_at;  // the owner change that does not happen, counted from 1
    bool killed;         // the process ends there; else the change fails
    std::uint32_t reopen;
  };
  const Row rows[] = {
      {"host ids to a base, failing at the first change", 0, slot3, 1, false, slot3},
      {"host ids to a base, failing half-way", 0, slot3, 4, false, slot3},
      {"host ids to a base, killed half-way", 0, slot3, 4, true, slot3},
      {"host ids to a base, failing at the top directory", 0, slot3, changes, false, slot3},
      {"host ids to a base, killed half-way, reopened at another", 0, slot3, 3, true, slot7},
      {"base to base, failing at the first change", slot3, slot7, 1, false, slot7},
      {"base to base, failing half-way", slot3, slot7, 4, false, slot7},
      {"base to base, killed half-way", slot3, slot7, 4, true, slot7},
      {"base to base, killed at the top directory", slot3, slot7, changes, true, slot7},
      {"base to base, failing half-way, reopened at another", slot3, slot7, 5, false, slot9},
      {"base to base, killed half-way, reopened at the old base", slot3, slot7, 2, true, slot3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    LogCapture logs;
    auto dir = persistent_workspace_dir(tmp / "bundles", workspace);
    make_sources(dir);
    std::ofstream(dir / "run.sh") << "#!/bin/sh";
    stdfs::create_symlink("src/main.c", dir / "link");
    for (const auto& e : entries) give(dir / e.rel, row.from + e.uid, row.from + e.gid);

    std::size_t seen = 0;
    const ShiftHook cut = [&](const stdfs::path&) {
      if (++seen < row.cut_at) return;
      if (row.killed) ::raise(SIGKILL);
      throw std::runtime_error("cut short");
    };
    const UsernsMapping first{row.to, row.to, 65536};
    if (row.killed) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        try {
          shift_persistent_tree(tmp / "bundles", workspace, first, cut);
        } catch (...) {
        }
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_THROW(shift_persistent_tree(tmp / "bundles", workspace, first, cut), std::runtime_error);
    }

    // Cut where asked: the changes before it made, none after, and the top still on the old base.
    std::size_t moved = 0;
    for (const auto& e : entries) {
      auto st = lstat_of(dir / e.rel);
      if (st.st_uid == row.to + e.uid) ++moved;
    }
    EXPECT_EQ(moved, row.cut_at - 1);
    EXPECT_EQ(lstat_of(dir).st_uid, row.from);
    // An open reads the tree as bound for the cut shift's base, and takes that base when it is free.
    EXPECT_EQ(persistent_tree_slot_base(tmp / "bundles", workspace), row.to);

    EXPECT_EQ(shift_persistent_tree(tmp / "bundles", workspace, UsernsMapping{row.reopen, row.reopen, 65536}), dir);
    for (const auto& e : entries) {
      SCOPED_TRACE(std::string("entry \"") + e.rel + "\"");
      auto st = lstat_of(dir / e.rel);
      EXPECT_EQ(st.st_uid, row.reopen + e.uid);
      EXPECT_EQ(st.st_gid, row.reopen + e.gid);
    }
    EXPECT_EQ(persistent_tree_slot_base(tmp / "bundles", workspace), row.reopen);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir.parent_path() / (dir.filename().native() + ".shift"))));

    // Once whole, the tree is left alone by an open at its base.
    LogCapture again;
    shift_persistent_tree(tmp / "bundles", workspace, UsernsMapping{row.reopen, row.reopen, 65536});
    EXPECT_TRUE(again.matching({"shift"}).empty());
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
