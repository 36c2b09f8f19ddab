#include "wardend/lock.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/require.hpp"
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

// A child process that takes a lock (the data directory's, or what `take` returns) and then waits to be killed.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& dir) : LockHolder([dir] { return acquire_data_dir_lock(dir); }) {}
  template <class Take>
  explicit LockHolder(Take take) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      try {
        auto lock = take();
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

  pid_t pid() const { return pid_; }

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
    const char* cause_read_write = nullptr;  // where the container tier's lock, opened for reading too, differs
  };
  std::optional<fs::UniqueFd> reader;
  const Case cases[] = {
      {"symbolic link", [](const auto& p) { std::filesystem::create_symlink(p.parent_path() / "elsewhere", p); },
       "it is a symbolic link, and a lock file is never opened through one"},
      {"FIFO without a reader", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "No such device or address (os error 6)", "not a regular file"},
      {"FIFO with a reader",
       [&](const auto& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         reader.emplace(fs::open_file(p, O_RDONLY | O_NONBLOCK));
       },
       "not a regular file"},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }, "Is a directory (os error 21)"},
  };
  for (const bool container_tier : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (container_tier ? " (container tier)" : " (data dir)"));
      TempDir tmp;
      const auto path = tmp / (container_tier ? "container-tier.lock" : "wardend.lock");
      c.make(path);
      auto chain = thrown_chain([&] {
        if (container_tier) {
          acquire_container_tier_lock(path, tmp / "data");
        } else {
          acquire_data_dir_lock(tmp.path());
        }
      });
      const char* cause = container_tier && c.cause_read_write != nullptr ? c.cause_read_write : c.cause;
      EXPECT_THAT(chain, ElementsAre("failed to open the lock file " + path.native(), cause));
      EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
      reader.reset();
    }
  }
}

std::string tier_busy_message(const std::string& holder, const std::filesystem::path& lock) {
  return "another wardend " + holder + "runs the container tier of this host (lock held on " + lock.native() +
         ") — stop it first";
}

// One daemon per host runs the container tier, whatever its data directory: a second one is told which
// process holds it and for which data directory; the file of a killed holder blocks nothing and is rewritten
// whole for the next; its directory is made when missing.
TEST(ContainerTierLock, SecondDaemonIsToldWhichDaemonHoldsTheHost) {
  TempDir tmp;
  const auto lock = tmp / "run" / "wardend" / "container-tier.lock";
  const std::filesystem::path first = "/srv/a data dir long enough to outlast the next holder's";
  LockHolder holder([&] { return acquire_container_tier_lock(lock, first); });
  EXPECT_THAT(thrown_chain([&] { acquire_container_tier_lock(lock, tmp / "second"); }),
              ElementsAre(tier_busy_message(fmt::format("(pid {}, data dir {}) ", holder.pid(), first.native()), lock)));

  holder.kill();
  std::optional<ContainerTierLock> mine(acquire_container_tier_lock(lock, tmp / "second"));
  EXPECT_EQ(testing::file_text(lock), fmt::format("{}\n{}\n", ::getpid(), (tmp / "second").native()));
  // Within one process too: the lock belongs to an open file, not to a process.
  EXPECT_THAT(thrown_chain([&] { acquire_container_tier_lock(lock, first); }),
              ElementsAre(tier_busy_message(fmt::format("(pid {}, data dir {}) ", ::getpid(), (tmp / "second").native()),
                                            lock)));
  mine.reset();
  EXPECT_NO_THROW(acquire_container_tier_lock(lock, first));
}

// A holder the file does not name (one that has not written itself in yet, or a file of something else) is
// still refused, only without the name.
TEST(ContainerTierLock, AHolderTheFileDoesNotNameIsRefusedWithoutAName) {
  for (const char* content : {"", "12\n", "12\n\n", "not a pid\n/srv/x\n", "0\n/srv/x\n", "12\n/srv/x"}) {
    SCOPED_TRACE(content);
    TempDir tmp;
    const auto lock = tmp / "container-tier.lock";
    std::ofstream(lock) << content;
    auto held = fs::open_file(lock, O_RDONLY);
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_THAT(thrown_chain([&] { acquire_container_tier_lock(lock, tmp / "data"); }),
                ElementsAre(tier_busy_message("", lock)));
    EXPECT_EQ(testing::file_text(lock), content);
  }
}

}  // namespace
}  // namespace wardend

namespace wardend {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One lock of either kind in a directory "d" of its own: the data directory's or the container tier's.
struct LockPlace {
  explicit LockPlace(bool tier) : container_tier(tier) { std::filesystem::create_directory(dir); }
  bool container_tier;
  TempDir tmp;
  std::filesystem::path dir = tmp / "d";
  std::filesystem::path path = dir / (container_tier ? "container-tier.lock" : "wardend.lock");
  const char* kind() const { return container_tier ? " (container tier)" : " (data dir)"; }
  // Takes the lock and lets it go.
  void take() const {
    if (container_tier) {
      ContainerTierLock lock = acquire_container_tier_lock(path, tmp / "data");
    } else {
      DataDirLock lock = acquire_data_dir_lock(dir);
    }
  }
};

// Whoever can open a lock file can take the lock (flock needs no write access) and keep every daemon from
// starting, so both lock files are the owner's alone: made 0600, and put back to 0600 when an earlier run left
// them wider. Their directory is writable by its owner alone: one of this user's loses group and other write.
TEST(LockFiles, AreOwnerOnlyInADirectoryOnlyItsOwnerWrites) {
  struct Case {
    const char* name;
    std::optional<mode_t> file;  // the file an earlier run left, with its mode
    mode_t dir;
    mode_t dir_after;
  };
  const Case cases[] = {
      {"no file yet", std::nullopt, 0755, 0755},
      {"a file left readable by all", 0644, 0755, 0755},
      {"a file left writable by all", 0666, 0700, 0700},
      {"a directory its group may write", std::nullopt, 0775, 0755},
      {"a directory anybody may write", 0644, 0777, 0755},
  };
  for (const bool container_tier : {false, true}) {
    for (const auto& c : cases) {
      const LockPlace place(container_tier);
      SCOPED_TRACE(::testing::Message() << c.name << place.kind());
      if (c.file) {
        std::ofstream(place.path) << "";
        ASSERT_EQ(::chmod(place.path.c_str(), *c.file), 0);
      }
      ASSERT_EQ(::chmod(place.dir.c_str(), c.dir), 0);
      place.take();
      EXPECT_EQ(mode_of(place.path), 0600u);
      EXPECT_EQ(mode_of(place.dir), c.dir_after);
    }
  }
}

// Where another user's daemon keeps the container tier's host lock (and its runtime, its state): only in a
// runtime directory that is absolute, its own and closed to others, since anybody who can write there could have
// put their own lock first. A set XDG_RUNTIME_DIR that is not fit is never passed over for /run/user/{uid}. Each
// row asks as uid 65534, in a child of its own.
TEST(ContainerTierLock, AnotherUsersLockLiesOnlyInARuntimeDirectoryOfItsOwn) {
  if (!testing::require(testing::root)) return;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  const auto own_dir = [&](const std::string& name, uid_t owner, mode_t mode) {
    const auto dir = tmp / name;
    std::filesystem::create_directory(dir);
    EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    return dir.native();
  };
  const auto good = own_dir("good", 65534, 0700);
  const auto others = own_dir("others", 0, 0700);
  const auto group_may_enter = own_dir("group", 65534, 0750);
  std::filesystem::create_symlink(good, tmp / "link");
  std::ofstream(tmp / "file") << "";
  struct Case {
    const char* name;
    std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR (nullopt: unset)
    std::string answer;                      // the lock's path, or why there is none
  };
  const Case cases[] = {
      {"this user's own, closed to others", good, good + "/wardend/container-tier.lock"},
      {"relative", "run/user/65534", "XDG_RUNTIME_DIR is not an absolute path (run/user/65534)"},
      {"/tmp, which everybody may write", "/tmp", "XDG_RUNTIME_DIR /tmp is open to other users (mode 1777)"},
      {"another user's", others, "XDG_RUNTIME_DIR " + others + " is no directory of this user's"},
      {"one its group may enter", group_may_enter,
       "XDG_RUNTIME_DIR " + group_may_enter + " is open to other users (mode 0750)"},
      {"a link to a good one", (tmp / "link").native(),
       "XDG_RUNTIME_DIR " + (tmp / "link").native() + " is no directory of this user's"},
      {"a file", (tmp / "file").native(), "XDG_RUNTIME_DIR " + (tmp / "file").native() + " is no directory of this user's"},
      {"unset, with no /run/user/65534", std::nullopt,
       "XDG_RUNTIME_DIR is not set and /run/user/65534 is no directory of this user's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env(testing::ScopedEnv::Vars{{"XDG_RUNTIME_DIR", c.runtime_dir}});
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(answer[0]);
      if (::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(1);
      auto path = container_tier_lock_path();
      const std::string text = path ? path->native() : no_container_tier_lock_place();
      (void)!::write(answer[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, c.answer);
  }
}

// A lock directory that belongs to another user (not root) is refused: that user could put a file of their
// own in the lock's place.
TEST(LockFiles, ADirectoryOfAnotherUserIsRefused) {
  if (!testing::require(testing::root)) return;
  TempDir tmp;
  const auto dir = tmp / "d";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_THAT(thrown_chain([&] { acquire_container_tier_lock(dir / "container-tier.lock", tmp / "data"); }),
              ElementsAre("failed to secure the lock directory " + dir.native(),
                          "it belongs to uid 65534, not to this user"));
  EXPECT_FALSE(std::filesystem::exists(dir / "container-tier.lock"));
}

// A lock file that is not this user's alone is never made so: another user's file (put there while others
// could write the directory) would be handed to this user, and one with a second name would change wherever
// else that name stands. Either is refused, its owner named, and left as it was.
TEST(LockFiles, AFileOfAnotherUserOrWithASecondNameIsRefusedUntouched) {
  if (!testing::require(testing::root)) return;
  struct Case {
    const char* name;
    uid_t owner;
    bool second_name;
    const char* why;
  };
  const Case cases[] = {
      {"another user's file", 65534, false, "it belongs to uid 65534, not to this user"},
      {"another user's file with a second name", 65534, true, "it belongs to uid 65534, not to this user"},
      {"this user's file with a second name", 0, true, "it belongs to uid 0 and has 2 links: another name reaches the same file"},
  };
  for (const bool container_tier : {false, true}) {
    for (const auto& c : cases) {
      const LockPlace place(container_tier);
      SCOPED_TRACE(::testing::Message() << c.name << place.kind());
      const auto& path = place.path;
      ASSERT_EQ(::chmod(place.dir.c_str(), 0755), 0);
      const auto theirs = place.tmp / "theirs";
      std::ofstream(theirs) << "their text";
      ASSERT_EQ(::chown(theirs.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
      if (c.second_name) {
        std::filesystem::create_hard_link(theirs, path);
      } else {
        std::filesystem::rename(theirs, path);
      }
      const std::vector<std::string> chain = thrown_chain([&] { place.take(); });
      EXPECT_THAT(chain, ElementsAre("failed to open the lock file " + path.native(), c.why));
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.owner);
      EXPECT_EQ(st.st_gid, c.owner);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(testing::file_text(path), "their text");
    }
  }
}

}  // namespace
}  // namespace wardend
