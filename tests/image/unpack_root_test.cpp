/*
 * Runs one unpack in a forked child dropped to uid and gid 65534, into a root that id owns. It
 * checks that an owner the unpack cannot apply is logged while the file keeps its mode. The
 * parent's chown needs privilege. The child reports by exit code: 10 when dropping fails, 11 when
 * the unpack throws, 12 when the log line is not matched exactly once.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "image/tar_builder.hpp"
#include "image/unpack.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::image {
namespace {

// As an unprivileged daemon: the owner cannot be given away, which is logged, and the file keeps its mode
// (set-user-ID bit included).
TEST(UnpackLayerAsUser, OwnerChangeFailureIsLoggedAndTheFileStays) {
  testing::TempDir tmp;
  const std::filesystem::path root = tmp / "root";
  std::filesystem::create_directory(root);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  testing::TarHeader su;
  su.name = "su";
  su.mode = 04755;
  su.uid = 1234;
  su.gid = 1234;
  su.size = 1;
  testing::TarBuilder tar;
  tar.header(su).data("s").end();
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    // The group is dropped first, because after setresuid the process lacks the privilege to
    // change it.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    {
      testing::LogCapture logs("debug");
      UnpackCounters counters;
      try {
        unpack_layer(root, "application/vnd.oci.image.layer.v1.tar", tar.bytes(), counters);
      } catch (...) {
        code = 11;
      }
      if (code == 0 && logs.matching({"could not apply entry owner", "uid=1234", "gid=1234"}).size() != 1) code = 12;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(::lstat((root / "su").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534U);
  EXPECT_EQ(st.st_mode & 07777, 04755U);
}

}  // namespace
}  // namespace wardend::image
