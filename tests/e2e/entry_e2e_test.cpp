// The built executable as an operator meets it: exit statuses, help, logging switches, static linking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::run_capture;

const std::string bin = WARDEND_BINARY;

TEST(Entry, VersionHelpAndParseErrors) {
  auto version = run_capture({bin, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "wardend 0.1.7\n");

  auto bare = run_capture({bin});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_THAT(bare.err, HasSubstr("Usage: wardend <COMMAND>"));
  EXPECT_THAT(bare.err, Not(HasSubstr("init")));

  EXPECT_EQ(run_capture({bin, "run", "--version"}).status, 2);
  EXPECT_EQ(run_capture({bin, "--help"}).status, 0);
}

TEST(Entry, InitRunsTheCommandWithoutAnyLogging) {
  auto r = run_capture({bin, "init", "--", "sh", "-c", "exit 3"}, {{"WARDEND_LOG", "trace"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST(Entry, FailingCommandReportsAndExitsOne) {
  // An empty filter prints no log line, yet the "Error: " report is still written.
  // A data directory that can never be created makes `run` fail before it dials anything.
  const std::vector<std::string> failing = {bin, "run", "--relay-url", "ws://127.0.0.1:9", "--data-dir",
                                            "/proc/wardend-e2e/data"};
  auto quiet = run_capture(failing, {{"WARDEND_LOG", ""}});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_TRUE(quiet.out.empty()) << quiet.out;
  EXPECT_THAT(quiet.err, HasSubstr("Error: "));

  auto plain = run_capture(failing, {{"WARDEND_LOG", "info"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.out, HasSubstr("daemon command terminated with an error"));
  EXPECT_THAT(plain.out, HasSubstr("report_name=\"daemon.command_failed\" report_severity=\"fatal\""));
  EXPECT_THAT(plain.out, Not(HasSubstr("\x1b")));

  auto invalid = run_capture(failing, {{"WARDEND_LOG", "debug,not a directive"}, {"NO_COLOR", ""}});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_THAT(invalid.out, HasSubstr("\x1b"));  // an empty NO_COLOR leaves colour on
  EXPECT_THAT(invalid.out, HasSubstr("daemon command terminated"));
  EXPECT_THAT(invalid.err, Not(HasSubstr("directive")));
}

TEST(Entry, RunsAloneInAnEmptyRootFilesystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for chroot";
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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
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
