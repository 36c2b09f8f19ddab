// The built executable as an operator meets it: exit statuses, help, logging switches, static linking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/program.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_capture;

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

}  // namespace
}  // namespace wardend
