// The identity key file in the data directory: creation, loading, and the files it refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/thrown.hpp"
#include "wardend/state.hpp"

namespace wardend {
namespace {

using ::testing::ElementsAre;
using wardend::testing::TempDir;
using wardend::testing::thrown_chain;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// chmod after writing sets the mode exactly, whatever the umask; a failed ASSERT here returns only
// from this helper, not from the calling test.
void write_key_file(const std::filesystem::path& path, std::size_t size, mode_t mode) {
  std::ofstream(path, std::ios::binary) << std::string(size, '\x5a');
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// lstat reports a symbolic link's own mode, never its target's; the mask keeps the permission bits
// together with setuid, setgid and sticky.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Keys are compared by the fingerprint of their public half, so two identities match exactly when
// they come from the same seed.
std::string fingerprint_of(const enroll::DaemonIdentity& identity) {
  return enroll::key_fingerprint(identity.public_key());
}

TEST(IdentityFile, IsCreatedOnceAsThirtyTwoBytesOwnerOnlyAndLoadsTheSame) {
  TempDir tmp;
  // Neither "home" nor "data" exists yet, so creation has to make both levels.
  const auto dir = tmp / "home" / "data";  // created on the way
  const mode_t old_umask = ::umask(0);     // the key's mode must not depend on the umask
  auto created = load_or_create_identity(dir);
  ::umask(old_umask);

  const auto key = dir / "identity.key";
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  // One entry means only identity.key is left: the temporary the key was written to has been
  // renamed into place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "a temporary was left behind";

  const auto bytes = read_bytes(key);
  auto loaded = load_or_create_identity(dir);
  EXPECT_EQ(fingerprint_of(loaded), fingerprint_of(created));
  // Sixty-four lowercase hex digits.
  EXPECT_THAT(fingerprint_of(loaded), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(read_bytes(key), bytes) << "loading rewrote the key";
  // load_identity_key reads the same file directly and never creates one.
  EXPECT_EQ(fingerprint_of(load_identity_key(key)), fingerprint_of(created));
}

TEST(IdentityFile, TwoDataDirsGetTwoKeys) {
  TempDir tmp;
  EXPECT_NE(fingerprint_of(load_or_create_identity(tmp / "a")), fingerprint_of(load_or_create_identity(tmp / "b")));
}

TEST(IdentityFile, KeyFilesThatAreRefused) {
  struct Case {
    const char* name;
    std::size_t size;
    mode_t mode;
    const char* cause;
  };
  // Mode and size are each checked: 0644, 0604 and 0700 fail for group, other or execute bits; 31,
  // 33 and 0 bytes fail the 32-byte check; 100000 bytes at 0400 shows that a read-only mode gets
  // past the mode check, so only the size refuses it. The mode is printed in octal without its
  // leading zero.
  const Case cases[] = {
      {"group and other may read", 32, 0644, "key file permissions too open (want 0600): 644"},
      {"other may read", 32, 0604, "key file permissions too open (want 0600): 604"},
      {"owner may execute", 32, 0700, "key file permissions too open (want 0600): 700"},
      {"one byte short", 31, 0600, "key encode/decode error: expected 32-byte seed, got 31"},
      {"one byte long", 33, 0600, "key encode/decode error: expected 32-byte seed, got 33"},
      {"empty", 0, 0600, "key encode/decode error: expected 32-byte seed, got 0"},
      {"long", 100000, 0400, "key encode/decode error: expected 32-byte seed, got 100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto key = tmp / "identity.key";
    write_key_file(key, c.size, c.mode);
    // Snapshot taken so the checks below can prove the refused file was neither rewritten nor
    // re-moded.
    const auto before = read_bytes(key);
    EXPECT_THAT(thrown_chain([&] { load_or_create_identity(tmp.path()); }),
                ElementsAre("failed to load the daemon identity from " + key.native(), c.cause));
    EXPECT_EQ(read_bytes(key), before) << "a refused key file was touched";
    EXPECT_EQ(mode_of(key), c.mode);
  }
}

TEST(IdentityFile, ReadOnlyKeyLoads) {
  TempDir tmp;
  const auto key = tmp / "identity.key";
  write_key_file(key, 32, 0400);
  EXPECT_NO_THROW(load_or_create_identity(tmp.path()));
  EXPECT_NO_THROW(load_identity_key(key));
}

// Only a key that is not there is created: a key that cannot be read is an error, never a reason to make
// a new one (a new key would silently lose the enrollment).
TEST(IdentityFile, AKeyThatCannotBeReadIsNeverReplaced) {
  TempDir tmp;
  const auto key = tmp / "identity.key";
  // A directory stands at the key's name, so the key exists but cannot be read as one.
  std::filesystem::create_directory(key);
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THAT(thrown_chain([&] { load_or_create_identity(tmp.path()); }),
              ElementsAre("failed to load the daemon identity from " + key.native(),
                          "io error: it is a directory, not a regular file", "Is a directory (os error 21)"));
  EXPECT_TRUE(std::filesystem::is_directory(key));
}

// Only a regular file holds a key: anything else standing at its name is said to be what it is, whatever its
// mode, by `run` and `enroll` as by `status`, and is left as it is.
TEST(IdentityFile, WhatIsNoRegularFileIsSaidToBeNone) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* cause;
    const char* os_error;
  };
  const Case cases[] = {
      {"a directory with the usual mode", [](const auto& p) { std::filesystem::create_directory(p); },
       "io error: it is a directory, not a regular file", "Is a directory (os error 21)"},
      {"a FIFO with the key's mode", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "io error: it is a FIFO, not a regular file", "Invalid argument (os error 22)"},
      {"a FIFO others may read", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "io error: it is a FIFO, not a regular file", "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto key = tmp / "identity.key";
    // With umask 022 the modes given below come out as written: 0600 and 0644 have no group or
    // other write bits to lose.
    const mode_t old_umask = ::umask(022);
    c.make(key);
    ::umask(old_umask);
    EXPECT_THAT(thrown_chain([&] { load_or_create_identity(tmp.path()); }),
                ElementsAre("failed to load the daemon identity from " + key.native(), c.cause, c.os_error));
    // Called directly, load_identity_key throws the same cause without the load context.
    EXPECT_THAT(thrown_chain([&] { load_identity_key(key); }), ElementsAre(c.cause, c.os_error));
    struct stat st {};
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    // Whatever stood at the name is still there and still not a regular file.
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

TEST(IdentityFile, ASymlinkedKeyIsRefusedAndLeftAlone) {
  TempDir tmp;
  const auto key = tmp / "identity.key";
  write_key_file(tmp / "elsewhere.key", 32, 0600);
  // Both a link to a valid 0600 key and a dangling link are refused the same way.
  for (auto target : {tmp / "elsewhere.key", tmp / "dangling"}) {
    SCOPED_TRACE(target.native());
    // Clears the previous iteration's link; on the first pass there is nothing to remove.
    std::filesystem::remove(key);
    std::filesystem::create_symlink(target, key);
    EXPECT_THAT(thrown_chain([&] { load_or_create_identity(tmp.path()); }),
                ElementsAre("failed to load the daemon identity from " + key.native(),
                            "io error: it is a symbolic link, and the identity key is never opened through one",
                            "Too many levels of symbolic links (os error 40)"));
    EXPECT_TRUE(std::filesystem::is_symlink(key));
    // The dangling link's target was never created through it.
    EXPECT_FALSE(std::filesystem::exists(tmp / "dangling"));
  }
}

TEST(IdentityFile, SaveFailureNamesTheKeyAndLeavesNothing) {
  TempDir tmp;
  const auto key = tmp / "identity.key";
  // A directory squatting on this process's temporary name cannot be cleared away like a stale file.
  const auto temp = tmp / ("identity.key." + std::to_string(::getpid()) + ".tmp");
  // A non-empty directory at the temporary name cannot be removed the way a stale file is.
  std::filesystem::create_directories(temp / "inner");
  EXPECT_THAT(thrown_chain([&] { load_or_create_identity(tmp.path()); }),
              ElementsAre("failed to save the daemon identity to " + key.native(), "io error: File exists (os error 17)",
                          "File exists (os error 17)"));
  // The failed save leaves no key behind.
  EXPECT_FALSE(std::filesystem::exists(key));
}

TEST(IdentityFile, AStaleTemporaryOfAnEarlierCrashDoesNotBlockCreation) {
  TempDir tmp;
  const auto temp = tmp / ("identity.key." + std::to_string(::getpid()) + ".tmp");
  // A short, world-readable file at exactly this process's temporary name is cleared and does not
  // end up as the key.
  write_key_file(temp, 5, 0644);
  load_or_create_identity(tmp.path());
  EXPECT_EQ(std::filesystem::file_size(tmp / "identity.key"), 32u);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// A start killed while it created the identity leaves the seed's temporary under that start's process id. The
// next start removes it, whether it then creates the key or finds one, and touches nothing else.
TEST(IdentityFile, TemporariesOfInterruptedCreationsAreRemovedAtTheNextStart) {
  struct Case {
    std::string name;
    bool key_exists;
  } cases[] = {{"the creation never renamed", false}, {"a key came later", true}};
  // Leftovers are named identity.key.<digits>.tmp; each of the others breaks that form with no
  // number, a non-digit, an empty number, an extra suffix or a prefix.
  const std::vector<std::string> leftovers = {"identity.key.4242.tmp", "identity.key.1.tmp"};
  const std::vector<std::string> others = {"identity.key.tmp", "identity.key.12a.tmp", "identity.key..tmp",
                                           "identity.key.7.tmp.bak", "xidentity.key.7.tmp"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto key = tmp / "identity.key";
    if (c.key_exists) write_key_file(key, 32, 0600);
    for (const auto& name : leftovers) write_key_file(tmp / name, 32, 0600);
    for (const auto& name : others) write_key_file(tmp / name, 32, 0600);
    std::filesystem::create_directory(tmp / "identity.key.99.tmp");  // never what a creation makes
    // With no key yet there is nothing to compare, so the snapshot stays empty.
    const auto before = c.key_exists ? read_bytes(key) : std::string();

    load_or_create_identity(tmp.path());
    // Each leftover is gone, each near-miss name remains, and the directory at a matching name is
    // kept.
    for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(tmp / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(tmp / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "identity.key.99.tmp"));
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    if (c.key_exists) {
      // An existing key is left exactly as it was, never rewritten.
      EXPECT_EQ(read_bytes(key), before);
    }
  }
}

TEST(IdentityFile, LoadingAMissingKeyFileIsAnIoError) {
  TempDir tmp;
  try {
    load_identity_key(tmp / "identity.key");
    // Reached only when nothing is thrown; an exception of another type escapes the catch and
    // fails the test.
    FAIL() << "nothing was thrown";
  } catch (const enroll::KeyError& e) {
    EXPECT_EQ(e.kind(), enroll::KeyError::Kind::io);
    EXPECT_EQ(e.message(), "io error: No such file or directory (os error 2)");
  }
  // Loading alone never creates the file.
  EXPECT_FALSE(std::filesystem::exists(tmp / "identity.key"));
}

}  // namespace
}  // namespace wardend
