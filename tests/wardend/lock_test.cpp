#include "wardend/lock.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/thrown.hpp"
#include "base/fs.hpp"

namespace wardend {
namespace {

using ::testing::ElementsAre;
using wardend::testing::TempDir;
using wardend::testing::thrown_chain;

std::string busy_message(const std::filesystem::path& dir) {
  return "another wardend is already running for " + dir.native() + " (lock held on " + dir.native() +
         "/wardend.lock) — stop it first";
}

// A child process that takes the lock and then waits to be killed.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& dir) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      try {
        auto lock = acquire_data_dir_lock(dir);
        char ok = 'y';
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
      } catch (...) {
        ::_exit(1);
      }
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1) << "the holder could not take the lock";
    ::close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { kill(); }

  // Ends the holder the hard way: no destructor runs, the kernel drops the lock with the process.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(DataDirLock, CreatesAMissingDataDirWithItsAncestors) {
  TempDir tmp;
  const auto dir = tmp / "a" / "b" / "data";
  auto lock = acquire_data_dir_lock(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "wardend.lock"));
  EXPECT_EQ(std::filesystem::file_size(dir / "wardend.lock"), 0u);
}

TEST(DataDirLock, SecondProcessIsToldWhoHoldsIt) {
  TempDir tmp;
  const auto dir = tmp / "data";
  LockHolder holder(dir);
  auto chain = thrown_chain([&] { acquire_data_dir_lock(dir); });
  EXPECT_THAT(chain, ElementsAre(busy_message(dir)));
}

TEST(DataDirLock, SecondLockInOneProcessIsRefusedToo) {
  TempDir tmp;
  auto first = acquire_data_dir_lock(tmp.path());
  EXPECT_THAT(thrown_chain([&] { acquire_data_dir_lock(tmp.path()); }), ElementsAre(busy_message(tmp.path())));
}

TEST(DataDirLock, StaleLockFileOfAKilledHolderDoesNotBlock) {
  TempDir tmp;
  const auto dir = tmp / "data";
  LockHolder holder(dir);
  holder.kill();
  ASSERT_TRUE(std::filesystem::exists(dir / "wardend.lock"));
  EXPECT_NO_THROW(acquire_data_dir_lock(dir));
}

TEST(DataDirLock, ReleasingTheValueReleasesTheLock) {
  TempDir tmp;
  std::optional<DataDirLock> lock(acquire_data_dir_lock(tmp.path()));
  lock.reset();
  EXPECT_NO_THROW(acquire_data_dir_lock(tmp.path()));
}

// A child started while the lock is held must not keep it alive after the daemon lets go.
TEST(DataDirLock, IsNotInheritedByChildProcesses) {
  TempDir tmp;
  std::optional<DataDirLock> lock(acquire_data_dir_lock(tmp.path()));
  pid_t child = -1;
  char arg0[] = "sleep", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  lock.reset();
  EXPECT_NO_THROW(acquire_data_dir_lock(tmp.path()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(DataDirLock, ADataDirThatIsAFileFailsBeforeTheLockFile) {
  TempDir tmp;
  const auto file = tmp / "file";
  std::ofstream(file) << "x";
  auto chain = thrown_chain([&] { acquire_data_dir_lock(file / "data"); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "failed to create the data dir " + (file / "data").native());
  EXPECT_EQ(chain[1], "Not a directory (os error 20)");
}

// Whatever stands at the lock path, the answer comes at once: a FIFO must not hang the daemon waiting for a
// reader, and nothing but a regular file is locked.
TEST(DataDirLock, ALockPathThatIsNoRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* cause;
  };
  std::optional<fs::UniqueFd> reader;
  const Case cases[] = {
      {"symbolic link", [](const auto& p) { std::filesystem::create_symlink(p.parent_path() / "elsewhere", p); },
       "Too many levels of symbolic links (os error 40)"},
      {"FIFO without a reader", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "No such device or address (os error 6)"},
      {"FIFO with a reader",
       [&](const auto& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         reader.emplace(fs::open_file(p, O_RDONLY | O_NONBLOCK));
       },
       "not a regular file"},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto path = tmp / "wardend.lock";
    c.make(path);
    auto chain = thrown_chain([&] { acquire_data_dir_lock(tmp.path()); });
    EXPECT_THAT(chain, ElementsAre("failed to open the lock file " + path.native(), c.cause));
    EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
    reader.reset();
  }
}

}  // namespace
}  // namespace wardend
