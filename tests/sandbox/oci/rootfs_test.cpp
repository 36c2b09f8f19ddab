/*
 * Tests the rootfs copy without needing root. It covers shifted_id's clamping arithmetic, and
 * copy_tree's handling of modes, links, hard links, read-only and very deep directories and its
 * exact refusal texts. It also checks that copy_tree_async gives the same result through a
 * coroutine. Helpers read and write files byte for byte and read lstat modes. They also turn
 * whatever a copy throws into one string, so every failure is compared by its exact text. Each
 * test builds its own CopyDirs, so no case sees another's files.
 */
#include "sandbox/oci/rootfs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "sandbox/backend.hpp"
#include "support/coroutine.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace stdfs = std::filesystem;
using wardend::testing::TempDir;

// Reads in binary mode so contents compare byte for byte, the 3 MiB file included.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The chmod comes after the write because the stream creates the file with a umask-filtered mode.
// Only chmod sets the exact bits, setuid and sticky included.
void write_text(const stdfs::path& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct stat lstat_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
mode_t mode_of(const stdfs::path& path) { return lstat_of(path).st_mode & 07777; }

// What a walk threw: the BackendError's text, or a note that it threw something else or nothing.
std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const BackendError& e) {
    // A BackendError of any kind but Process gets a "wrong kind: " prefix, so it can never equal
    // an expected text.
    if (e.kind() != BackendError::Kind::Process) return "wrong kind: " + e.text();
    return e.text();
  } catch (const std::exception& e) {
    return std::string("not a BackendError: ") + e.what();
  }
  return "nothing thrown";
}

std::string os(int errnum) { return fs::describe_os_error(errnum); }

// source/ and destination/ (existing, empty, mode 0700) in a fresh directory.
struct CopyDirs {
  TempDir tmp;
  // tmp is declared first, so it is constructed before src and dst, which are built from it.
  stdfs::path src = tmp / "image";
  stdfs::path dst = tmp / "rootfs";
  // The explicit 0700 lets CopiesFilesLinksAndDirectoriesWithTheirModes prove that the copy leaves
  // the destination root's mode alone.
  CopyDirs() {
    stdfs::create_directories(src);
    stdfs::create_directories(dst);
    ::chmod(dst.c_str(), 0700);
  }
};

TEST(ShiftedId, ClampsIntoTheRangeAndSaturates) {
  struct Case {
    std::uint32_t base, id, size, expected;
  };
  // Results stay within base through base + size - 1. An id of 70000 or 4294967295 is clamped to
  // 1000000 + 65535. When base plus id would pass 2^32 - 1, the result saturates at 4294967295
  // instead of wrapping.
  const Case cases[] = {
      {1000000, 0, 65536, 1000000},
      {1000000, 1000, 65536, 1001000},
      {1000000, 65535, 65536, 1065535},
      {1000000, 70000, 65536, 1065535},
      {1000000, 4294967295u, 65536, 1065535},
      {1000000, 5, 0, 1000000},                   // size 0: every id lands on the base
      {4294967000u, 1000, 65536, 4294967295u},    // overflow: the id chown leaves alone
      {4294967295u, 0, 65536, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base << "+" << c.id << "/" << c.size);
    EXPECT_EQ(shifted_id(c.base, c.id, c.size), c.expected);
  }
}

TEST(CopyTree, CopiesFilesLinksAndDirectoriesWithTheirModes) {
  CopyDirs d;
  stdfs::create_directories(d.src / "bin");
  write_text(d.src / "bin" / "tool", "#!/bin/sh\n", 04755);
  write_text(d.src / "secret", "s", 0600);
  write_text(d.src / "empty", "", 0444);
  // A 3 MiB file whose letter changes at each 4096-byte step, so a block copied twice or out of
  // place would not compare equal.
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  write_text(d.src / "big", big);
  // Both files are written before the two chmods below. The copy therefore has to fill dst/ro and
  // dst/ro/locked even though they end with the modes 0555 and 0500.
  stdfs::create_directories(d.src / "ro" / "locked");
  write_text(d.src / "ro" / "f", "in a read-only directory");
  write_text(d.src / "ro" / "locked" / "g", "deeper");
  ::chmod((d.src / "ro" / "locked").c_str(), 0500);
  ::chmod((d.src / "ro").c_str(), 0555);
  stdfs::create_directories(d.src / "sticky");
  ::chmod((d.src / "sticky").c_str(), 01777);
  stdfs::create_symlink("bin/tool", d.src / "relative");
  stdfs::create_symlink("/does/not/exist", d.src / "dangling");
  stdfs::create_directory_symlink(d.tmp / "elsewhere", d.src / "to_outside");
  stdfs::create_directories(d.tmp / "elsewhere" / "never_copied");
  // secret and hard share one inode in the source.
  ASSERT_EQ(::link((d.src / "secret").c_str(), (d.src / "hard").c_str()), 0);

  copy_tree(d.src, d.dst);

  EXPECT_EQ(read_text(d.dst / "bin" / "tool"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(d.dst / "bin" / "tool"), 04755u);
  EXPECT_EQ(mode_of(d.dst / "secret"), 0600u);
  EXPECT_EQ(mode_of(d.dst / "empty"), 0444u);
  EXPECT_EQ(read_text(d.dst / "big"), big);
  EXPECT_EQ(read_text(d.dst / "ro" / "f"), "in a read-only directory");
  EXPECT_EQ(read_text(d.dst / "ro" / "locked" / "g"), "deeper");
  EXPECT_EQ(mode_of(d.dst / "ro"), 0555u);
  EXPECT_EQ(mode_of(d.dst / "ro" / "locked"), 0500u);
  EXPECT_EQ(mode_of(d.dst / "sticky"), 01777u);
  EXPECT_EQ(stdfs::read_symlink(d.dst / "relative"), "bin/tool");
  EXPECT_EQ(stdfs::read_symlink(d.dst / "dangling"), "/does/not/exist");
  EXPECT_EQ(stdfs::read_symlink(d.dst / "to_outside"), d.tmp / "elsewhere");
  EXPECT_FALSE(stdfs::exists(d.tmp / "elsewhere" / "never_copied" / "never_copied"));
  // A hard link becomes a file of its own.
  EXPECT_EQ(read_text(d.dst / "hard"), "s");
  EXPECT_NE(lstat_of(d.dst / "hard").st_ino, lstat_of(d.dst / "secret").st_ino);
  // The destination root keeps the mode it was created with.
  EXPECT_EQ(mode_of(d.dst), 0700u);
}

// Unlike a regular file, which is refused with EEXIST when something stands at its name, a link
// replaces a file already at its name.
TEST(CopyTree, ReplacesAFileWhereALinkGoes) {
  CopyDirs d;
  stdfs::create_symlink("target", d.src / "l");
  write_text(d.dst / "l", "in the way");
  copy_tree(d.src, d.dst);
  EXPECT_TRUE(stdfs::is_symlink(d.dst / "l"));
  EXPECT_EQ(stdfs::read_symlink(d.dst / "l"), "target");
}

TEST(CopyTree, DeepTreesNeedNoRecursion) {
  CopyDirs d;
  stdfs::path rel;
  // 1500 components of "d" each, the same path the loop below creates one level at a time.
  for (int i = 0; i < 1500; ++i) rel /= "d";
  // Made one level at a time through descriptors: the whole path is longer than some tools accept.
  int fd = ::open(d.src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(leaf, 0);
  ASSERT_EQ(::write(leaf, "x", 1), 1);
  ::close(leaf);
  ::close(fd);

  copy_tree(d.src, d.dst);
  auto root = fs::Root::open(d.dst);
  // The leaf is opened beneath a root handle rather than through the full path string.
  auto copied = root.open_beneath(rel / "leaf", O_RDONLY);
  char c = 0;
  EXPECT_EQ(::read(copied.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  // Descriptor walks clear both trees in linear time; the temporary directory's own removal works by path.
  EXPECT_TRUE(fs::remove_tree(d.src / "d"));
  EXPECT_TRUE(fs::remove_tree(d.dst / "d"));
}

// Every entry that cannot be copied, and every destination that gets in the way, with the walk's exact text.
TEST(CopyTree, FailuresNameThePathAndTheError) {
  struct Case {
    const char* what;
    std::function<void(const CopyDirs&)> setup;
    std::function<std::string(const CopyDirs&)> expected;
  };
  // Opening a FIFO that has no writer blocks. The first case can only finish because the entry's
  // type is checked before anything is opened.
  const Case cases[] = {
      {"a FIFO with no writer is refused without being opened",
       [](const CopyDirs& d) { ASSERT_EQ(::mkfifo((d.src / "pipe").c_str(), 0644), 0); },
       [](const CopyDirs& d) {
         return "copy to " + fs::quote_path(d.dst / "pipe") +
                ": not a regular file, a directory or a symbolic link";
       }},
      {"a socket is refused",
       [](const CopyDirs& d) {
         // Binding creates the socket file, which stays after the descriptor is closed. The zeroed
         // sockaddr_un terminates the copied path.
         int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string p = (d.src / "sock").native();
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         p.copy(addr.sun_path, p.size());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       [](const CopyDirs& d) {
         return "copy to " + fs::quote_path(d.dst / "sock") +
                ": not a regular file, a directory or a symbolic link";
       }},
      {"a missing source",
       [](const CopyDirs& d) { stdfs::remove(d.src); },
       [](const CopyDirs& d) { return "reading " + fs::quote_path(d.src) + ": " + os(ENOENT); }},
      {"a file where a directory goes",
       [](const CopyDirs& d) {
         stdfs::create_directories(d.src / "etc");
         write_text(d.dst / "etc", "");
       },
       [](const CopyDirs& d) { return "mkdir " + fs::quote_path(d.dst / "etc") + ": " + os(EEXIST); }},
      {"a link where a file goes is not written through",
       [](const CopyDirs& d) {
         write_text(d.src / "passwd", "new");
         write_text(d.tmp / "victim", "old");
         stdfs::create_symlink(d.tmp / "victim", d.dst / "passwd");
       },
       // Copies only ever create: whatever already stands at the name is refused, a link included.
       [](const CopyDirs& d) { return "copy to " + fs::quote_path(d.dst / "passwd") + ": " + os(EEXIST); }},
      {"a name that needs quoting",
       [](const CopyDirs& d) { ASSERT_EQ(::mkfifo((d.src / "a\"b\nc").c_str(), 0644), 0); },
       [](const CopyDirs& d) {
         return "copy to " + fs::quote_path(d.dst / "a\"b\nc") +
                ": not a regular file, a directory or a symbolic link";
       }},
  };
  // Each case gets fresh directories, so one case's setup cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CopyDirs d;
    c.setup(d);
    EXPECT_EQ(failure_of([&] { copy_tree(d.src, d.dst); }), c.expected(d));
  }
  // The quoted form really escapes: no raw line break reaches the text.
  CopyDirs d;
  ASSERT_EQ(::mkfifo((d.src / "x\ny").c_str(), 0644), 0);
  EXPECT_EQ(failure_of([&] { copy_tree(d.src, d.dst); }).find('\n'), std::string::npos);
}

TEST(CopyTree, AFailureLeavesWhatWasCopiedAndTouchesNothingOutside) {
  CopyDirs d;
  write_text(d.tmp / "victim", "old", 0600);
  stdfs::create_directories(d.src / "sub");
  write_text(d.src / "sub" / "f", "new", 0777);
  // The mkdir must fail with EEXIST on the link rather than follow it. The two checks below
  // confirm that nothing was written outside through it.
  stdfs::create_directory_symlink(d.tmp.path(), d.dst / "sub");  // the destination's "sub" leads outside
  EXPECT_EQ(failure_of([&] { copy_tree(d.src, d.dst); }), "mkdir " + fs::quote_path(d.dst / "sub") + ": " + os(EEXIST));
  EXPECT_EQ(read_text(d.tmp / "victim"), "old");
  EXPECT_FALSE(stdfs::exists(d.tmp / "f"));
}

TEST(CopyTreeAsync, RunsOnThePoolAndPassesTheWalksFailureUnchanged) {
  CopyDirs d;
  write_text(d.src / "f", "x");
  // run_coroutine drives the copy to completion before the file is read.
  wardend::testing::run_coroutine(copy_tree_async(d.src, d.dst));
  EXPECT_EQ(read_text(d.dst / "f"), "x");

  CopyDirs bad;
  ASSERT_EQ(::mkfifo((bad.src / "pipe").c_str(), 0644), 0);
  // The walk's failure reaches the caller as a Process-kind BackendError with the same text the
  // synchronous copy gives.
  EXPECT_EQ(failure_of([&] { wardend::testing::run_coroutine(copy_tree_async(bad.src, bad.dst)); }),
            "copy to " + fs::quote_path(bad.dst / "pipe") + ": not a regular file, a directory or a symbolic link");
}

}  // namespace
}  // namespace wardend::sandbox::oci
