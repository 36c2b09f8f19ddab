#include "sandbox/oci/mounts.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/exchange.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace fsys = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

TEST(PathIsWithin, ComparesComponentByComponent) {
  struct Row {
    std::string path;
    std::string root;
    bool within;
  };
  const Row rows[] = {
      {"/proc", "/proc", true},         {"/proc/x", "/proc", true},    {"/procx", "/proc", false},
      {"/proc//sys/", "/proc", true},   {"/./proc/.", "/proc/", true}, {"/pro", "/proc", false},
      {"/srv/share", "/srv/share/data", false}, {"/anything", "/", true}, {"/a/../b", "/a", true},
      {"/devices", "/dev", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " under " + row.root);
    EXPECT_EQ(path_is_within(row.path, row.root), row.within);
  }
}

// A mount root with a directory inside, an exec root inside it, a link leading out and one staying in.
class HostMountTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(dir_ / "root/data");
    fsys::create_directories(dir_ / "root/tools/bin");
    fsys::create_directories(dir_ / "outside");
    fsys::create_directory_symlink(dir_ / "outside", dir_ / "root/escape");
    fsys::create_directory_symlink("../data", dir_ / "root/tools/data-link");
    fsys::create_directory_symlink("/etc", dir_ / "root/etc-link");
    root_ = fsys::canonical(dir_ / "root");
    exec_roots_ = {fsys::canonical(dir_ / "root/tools")};
  }

  std::string at(const std::string& rest) const { return (root_ / rest).native(); }

  TempDir dir_;
  fsys::path root_;
  std::vector<fsys::path> exec_roots_;
};

// Device and inode of what an open descriptor or a path names.
std::pair<dev_t, ino_t> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}
std::pair<dev_t, ino_t> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

TEST_F(HostMountTree, AcceptsOrRefusesEachBind) {
  struct Row {
    std::string name;
    RequestedMount request;
    std::optional<BindMount> expected;
    std::string warning;  // the refusal's message
  };
  const std::string outside_message = "refusing a mount whose real path is outside the operator's mount root";
  const std::string target_message = "refusing a mount with a non-absolute or `..` target";
  const std::string pseudo_message = "refusing a mount that would shadow a pseudo-filesystem";
  const std::string resolve_message = "refusing a mount whose source does not resolve";
  const std::vector<Row> rows = {
      {"inside, read-only, not in an exec root", {at("data"), "/data", true},
       BindMount{at("data"), "/data", true, false}, ""},
      {"inside an exec root", {at("tools/bin"), "/tools", false},
       BindMount{at("tools/bin"), "/tools", false, true}, ""},
      {"the mount root itself", {root_.native() + "//", "/all", false},
       BindMount{root_.native(), "/all", false, false}, ""},
      {"a link that stays inside resolves to its real path", {at("tools/data-link"), "/d", false},
       BindMount{at("data"), "/d", false, false}, ""},
      {"dot-dot climbing out of the root", {at("../outside"), "/x", false}, std::nullopt, outside_message},
      {"dot-dot to /etc", {at("data/../../../../../../etc"), "/x", false}, std::nullopt, outside_message},
      {"a link leading out of the root", {at("escape"), "/x", false}, std::nullopt, outside_message},
      {"an absolute link to /etc", {at("etc-link"), "/x", true}, std::nullopt, outside_message},
      {"a missing source", {at("missing"), "/x", false}, std::nullopt, resolve_message},
      {"an empty source", {"", "/x", false}, std::nullopt, resolve_message},
      {"a source with a NUL", {at("data") + std::string(1, '\0') + "x", "/x", false}, std::nullopt, resolve_message},
      {"a relative target", {at("data"), "data", false}, std::nullopt, target_message},
      {"a target with dot-dot", {at("data"), "/a/../b", false}, std::nullopt, target_message},
      {"an empty target", {at("data"), "", false}, std::nullopt, target_message},
      {"a target with a NUL", {at("data"), std::string("/a\0b", 4), false}, std::nullopt, target_message},
      {"/proc", {at("data"), "/proc", false}, std::nullopt, pseudo_message},
      {"/proc/x", {at("data"), "/proc/x", false}, std::nullopt, pseudo_message},
      {"/proc/sys", {at("data"), "/proc/sys", false}, std::nullopt, pseudo_message},
      {"/dev/shm", {at("data"), "/dev/shm", false}, std::nullopt, pseudo_message},
      {"/sys", {at("data"), "/sys/", false}, std::nullopt, pseudo_message},
      {"/procfs passes", {at("data"), "/procfs", false}, BindMount{at("data"), "/procfs", false, false}, ""},
      {"/devices passes", {at("data"), "/devices", false}, BindMount{at("data"), "/devices", false, false}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    auto result = validate_host_mount(row.request, root_, exec_roots_);
    ASSERT_EQ(result.has_value(), row.expected.has_value());
    if (row.expected) {
      EXPECT_EQ(result->mount, *row.expected);
      // The handle is on the very object the real path names.
      EXPECT_EQ(identity_of(result->source.get()), identity_of(row.expected->source));
      EXPECT_TRUE(logs.lines.empty());
    } else {
      ASSERT_EQ(logs.lines.size(), 1u);
      EXPECT_NE(logs.lines[0].find("WARN"), std::string::npos) << logs.lines[0];
      EXPECT_NE(logs.lines[0].find("daemon_sandbox::mounts"), std::string::npos) << logs.lines[0];
      EXPECT_NE(logs.lines[0].find(row.warning), std::string::npos) << logs.lines[0];
    }
  }
}

// With the whole host as the mount root: a source on one of the kernel's file systems, or holding one below it
// (the bind would carry it), is refused by what the file system is, whatever its path; an ordinary directory is
// not.
TEST_F(HostMountTree, KernelFileSystemsAreRefusedWhateverTheirPath) {
  struct Row {
    std::string source;
    std::string warning;  // empty: accepted
    std::string field;    // a field of the warning
  };
  const std::string on = "refusing a mount on a kernel file system";
  const std::string holds = "refusing a mount that holds a kernel file system";
  const std::vector<Row> rows = {
      {"/proc/sys/kernel", on, "file_system=\"proc\""},
      {"/proc", on, "file_system=\"proc\""},
      {"/sys/kernel", on, "file_system=\"sysfs\""},
      {"/dev/pts", on, "file_system=\"devpts\""},
      {"/dev", "a kernel file system", ""},  // devtmpfs, or a tmpfs holding devpts
      {"/", holds, ""},
      {at("data"), "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    LogCapture logs;
    auto result = validate_host_mount({row.source, "/host", true}, "/", exec_roots_);
    if (row.warning.empty()) {
      EXPECT_TRUE(result.has_value());
      EXPECT_TRUE(logs.lines.empty());
      continue;
    }
    EXPECT_FALSE(result.has_value());
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find(row.warning), std::string::npos) << logs.lines[0];
    EXPECT_NE(logs.lines[0].find(row.field), std::string::npos) << logs.lines[0];
  }
}

TEST_F(HostMountTree, RefusalsNameWhatWasAskedAndWhereItLed) {
  LogCapture logs;
  EXPECT_FALSE(validate_host_mount({at("escape"), "/x", false}, root_, exec_roots_));
  ASSERT_EQ(logs.lines.size(), 1u);
  auto outside = fsys::canonical(dir_ / "outside").native();
  EXPECT_NE(logs.lines[0].find("source=\"" + at("escape") + "\""), std::string::npos) << logs.lines[0];
  EXPECT_NE(logs.lines[0].find("resolved=\"" + outside + "\""), std::string::npos) << logs.lines[0];
  EXPECT_NE(logs.lines[0].find("root=\"" + root_.native() + "\""), std::string::npos) << logs.lines[0];

  logs.lines.clear();
  EXPECT_FALSE(validate_host_mount({at("missing"), "/x", false}, root_, exec_roots_));
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_NE(logs.lines[0].find("error=\"No such file or directory (os error 2)\""), std::string::npos)
      << logs.lines[0];
}

TEST_F(HostMountTree, NonUtf8RealPathIsRefused) {
  // Its lossy text form would name a different entry, which could be a link out of the root.
  auto odd = root_ / std::string("caf\xe9");
  fsys::create_directory(odd);
  fsys::create_directory_symlink(dir_ / "outside", root_ / "caf\xef\xbf\xbd");
  LogCapture logs;
  EXPECT_FALSE(validate_host_mount({odd.native(), "/x", false}, root_, exec_roots_));
  EXPECT_TRUE(logs.saw("refusing a mount whose real path is not valid UTF-8"));
}

// The checked source swapped over and over with a link (one rename that exchanges the two) while binds of it are
// checked: each bind accepted is on the very object its real path names (the directory, or where the link led
// when the check itself went through it), never on where a link swapped in after the check leads, even when that
// stays inside the mount root and so carries the checked path's read-only and exec decisions elsewhere.
TEST_F(HostMountTree, ASourceSwappedForALinkAfterItsCheckIsNeverBound) {
  struct Row {
    std::string name;
    fsys::path link;  // what the link swapped in leads to
  };
  const Row rows[] = {
      {"a link out of the mount root", dir_ / "outside"},
      {"a relative link to a sibling under the mount root", "sibling"},
  };
  unsigned n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fsys::path race = root_ / ("race" + std::to_string(n++));
    fsys::create_directories(race / "shared");
    fsys::create_directories(race / "sibling");
    std::ofstream(race / "shared" / "marker") << "checked";
    std::ofstream(race / "sibling" / "marker") << "sibling";
    fsys::create_directory_symlink(row.link, race / "swap");
    const auto checked = identity_of((race / "shared").native());
    const auto sibling = identity_of((race / "sibling").native());

    testing::NameExchanger swapper(race / "shared", race / "swap");

    // Until the swap has come between a check and its open many times over (or a generous number of tries).
    LogCapture logs;
    std::size_t changed = 0;
    for (std::size_t attempt = 0; attempt < 200000 && changed < 50; ++attempt) {
      logs.lines.clear();
      auto result = validate_host_mount({(race / "shared").native(), "/probe", true}, root_, exec_roots_);
      if (!result) {
        if (logs.saw("refusing a mount whose source changed while it was checked")) ++changed;
        continue;
      }
      const auto bound = identity_of(result->source.get());
      if (result->mount.source == (race / "shared").native()) {
        ASSERT_EQ(bound, checked) << "the bind of the checked directory is on another object"
                                  << (bound == sibling ? ": the sibling the swapped link leads to" : "");
      } else {
        ASSERT_EQ(result->mount.source, (race / "sibling").native());
        ASSERT_EQ(bound, sibling);
      }
    }
    EXPECT_GT(changed, 0u) << "the swap never came between a check and its open";
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
