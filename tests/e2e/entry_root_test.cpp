// The built executable where only root can put it: in an empty root filesystem, and as another user under a
// thread limit.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/program.hpp"
#include "support/require.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;
using testing::run_capture;

const std::string bin = WARDEND_BINARY;

TEST(Entry, RunsAloneInAnEmptyRootFilesystem) {
  if (!testing::require(testing::root)) return;
  // Static linking is what lets the executable serve as PID 1 of a container with no libraries at all.
  auto root = std::filesystem::temp_directory_path() / ("wardend-emptyroot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::filesystem::copy_file(bin, root / "wardend");
  auto r = run_capture({"chroot", root.native(), "/wardend", "--version"});
  auto init = run_capture({"chroot", root.native(), "/wardend", "init", "--", "/wardend", "--version"});
  std::filesystem::remove_all(root);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wardend 0.1.7\n");
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "wardend 0.1.7\n");
}

// A host whose thread limit is below the worker count: the runtime cannot start, and the daemon says so and
// exits 1 instead of aborting.
TEST(Entry, ARuntimeThatCannotStartIsAnError) {
  if (!testing::require(testing::root)) return;
  // The thread limit counts every thread of the real uid, so the test runs as a uid of its own.
  auto dir = std::filesystem::temp_directory_path() / ("wardend-nproc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  std::filesystem::copy_file(bin, dir / "wardend");
  auto r = run_capture({"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "prlimit", "--nproc=5",
                        (dir / "wardend").native(), "status"},
                       {{"WARDEND_WORKER_THREADS", "40"}, {"NO_COLOR", "1"}});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: failed to start the async runtime"));
  EXPECT_THAT(r.err, HasSubstr("Resource temporarily unavailable (os error 11)"));
}

}  // namespace
}  // namespace wardend
