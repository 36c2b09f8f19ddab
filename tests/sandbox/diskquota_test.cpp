/*
 * Exercises the bookkeeping that hands each workspace a project id and the helpers that stamp and
 * cap those ids on disk. The QuotaTable tests drive allocate_quota_project and
 * release_quota_project on a table's by_workspace map, used set and next cursor, and pin down
 * next-fit allocation inside 1000000..2147418111, including wrap-round and clamping. The restore
 * tests give restore_quota_ids and restore_persistent_quota_ids a path-keyed fake reader, so no
 * real project ids are needed, then check the first allocation after a restart. The DiskQuota
 * tests cover sector rounding, refusal of symbolic links and interior NULs, failure text and id
 * release, and probe logging. Tests that need a filesystem without project quotas skip elsewhere.
 */
#include "sandbox/diskquota.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "sandbox/backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown.hpp"

namespace wardend::sandbox {
namespace {

using wardend::testing::LogCapture;
using wardend::testing::TempDir;
using wardend::testing::thrown_chain;

const Uuid kA = Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kB = Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kC = Uuid::parse("33333333-3333-4333-8333-333333333333");

// Each row sets up used and next, then allocates one id for kA. For "skips taken ids", 1000000 and
// 1000001 are taken, so the result is 1000002 and next becomes 1000003. When the top id 2147418111
// is free, it is handed out and next wraps to 1000000. A next of 0xFFFFFFFF is clamped to the top
// id rather than wrapping first.
TEST(QuotaTableTest, AllocatesNextFitFromThePreviousIdAndWraps) {
  struct Row {
    const char* name;
    std::set<std::uint32_t> used;
    std::uint32_t next;
    std::uint32_t want;
    std::uint32_t want_next;
  };
  const std::vector<Row> rows = {
      {"fresh table starts at the range", {}, 0, 1000000, 1000001},
      {"skips taken ids", {1000000, 1000001}, 1000000, 1000002, 1000003},
      {"last id, then next wraps", {}, 2147418111, 2147418111, 1000000},
      {"last id taken wraps the search", {2147418111}, 2147418111, 1000000, 1000001},
      {"wrap skips taken ids at the start", {2147418111, 1000000}, 2147418111, 1000001, 1000002},
      {"next above the range is clamped into it", {}, 0xFFFFFFFF, 2147418111, 1000000},
      {"next just above the range is clamped into it", {}, 2147418112, 2147418111, 1000000},
      {"next below the range is raised", {}, 999999, 1000000, 1000001},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QuotaTable table;
    // Gives each pre-used id a distinct workspace whose first byte is the counter 1, 2, … and
    // whose other bytes are zero, so none of them collides with kA.
    std::uint32_t holder = 0;
    for (auto id : row.used) {
      // Every used id belongs to some workspace, as the table's invariant demands.
      Uuid::Bytes bytes{};
      bytes[0] = static_cast<std::uint8_t>(++holder);
      table.by_workspace[Uuid(bytes)] = id;
      table.used.insert(id);
    }
    table.next = row.next;
    auto got = allocate_quota_project(table, kA);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, row.want);
    EXPECT_EQ(table.next, row.want_next);
    EXPECT_EQ(table.by_workspace.at(kA), row.want);
    EXPECT_TRUE(table.used.contains(row.want));
    // Exactly one id is added: the allocation touches kA's entry alone.
    EXPECT_EQ(table.used.size(), row.used.size() + 1);
  }
}

TEST(QuotaTableTest, AWorkspaceKeepsItsIdAndReleaseFreesIt) {
  QuotaTable table;
  ASSERT_EQ(allocate_quota_project(table, kA), 1000000u);
  ASSERT_EQ(allocate_quota_project(table, kB), 1000001u);
  // The second application within one open asks again: same id, nothing else changes.
  EXPECT_EQ(allocate_quota_project(table, kA), 1000000u);
  EXPECT_EQ(table.next, 1000002u);
  EXPECT_EQ(table.used, (std::set<std::uint32_t>{1000000, 1000001}));

  EXPECT_EQ(release_quota_project(table, kA), 1000000u);
  EXPECT_FALSE(table.by_workspace.contains(kA));
  EXPECT_EQ(table.used, (std::set<std::uint32_t>{1000001}));
  // Releasing a workspace with no id, whether already released or never allocated, yields nullopt
  // rather than failing.
  EXPECT_EQ(release_quota_project(table, kA), std::nullopt);
  EXPECT_EQ(release_quota_project(table, kC), std::nullopt);

  // Next-fit: the released id is not reused until the search wraps round to it.
  EXPECT_EQ(allocate_quota_project(table, kC), 1000002u);
}

// Restored bundles can map two workspaces to one id. Release returns the id but keeps it in used
// while another workspace still maps to it, so an allocation starting at 1000005 steps on to
// 1000006. Only after kB's release does 1000005 leave used.
TEST(QuotaTableTest, AnIdSharedByTwoRestoredBundlesStaysTakenUntilBothRelease) {
  QuotaTable table;
  table.by_workspace = {{kA, 1000005}, {kB, 1000005}};
  table.used = {1000005};
  EXPECT_EQ(release_quota_project(table, kA), 1000005u);
  EXPECT_TRUE(table.used.contains(1000005));
  table.next = 1000005;
  EXPECT_EQ(allocate_quota_project(table, kC), 1000006u);
  EXPECT_EQ(release_quota_project(table, kB), 1000005u);
  EXPECT_FALSE(table.used.contains(1000005));
}

// For each bundle directory, restore reads "upper" first and asks for "rootfs" only when "upper"
// is unreadable or outside 1000000..2147418111. A value outside that range from both is dropped,
// and names that are not UUIDs are ignored.
TEST(QuotaTableTest, RestoreTakesUpperThenRootfsWhenInRange) {
  TempDir dir;
  const auto bundles = dir / "bundles";
  // What each bundle's "upper" and "rootfs" carry (absent: unreadable).
  struct Bundle {
    std::string name;
    std::optional<std::uint32_t> upper;
    std::optional<std::uint32_t> rootfs;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Bundle> bundles_made = {
      {"11111111-1111-4111-8111-111111111111", 1000005, 1000009, 1000005},      // overlay: "upper" wins
      {"22222222-2222-4222-8222-222222222222", 0, 1000007, 1000007},            // copy: empty "upper" has 0
      {"33333333-3333-4333-8333-333333333333", std::nullopt, 2147418111, 2147418111},  // "upper" unreadable
      {"44444444-4444-4444-8444-444444444444", 999999, 2147418112, std::nullopt},      // both out of range
      {"55555555-5555-4555-8555-555555555555", 2147483632, std::nullopt, std::nullopt},  // the probe's id
      {"66666666-6666-4666-8666-666666666666", 1000000, std::nullopt, 1000000},      // first id of the range
      {"not-a-workspace", 1000011, 1000011, std::nullopt},
      {".backingFsBlockDev", 1000012, 1000012, std::nullopt},
  };
  std::map<std::filesystem::path, std::uint32_t> ids;
  for (const auto& b : bundles_made) {
    std::filesystem::create_directories(bundles / b.name);
    if (b.upper) ids[bundles / b.name / "upper"] = *b.upper;
    if (b.rootfs) ids[bundles / b.name / "rootfs"] = *b.rootfs;
  }
  std::vector<std::filesystem::path> asked;
  // Records every path asked for, so the loop below can check that "rootfs" was consulted exactly
  // when "upper" gave no in-range id.
  auto reader = [&](const std::filesystem::path& path) -> std::optional<std::uint32_t> {
    asked.push_back(path);
    auto it = ids.find(path);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  };

  QuotaTable table = restore_quota_ids(bundles, reader);

  std::map<Uuid, std::uint32_t> want;
  std::set<std::uint32_t> want_used;
  for (const auto& b : bundles_made) {
    SCOPED_TRACE(b.name);
    if (b.want) {
      want[Uuid::parse(b.name)] = *b.want;
      want_used.insert(*b.want);
    }
    bool asked_rootfs = std::find(asked.begin(), asked.end(), bundles / b.name / "rootfs") != asked.end();
    bool upper_in_range = b.upper && *b.upper >= 1000000 && *b.upper <= 2147418111;
    // Only UUID-named bundles are checked, since restore sets no rule on whether other names are
    // asked about.
    if (Uuid::try_parse(b.name)) {
      EXPECT_EQ(asked_rootfs, !upper_in_range);
    }
  }
  EXPECT_EQ(table.by_workspace, want);
  EXPECT_EQ(table.used, want_used);
  // Restore leaves next at 0. The allocation below clamps it up to 1000000, which the "666…"
  // bundle holds, so the result is 1000001.
  EXPECT_EQ(table.next, 0u);
  // The first allocation after a restart starts at the range and steps over the restored ids.
  EXPECT_EQ(allocate_quota_project(table, Uuid::parse("77777777-7777-4777-8777-777777777777")), 1000001u);
}

// A closed workspace's persistent directory keeps its project id on its files: after a restart that id must not
// go to a new workspace, whose cap would then count those files.
TEST(QuotaTableTest, IdsPersistentDirectoriesCarryAreKeptFromNewWorkspaces) {
  TempDir dir;
  const auto bundles = dir / "bundles", persistent = dir / "workspaces";
  const std::string a = "11111111-1111-4111-8111-111111111111", b = "22222222-2222-4222-8222-222222222222",
                    c = "33333333-3333-4333-8333-333333333333", d = "44444444-4444-4444-8444-444444444444";
  // Worked case: workspace a keeps 1000000 from its bundle, so its persistent 1000005 never enters
  // used. The directory for c also claims 1000000, which a holds, so c is skipped. The value 7 for
  // d is out of range.
  std::map<std::filesystem::path, std::uint32_t> ids{
      {bundles / a / "upper", 1000000},  // a live bundle: its id wins over its persistent directory's
      {persistent / a, 1000005},
      {persistent / b, 1000001},         // closed: kept
      {persistent / c, 1000000},         // an id another workspace holds: skipped
      {persistent / d, 7},               // out of range: skipped
      {persistent / "not-a-workspace", 1000002},
  };
  // Creating each key as a directory lets both directory scans find the entries. For a this
  // includes bundles/a/upper.
  for (const auto& [path, id] : ids) std::filesystem::create_directories(path);
  auto reader = [&](const std::filesystem::path& path) -> std::optional<std::uint32_t> {
    auto it = ids.find(path);
    return it == ids.end() ? std::nullopt : std::optional(it->second);
  };
  QuotaTable table = restore_quota_ids(bundles, reader);
  restore_persistent_quota_ids(table, persistent, reader);
  EXPECT_EQ(table.by_workspace,
            (std::map<Uuid, std::uint32_t>{{Uuid::parse(a), 1000000}, {Uuid::parse(b), 1000001}}));
  EXPECT_EQ(table.used, (std::set<std::uint32_t>{1000000, 1000001}));
  // Next clamps from 0 to 1000000; both 1000000 and 1000001 are taken, so the new workspace gets
  // 1000002.
  EXPECT_EQ(allocate_quota_project(table, Uuid::parse("77777777-7777-4777-8777-777777777777")), 1000002u);
  // The closed workspace, opened again, gets its own id back.
  EXPECT_EQ(allocate_quota_project(table, Uuid::parse(b)), 1000001u);
  // A missing directory adds nothing.
  QuotaTable empty;
  // A persistent root that does not exist leaves the table untouched instead of throwing.
  restore_persistent_quota_ids(empty, dir / "missing", reader);
  EXPECT_TRUE(empty.used.empty());
}

TEST(QuotaTableTest, RestoreFromNothingGivesAnEmptyTable) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bundles" / "11111111-1111-4111-8111-111111111111" / "upper");
  std::ofstream(dir / "plain-file") << "x";
  // Tries a missing root, a regular file as root, and a real bundle read with the default reader.
  // Each must give an empty table with next still 0.
  for (const auto& bundles : {dir / "missing", dir / "plain-file", dir / "bundles"}) {
    SCOPED_TRACE(bundles.native());
    // On a filesystem without project ids every object reads as 0, which is out of range.
    QuotaTable table = restore_quota_ids(bundles);
    EXPECT_TRUE(table.by_workspace.empty());
    EXPECT_TRUE(table.used.empty());
    EXPECT_EQ(table.next, 0u);
  }
}

// quota_blocks counts 512-byte sectors, rounding up: 513 bytes gives 2 and 1 GiB gives 2097152.
// UINT64_MAX gives 2^55, so the rounding cannot overflow at the top of the range.
TEST(DiskQuotaTest, BlockLimitsRoundUpToWholeSectors) {
  struct Row {
    std::uint64_t bytes;
    std::uint64_t blocks;
  };
  for (const Row& row : std::vector<Row>{{0, 0},
                                         {1, 1},
                                         {512, 1},
                                         {513, 2},
                                         {8388608, 16384},
                                         {1073741824, 2097152},  // 1 GiB
                                         {UINT64_MAX, 36028797018963968}}) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(quota_blocks(row.bytes), row.blocks);
  }
}

TEST(DiskQuotaTest, StampingLeavesSpecialFilesAloneAndRefusesALinkedTop) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO is opened without blocking and left alone: no writer exists, so a blocking open would hang here.
  EXPECT_NO_THROW(set_project_id(dir / "fifo", 1000000));

  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  try {
    // Stamping opens the last component without following links, so a link to a directory fails
    // with ELOOP instead of stamping its target.
    set_project_id(dir / "link", 1000000);
    ADD_FAILURE() << "a symbolic link was followed";
  } catch (const fs::OsError& e) {
    EXPECT_EQ(e.errnum(), ELOOP);
  }
  try {
    // apply_workspace_quota refuses the link path in the same way, before setting any limit.
    apply_workspace_quota(dir / "link", dir.path(), 1000000, 1 << 20, 100, true);
    ADD_FAILURE() << "a symbolic link was followed";
  } catch (const fs::OsError& e) {
    EXPECT_EQ(e.errnum(), ELOOP);
  }

  // read_project_id reports both a missing path and a symbolic link as nullopt rather than
  // throwing.
  EXPECT_EQ(read_project_id(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_project_id(dir / "link"), std::nullopt);
}

TEST(DiskQuotaTest, BackingNodePathWithNulIsRefusedBeforeAnyCall) {
  std::string with_nul = "/tmp/data";
  with_nul.push_back('\0');
  with_nul += "dir";
  // A path with an embedded NUL cannot be passed to a system call. Both helpers reject it with the
  // same single message, and thrown_chain shows that nothing is nested beneath it.
  EXPECT_EQ(thrown_chain([&] { backing_block_device(std::filesystem::path(with_nul)); }),
            std::vector<std::string>{"data_dir path contains an interior NUL"});
  EXPECT_EQ(thrown_chain([&] { set_project_limit(std::filesystem::path(with_nul), 1000000, 0, 0); }),
            std::vector<std::string>{"data_dir path contains an interior NUL"});
}

TEST(DiskQuotaTest, ApplyFailureReleasesTheIdAndNamesTheQuotedDirectory) {
  std::mutex mutex;
  QuotaTable table;
  ASSERT_EQ(allocate_quota_project(table, kA), 1000000u);
  ASSERT_EQ(allocate_quota_project(table, kB), 1000001u);

  std::string odd = "/data/bundles/a \"b\"\\c\nd\xff";
  // quota_apply_failed locks the mutex, releases kA's id and builds a Process error. The directory
  // is quoted with escapes: a quote becomes \", a backslash becomes \\, a newline becomes \n and
  // the byte 0xff becomes \xFF. The OS message and errno follow.
  BackendError error = quota_apply_failed(mutex, table, kA, odd, fs::OsError(EPERM));
  EXPECT_EQ(error.kind(), BackendError::Kind::Process);
  EXPECT_EQ(error.text(),
            "applying the per-workspace disk quota to \"/data/bundles/a \\\"b\\\"\\\\c\\nd\\xFF\" failed: "
            "Operation not permitted (os error 1)");
  EXPECT_FALSE(table.by_workspace.contains(kA));
  EXPECT_EQ(table.used, (std::set<std::uint32_t>{1000001}));
  // The lock was released again.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(DiskQuotaTest, ClearReleasesTheIdEvenWhenTheLimitCannotBeRemoved) {
  LogCapture logs("debug");
  TempDir dir;
  std::mutex mutex;
  QuotaTable table;
  ASSERT_EQ(allocate_quota_project(table, kA), 1000000u);

  // The temporary directory lies on a filesystem without project quotas (or the test runs unprivileged):
  // removing the limit fails, which is logged at DEBUG only.
  if (!probe_project_quotas(dir.path())) GTEST_SKIP() << "this machine's temporary filesystem enforces project quotas";
  // Drops the probe's own warning so only the clear's log lines are counted.
  logs.lines.clear();
  clear_disk_quota(mutex, table, dir.path(), kA);
  EXPECT_TRUE(table.by_workspace.empty());
  EXPECT_TRUE(table.used.empty());
  // The single DEBUG line carries the workspace, the released projid and the error. Both table
  // fields are emptied even though the limit stayed.
  auto lines = logs.matching({"DEBUG", "daemon_sandbox::oci", "could not clear the workspace disk quota",
                              "workspace=\"11111111-1111-4111-8111-111111111111\"", "projid=1000000", "error="});
  EXPECT_EQ(lines.size(), 1u);

  // A workspace without an id: nothing to clear, nothing logged.
  clear_disk_quota(mutex, table, dir.path(), kB);
  // Clearing a workspace without an id adds no second line, so the count stays at 1.
  EXPECT_EQ(logs.matching({"could not clear"}).size(), 1u);
}

TEST(DiskQuotaTest, ProbeOnAFilesystemWithoutProjectQuotasWarnsAndLeavesNothing) {
  LogCapture logs("info");
  TempDir dir;
  const auto bundles = dir / "data" / "bundles";
  // The probe creates the bundles root, including the missing "data" parent, and returns true when
  // no cap is available.
  if (!probe_project_quotas(bundles)) GTEST_SKIP() << "this machine's temporary filesystem enforces project quotas";
  EXPECT_TRUE(std::filesystem::is_directory(bundles));
  // The probe must remove its probe directory and device node even on this failure path.
  EXPECT_TRUE(std::filesystem::is_empty(bundles)) << "the probe directory or the device node was left behind";
  auto lines = logs.matching(
      {"WARN", "daemon_sandbox::diskquota::linux",
       "project quotas are not available here; workspaces will run WITHOUT a per-workspace disk cap. Mount the "
       "data_dir fs with `prjquota` and run the daemon with CAP_SYS_ADMIN.",
       "bundles_root=\"" + bundles.native() + "\""});
  EXPECT_EQ(lines.size(), 1u);
  // The warning must be the only line logged at info, so the probe emits nothing else.
  EXPECT_EQ(logs.lines.size(), 1u);
}

TEST(DiskQuotaTest, ProbeIsSilentWhenItCannotMakeItsDirectories) {
  LogCapture logs("debug");
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // A regular file stands where a parent directory must go, so nothing can be created. The probe
  // still returns true and logs nothing, even at debug.
  EXPECT_TRUE(probe_project_quotas(dir / "file" / "bundles"));
  EXPECT_TRUE(logs.lines.empty());
}

}  // namespace
}  // namespace wardend::sandbox
