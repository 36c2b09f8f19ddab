#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/thrown.hpp"

namespace wardend::fs {
namespace {

using ::testing::ElementsAre;
using wardend::testing::TempDir;
using wardend::testing::thrown_chain;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(OsError, ReadsAsDescriptionAndNumber) {
  EXPECT_EQ(OsError(EACCES).message(), "Permission denied (os error 13)");
  EXPECT_EQ(describe_os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError(EEXIST).errnum(), EEXIST);
}

TEST(OsError, IsFoundBelowContext) {
  try {
    throw_os_error("failed to frobnicate /x", ELOOP);
  } catch (...) {
    auto error = std::current_exception();
    EXPECT_EQ(os_errnum(error), ELOOP);
    EXPECT_THAT(error_chain(error),
                ElementsAre("failed to frobnicate /x", "Too many levels of symbolic links (os error 40)"));
  }
  EXPECT_EQ(os_errnum(std::make_exception_ptr(Error("no os error here"))), 0);
}

TEST(OpenFile, IsAlwaysCloseOnExec) {
  TempDir dir;
  auto fd = open_file(dir / "f", O_WRONLY | O_CREAT, 0600);
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(ReadFilePrefix, StopsAtTheBoundOrTheEnd) {
  TempDir dir;
  write_text(dir / "f", "0123456789");
  const std::pair<std::size_t, std::string> rows[] = {
      {0, ""}, {4, "0123"}, {9, "012345678"}, {10, "0123456789"}, {11, "0123456789"}, {100000, "0123456789"},
  };
  for (const auto& [bound, expected] : rows) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(read_file_prefix(dir / "f", bound), expected);
  }
  // An endless file costs no more than its prefix.
  EXPECT_EQ(read_file_prefix("/dev/zero", 20000), std::string(20000, '\0'));
  EXPECT_THAT(thrown_chain([&] { read_file_prefix(dir / "missing", 4); }),
              ElementsAre("No such file or directory (os error 2)"));
}

TEST(WriteFileAtomic, ReplacesTheWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_text(target, "old content that is longer than the new one");
  write_file_atomic(target, bytes_of("new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteFileAtomic, ExactModeIgnoresTheUmask) {
  TempDir dir;
  const auto target = dir / "key";
  mode_t old = ::umask(0077);
  AtomicWriteOptions exact;
  exact.mode = 0644;
  exact.exact_mode = true;
  AtomicWriteOptions plain;
  plain.mode = 0644;
  write_file_atomic(target, bytes_of("a"), exact);
  write_file_atomic(dir / "plain", bytes_of("b"), plain);
  ::umask(old);
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(mode_of(dir / "plain"), 0600u);
}

TEST(WriteFileAtomic, NeverOverwriteLeavesAnExistingTargetAlone) {
  TempDir dir;
  const auto target = dir / "identity.key";
  const auto temp = dir / "identity.key.7.tmp";
  write_text(target, "precious");
  auto chain = thrown_chain(
      [&] { write_file_atomic(target, bytes_of("intruder"), {.temp = temp, .mode = 0666, .exact_mode = false, .overwrite = Overwrite::never}); });
  EXPECT_THAT(chain, ElementsAre("failed to rename " + temp.native() + " over " + target.native(),
                                 "File exists (os error 17)"));
  EXPECT_EQ(read_text(target), "precious");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(WriteFileAtomic, NeverOverwriteClearsAStaleTemporaryOfItsOwn) {
  TempDir dir;
  const auto target = dir / "identity.key";
  const auto temp = dir / "identity.key.7.tmp";
  write_text(temp, "left by a crash");
  write_file_atomic(target, bytes_of("fresh"), {.temp = temp, .mode = 0666, .exact_mode = false, .overwrite = Overwrite::never});
  EXPECT_EQ(read_text(target), "fresh");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(WriteFileAtomic, NeverWritesThroughASymlinkedTemporary) {
  TempDir dir;
  const auto victim = dir / "victim";
  write_text(victim, "untouched");
  std::filesystem::create_symlink(victim, dir / "state.json.tmp");
  auto chain = thrown_chain([&] { write_file_atomic(dir / "state.json", bytes_of("x")); });
  EXPECT_THAT(chain, ElementsAre("failed to create " + (dir / "state.json.tmp").native(),
                                 "Too many levels of symbolic links (os error 40)"));
  EXPECT_EQ(read_text(victim), "untouched");
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST(WriteFileAtomic, MissingDirectoryFailsAtCreate) {
  TempDir dir;
  const auto target = dir / "absent" / "state.json";
  auto chain = thrown_chain([&] { write_file_atomic(target, bytes_of("x")); });
  EXPECT_THAT(chain, ElementsAre("failed to create " + target.native() + ".tmp",
                                 "No such file or directory (os error 2)"));
}

TEST(WriteFileAtomic, RenameOntoADirectoryFailsAndCleansUp) {
  TempDir dir;
  const auto target = dir / "state.json";
  std::filesystem::create_directories(target / "inner");
  auto chain = thrown_chain([&] { write_file_atomic(target, bytes_of("x")); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "failed to rename " + target.native() + ".tmp over " + target.native());
  EXPECT_FALSE(std::filesystem::exists(target.native() + ".tmp"));
}

TEST(MakeDirectories, ExistingIsFineAFileInTheWayIsNot) {
  TempDir dir;
  make_directories(dir / "a" / "b");
  make_directories(dir / "a" / "b");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  write_text(dir / "file", "");
  EXPECT_THROW(make_directories(dir / "file" / "sub"), OsError);
}

TEST(QuotePath, EscapesLikeTextAndWritesInvalidBytesAsHex) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  const Case cases[] = {
      {"/srv/rootfs", R"("/srv/rootfs")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"new\nline\ttab\rcr", R"("new\nline\ttab\rcr")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xfe", R"("bad\xFF\xFE")"},
      {"cut\xc3", R"("cut\xC3")"},
      {"overlong\xc0\xaf", R"("overlong\xC0\xAF")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote_path(c.path), c.quoted);
  }
}

// A root directory with a sibling outside it that no operation beneath the root may reach:
//   outside/secret (file), outside/dir/
//   root/dir/file, root/in -> dir, root/up -> ../outside, root/abs -> <outside, absolute>,
//   root/abs_file -> <outside/secret, absolute>
struct Confined {
  TempDir tmp;
  std::filesystem::path outside = tmp / "outside";
  std::filesystem::path root_dir = tmp / "root";

  Confined() {
    std::filesystem::create_directories(outside / "dir");
    write_text(outside / "secret", "secret");
    std::filesystem::permissions(outside / "secret", std::filesystem::perms(0640));
    std::filesystem::create_directories(root_dir / "dir");
    write_text(root_dir / "dir" / "file", "inside");
    std::filesystem::create_directory_symlink("dir", root_dir / "in");
    std::filesystem::create_directory_symlink("../outside", root_dir / "up");
    std::filesystem::create_directory_symlink(outside, root_dir / "abs");
    std::filesystem::create_symlink(outside / "secret", root_dir / "abs_file");
  }

  void expect_outside_untouched() const {
    EXPECT_EQ(read_text(outside / "secret"), "secret");
    EXPECT_EQ(mode_of(outside / "secret"), 0640u);
    EXPECT_TRUE(std::filesystem::is_directory(outside / "dir"));
    EXPECT_TRUE(std::filesystem::is_empty(outside / "dir"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(outside)) ++entries;
    EXPECT_EQ(entries, 2u);
  }
};

int errnum_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const OsError& e) {
    return e.errnum();
  }
  return 0;
}

TEST(RootBeneath, OpensInsideAndRefusesEveryWayOut) {
  Confined c;
  auto root = Root::open(c.root_dir);
  struct Case {
    const char* rel;
    int errnum;  // 0: opens
  };
  const Case cases[] = {
      {"dir/file", 0},
      {"in/file", 0},             // a link that stays inside is followed
      {"dir/../dir/file", 0},     // ".." that stays inside is fine
      {"", 0},                    // the root itself
      {"../outside/secret", EXDEV},
      {"dir/../../outside/secret", EXDEV},
      {"up/secret", EXDEV},       // a link in a middle component climbing out
      {"abs/secret", EXDEV},      // an absolute link in a middle component
      {"abs_file", EXDEV},        // an absolute link as the last component
      {"/etc/passwd", EXDEV},     // an absolute path
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rel);
    EXPECT_EQ(errnum_of([&] { root.open_beneath(k.rel, O_RDONLY); }), k.errnum);
  }
  // The links themselves can be looked at without being followed.
  EXPECT_EQ(errnum_of([&] { root.open_beneath("abs_file", O_PATH | O_NOFOLLOW); }), 0);
  EXPECT_EQ(errnum_of([&] { root.open_beneath("in/file", O_RDONLY, 0, RESOLVE_NO_SYMLINKS); }), ELOOP);
}

TEST(RootBeneath, MagicLinksAreRefused) {
  auto proc = Root::open("/proc/self");
  for (const char* rel : {"root/etc", "cwd", "exe"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(errnum_of([&] { proc.open_beneath(rel, O_PATH); }), ELOOP);
  }
  EXPECT_EQ(errnum_of([&] { proc.open_beneath("status", O_RDONLY); }), 0);
}

TEST(RootBeneath, NameOperationsNeverActOutsideOrThroughTheLastLink) {
  Confined c;
  auto root = Root::open(c.root_dir);
  struct Case {
    const char* what;
    std::function<void()> op;
    int errnum;
  };
  const Case cases[] = {
      {"mkdir through a climbing link", [&] { root.mkdir("up/dir/new", 0755); }, EXDEV},
      {"mkdir through an absolute link", [&] { root.mkdir("abs/new", 0755); }, EXDEV},
      {"create through a climbing link", [&] { root.create("up/new", O_WRONLY, 0644); }, EXDEV},
      {"create over an absolute file link", [&] { root.create("abs_file", O_WRONLY | O_TRUNC, 0644); }, ELOOP},
      {"symlink through an absolute link", [&] { root.symlink("x", "abs/new"); }, EXDEV},
      {"unlink through a climbing link", [&] { root.unlink("up/secret"); }, EXDEV},
      {"unlink with ..", [&] { root.unlink("dir/../../outside/secret"); }, EXDEV},
      {"chmod of an absolute file link", [&] { root.chmod("abs_file", 0777); }, EOPNOTSUPP},
      {"chmod through a climbing link", [&] { root.chmod("up/secret", 0777); }, EXDEV},
      {"chown through an absolute link", [&] { root.chown("abs/secret", ::getuid(), ::getgid()); }, EXDEV},
      {"readlink through a climbing link", [&] { root.readlink("up/dir"); }, EXDEV},
      {"lstat through an absolute link", [&] { root.lstat("abs/secret"); }, EXDEV},
      {"rmdir through a climbing link", [&] { root.rmdir("up/dir"); }, EXDEV},
      {"a last component of ..", [&] { root.unlink("dir/.."); }, EINVAL},
      {"a last component of .", [&] { root.mkdir(".", 0755); }, EINVAL},
      {"an empty path", [&] { root.unlink(""); }, EINVAL},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(errnum_of(k.op), k.errnum);
  }
  c.expect_outside_untouched();

  // On the last component the link itself is acted on.
  EXPECT_TRUE(S_ISLNK(root.lstat("abs").st_mode));
  EXPECT_EQ(root.readlink("abs"), c.outside.native());
  root.chown("abs_file", ::getuid(), ::getgid());
  root.unlink("abs_file");
  EXPECT_FALSE(std::filesystem::is_symlink(c.root_dir / "abs_file"));
  c.expect_outside_untouched();

  // And the ordinary cases work.
  root.mkdir("dir/sub", 0700);
  root.create("in/sub/f", O_WRONLY, 0600);
  root.chmod("dir/sub/f", 0640);
  EXPECT_EQ(mode_of(c.root_dir / "dir" / "sub" / "f"), 0640u);
  root.symlink("/anywhere", "dir/sub/l");
  EXPECT_EQ(root.readlink("dir/sub/l"), "/anywhere");
  root.unlink("dir/sub/f");
  root.unlink("dir/sub/l");
  root.rmdir("dir/sub");
  EXPECT_FALSE(std::filesystem::exists(c.root_dir / "dir" / "sub"));
}

TEST(RootLink, LinksASymlinkSourceItselfAndStaysBeneathBothRoots) {
  Confined c;
  auto root = Root::open(c.root_dir);
  std::filesystem::create_directories(c.tmp / "other");
  auto other = Root::open(c.tmp / "other");

  link(root, "abs_file", other, "hard");
  struct stat link_st {};
  struct stat source_st {};
  ASSERT_EQ(::lstat((c.tmp / "other" / "hard").c_str(), &link_st), 0);
  ASSERT_EQ(::lstat((c.root_dir / "abs_file").c_str(), &source_st), 0);
  EXPECT_TRUE(S_ISLNK(link_st.st_mode));
  EXPECT_EQ(link_st.st_ino, source_st.st_ino);

  link(root, "dir/file", root, "dir/file2");
  EXPECT_EQ(read_text(c.root_dir / "dir" / "file2"), "inside");

  EXPECT_EQ(errnum_of([&] { link(root, "up/secret", other, "stolen"); }), EXDEV);
  EXPECT_EQ(errnum_of([&] { link(root, "dir/file", root, "up/planted"); }), EXDEV);
  EXPECT_EQ(errnum_of([&] { link(root, "../outside/secret", root, "stolen"); }), EXDEV);
  EXPECT_FALSE(std::filesystem::exists(c.tmp / "other" / "stolen"));
  c.expect_outside_untouched();
}

// A tree holding every kind of entry that could lead a removal astray.
void fill_hostile_tree(const std::filesystem::path& top, const std::filesystem::path& outside) {
  std::filesystem::create_directories(top / "a" / "b" / "c");
  write_text(top / "a" / "b" / "c" / "f", "x");
  std::filesystem::create_directory_symlink(outside / "dir", top / "to_outside_dir");
  std::filesystem::create_symlink(outside / "secret", top / "a" / "to_outside_file");
  std::filesystem::create_directory_symlink("../../..", top / "a" / "b" / "climb");
  std::filesystem::create_symlink("/proc/self/root", top / "magic");
  ASSERT_EQ(::link((outside / "secret").c_str(), (top / "hardlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((top / "a" / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(top / "ro" / "inner");
  write_text(top / "ro" / "inner" / "f", "x");
  ASSERT_EQ(::chmod((top / "ro" / "inner").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((top / "ro").c_str(), 0000), 0);
  std::filesystem::create_directories(top / "deep");
  auto deep = top / "deep";
  for (int i = 0; i < 200; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  write_text(deep / "leaf", "x");
}

TEST(RemoveTree, RemovesAHostileTreeAndNothingOutsideIt) {
  Confined c;
  auto top = c.root_dir / "dir" / "tree";
  fill_hostile_tree(top, c.outside);

  EXPECT_TRUE(remove_tree(top));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(top)));
  c.expect_outside_untouched();
  EXPECT_TRUE(std::filesystem::exists(c.root_dir / "dir" / "file"));
  EXPECT_FALSE(remove_tree(top));
}

TEST(RemoveTree, BeneathARootRefusesStartsThatLeaveIt) {
  Confined c;
  auto root = Root::open(c.root_dir);
  struct Case {
    const char* rel;
    int errnum;
  };
  const Case cases[] = {
      {"dir/../../outside", EXDEV},
      {"../outside", EXDEV},
      {"up/dir", EXDEV},
      {"abs/dir", EXDEV},
      {"/etc", EXDEV},
      {"..", EINVAL},
      {".", EINVAL},
      {"", EINVAL},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rel);
    EXPECT_EQ(errnum_of([&] { remove_tree(root, k.rel); }), k.errnum);
  }
  c.expect_outside_untouched();

  // A link as the start is removed itself.
  EXPECT_TRUE(remove_tree(root, "abs"));
  EXPECT_TRUE(remove_tree(root, "up"));
  c.expect_outside_untouched();
  EXPECT_FALSE(remove_tree(root, "absent/x"));
  EXPECT_FALSE(remove_tree(root, "absent"));

  fill_hostile_tree(c.root_dir / "dir" / "tree", c.outside);
  EXPECT_TRUE(remove_tree(root, "in/tree"));
  EXPECT_FALSE(std::filesystem::exists(c.root_dir / "dir" / "tree"));
  c.expect_outside_untouched();
}

}  // namespace
}  // namespace wardend::fs
