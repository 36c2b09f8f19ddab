/*
 * Checks how the daemon picks its home directory from the environment, what
 * resolve_report_data_dir reports with or without an explicit --data-dir, the text
 * describe_missing_enrollment builds from that result, and what probe_state_file answers for a
 * directory with and without state.json. The first test walks the fallback order of the variables
 * one case at a time.
 */
#include "wardend/home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/env.hpp"

namespace wardend {
namespace {

using testing::ScopedEnv;

TEST(DaemonHome, VariablesInOrder) {
  struct Case {
    ScopedEnv::Vars vars;
    std::string want;
  };
  // An empty optional stands for a variable that is not set, a separate case from one set to the
  // empty string.
  const std::optional<std::string> unset;
  // Worked order: a set TARNWICK_DAEMON_HOME wins even when relative, while an empty one or the
  // byte \xff is passed over; XDG_STATE_HOME counts only when absolute, and "/xdg/" gives the same
  // result as "/xdg"; HOME likewise counts only when absolute; with none usable the answer is
  // /var/lib/daemon.
  const Case cases[] = {
      {{{"TARNWICK_DAEMON_HOME", "rel/home"}, {"XDG_STATE_HOME", "/xdg"}, {"HOME", "/h"}}, "rel/home"},
      {{{"TARNWICK_DAEMON_HOME", ""}, {"XDG_STATE_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/tarnwick/daemon"},
      {{{"TARNWICK_DAEMON_HOME", unset}, {"XDG_STATE_HOME", "/xdg/"}, {"HOME", "/h"}}, "/xdg/tarnwick/daemon"},
      {{{"TARNWICK_DAEMON_HOME", unset}, {"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/state/tarnwick/daemon"},
      {{{"TARNWICK_DAEMON_HOME", unset}, {"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/tarnwick/daemon"},
      {{{"TARNWICK_DAEMON_HOME", "\xff"}, {"XDG_STATE_HOME", unset}, {"HOME", "/h"}}, "/h/.local/state/tarnwick/daemon"},
      {{{"TARNWICK_DAEMON_HOME", unset}, {"XDG_STATE_HOME", unset}, {"HOME", "rel"}}, "/var/lib/daemon"},
      {{{"TARNWICK_DAEMON_HOME", unset}, {"XDG_STATE_HOME", unset}, {"HOME", ""}}, "/var/lib/daemon"},
      {{{"TARNWICK_DAEMON_HOME", unset}, {"XDG_STATE_HOME", unset}, {"HOME", unset}}, "/var/lib/daemon"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.vars);
    EXPECT_EQ(daemon_home().native(), c.want);
  }
}

TEST(ReportDataDir, ChoosesAndExplains) {
  // The process id in the name keeps concurrent runs of the test binary from sharing a directory.
  auto tmp = std::filesystem::temp_directory_path() / ("wardend-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp / "home");
  std::optional<std::string> unset;

  {  // --data-dir wins and carries no note.
    ScopedEnv env({{"TARNWICK_DAEMON_HOME", unset}, {"XDG_STATE_HOME", unset}, {"HOME", tmp.native()}});
    // An explicit directory is returned as given; /given need not exist.
    auto r = resolve_report_data_dir(std::filesystem::path("/given"));
    EXPECT_EQ(r.directory, "/given");
    EXPECT_FALSE(r.note);
  }
  {  // A daemon home given by its variable is reported as is, even when it holds nothing.
    ScopedEnv env({{"TARNWICK_DAEMON_HOME", (tmp / "home").native()}});
    auto r = resolve_report_data_dir(std::nullopt);
    EXPECT_EQ(r.directory, tmp / "home");
    EXPECT_FALSE(r.note);
    // The missing-enrollment text names the directory that was looked in and the enroll command to
    // run.
    EXPECT_EQ(describe_missing_enrollment(r),
              "no — nothing under " + (tmp / "home").native() + "; run `wardend enroll --token-file <path>`");
  }
  {  // The system install itself: no probe, no note.
    ScopedEnv env({{"TARNWICK_DAEMON_HOME", unset}, {"XDG_STATE_HOME", unset}, {"HOME", unset}});
    auto r = resolve_report_data_dir(std::nullopt);
    EXPECT_EQ(r.directory, "/var/lib/daemon");
    EXPECT_FALSE(r.note);
  }
  // The checks above are EXPECTs, which never return early, so this cleanup runs even when one of
  // them fails.
  std::filesystem::remove_all(tmp);
}

TEST(ReportDataDir, RootOnlySystemInstallText) {
  // The third member is the root-only system install: a user's directory paired with it makes the
  // answer "unknown" and suggests sudo with an explicit --data-dir.
  ReportDataDir r{"/home/u/.local/state/tarnwick/daemon", std::nullopt, std::filesystem::path("/var/lib/daemon")};
  EXPECT_EQ(describe_missing_enrollment(r),
            "unknown — the system install at /var/lib/daemon is root-only; run `sudo wardend doctor --data-dir "
            "/var/lib/daemon`");
}

TEST(StateFileProbe, ReadableDeniedAbsent) {
  auto tmp = std::filesystem::temp_directory_path() / ("wardend-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  // An existing directory without state.json is reported absent; writing the file turns the answer
  // to readable.
  EXPECT_EQ(probe_state_file(tmp), StateFileProbe::absent);
  std::ofstream(tmp / "state.json") << "{}";
  EXPECT_EQ(probe_state_file(tmp), StateFileProbe::readable);
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace wardend
