#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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

}  // namespace
}  // namespace wardend::fs
