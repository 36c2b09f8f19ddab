/*
 * Checks how the sandbox finds its container runtime and probes user-namespace support, using fake
 * programs written under a temporary directory and a PATH set for the length of each scope. Each
 * fake is a shell script whose file mode and place on PATH decide whether a lookup should find it.
 * The probe tests also capture the log, to check that ordinary outcomes are not logged and that a
 * probe that cannot run at all is logged exactly once.
 */
#include "sandbox/runtime_probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/env.hpp"

namespace wardend::sandbox {
namespace {

using wardend::testing::ScopedEnv;
using wardend::testing::LogCapture;
using wardend::testing::TempDir;

// An ASSERT inside this void helper returns only from the helper, so the calling test carries on
// after a failed chmod.
void write_program(const std::filesystem::path& path, std::string_view body, mode_t mode = 0755) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Runs the rest of a test with the working directory changed, and changes it back.
class ScopedCwd {
 public:
  // old_ is filled before the directory changes, so the destructor can always change back to the
  // directory the test started in.
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// runc stands in the first PATH directory, yet crun is preferred even though its file mode is
// 0644. find_on_path shows that a plain lookup still takes the first directory that matches.
TEST(FindRuntime, PrefersCrunWhereverItStandsOnThePath) {
  TempDir tmp;
  write_program(tmp / "first" / "runc", "");
  write_program(tmp / "second" / "crun", "", 0644);  // execute permission plays no part
  ScopedEnv env({{"PATH", (tmp / "first").native() + ":" + (tmp / "second").native()}});
  EXPECT_EQ(find_runtime(), RuntimeKind::crun);
  EXPECT_EQ(find_on_path("runc"), tmp / "first" / "runc");
}

TEST(FindRuntime, Answers) {
  TempDir tmp;
  write_program(tmp / "bin" / "runc", "");
  write_program(tmp / "elsewhere" / "real-crun", "");
  // A directory named crun that comes first on PATH must be passed over, so runc from the bin
  // entry is chosen.
  std::filesystem::create_directories(tmp / "dirs" / "crun");  // a directory is not a runtime
  std::filesystem::create_directories(tmp / "links");
  std::filesystem::create_symlink(tmp / "elsewhere" / "real-crun", tmp / "links" / "crun");
  std::filesystem::create_directories(tmp / "dangling");
  // The link's target is never created, so this runc cannot be resolved.
  std::filesystem::create_symlink(tmp / "absent", tmp / "dangling" / "runc");

  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<RuntimeKind> expected;
  };
  // The neither case points PATH at a directory that holds only real-crun, a name that matches
  // neither runtime.
  const Case cases[] = {
      {"only runc", (tmp / "bin").native(), RuntimeKind::runc},
      {"a directory named crun is skipped", (tmp / "dirs").native() + ":" + (tmp / "bin").native(), RuntimeKind::runc},
      {"a symbolic link is followed", (tmp / "links").native(), RuntimeKind::crun},
      {"a dangling link is no runtime", (tmp / "dangling").native(), std::nullopt},
      {"neither", (tmp / "elsewhere").native(), std::nullopt},
      {"empty PATH", "", std::nullopt},
      {"unset PATH", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ScopedEnv for each iteration restores PATH before the next case is set.
    ScopedEnv env({{"PATH", c.path}});
    EXPECT_EQ(find_runtime(), c.expected);
  }
}

// A lookup never depends on the working directory: empty entries (a leading, trailing or doubled ':') and
// relative ones are skipped.
TEST(FindRuntime, EmptyAndRelativePathEntriesAreSkipped) {
  TempDir tmp;
  write_program(tmp / "crun", "");
  write_program(tmp / "rel" / "crun", "");
  write_program(tmp / "abs" / "runc", "");
  // With tmp as the working directory, the crun in tmp (reached by ".") and the one in rel
  // (reached by "rel") would both be found if relative entries counted.
  ScopedCwd cwd(tmp.path());
  for (std::string path : {std::string(":"), std::string("::rel:."), ":" + (tmp / "abs").native() + ":",
                           "rel:" + (tmp / "abs").native(), "./rel::" + (tmp / "abs").native()}) {
    SCOPED_TRACE(path);
    ScopedEnv env({{"PATH", path}});
    auto found = find_runtime();
    // The expectation depends on whether the absolute abs directory is in PATH. For example,
    // "rel:<tmp>/abs" expects runc even though rel holds a crun, while "::rel:." expects nothing.
    if (path.find(tmp.path().native()) != std::string::npos) {
      EXPECT_EQ(found, RuntimeKind::runc);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

TEST(RuntimeName, IsTheProgramName) {
  EXPECT_EQ(runtime_name(RuntimeKind::crun), "crun");
  EXPECT_EQ(runtime_name(RuntimeKind::runc), "runc");
}

TEST(ProbeUserns, FollowsTheExitStatusOfUnshare) {
  TempDir tmp;
  // The fake records its arguments so that the probe's exact command is checked too.
  write_program(tmp / "yes" / "unshare", "echo \"$@\" > " + (tmp / "args").native() + "; exit 0");
  write_program(tmp / "no" / "unshare", "exit 1");
  // The script kills itself with SIGKILL, so it ends by a signal with no exit code, and the probe
  // must report no support.
  write_program(tmp / "killed" / "unshare", "kill -KILL $$");
  // One capture spans all three runs, so the final check shows that neither success nor a refusal
  // writes a log line.
  LogCapture logs;
  {
    ScopedEnv env({{"PATH", (tmp / "yes").native()}});
    EXPECT_TRUE(probe_userns());
    std::ifstream args(tmp / "args");
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, "--user true");
  }
  {
    ScopedEnv env({{"PATH", (tmp / "no").native()}});
    EXPECT_FALSE(probe_userns());
  }
  {
    ScopedEnv env({{"PATH", (tmp / "killed").native()}});
    EXPECT_FALSE(probe_userns());
  }
  EXPECT_TRUE(logs.lines.empty());
}

TEST(ProbeUserns, AssumesSupportWithAWarningWhenUnshareCannotRun) {
  TempDir tmp;
  // This file is only reachable relative to the working directory, and PATH ":" has only empty
  // entries, so it is never run.
  write_program(tmp / "unshare", "exit 1");                     // in the working directory only
  // A file that is not executable must give the same error as a missing program.
  write_program(tmp / "noexec" / "unshare", "exit 1", 0644);  // not executable: no program
  ScopedCwd cwd(tmp.path());
  struct Case {
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {":", "No such file or directory (os error 2)"},
      {(tmp / "noexec").native(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv env({{"PATH", c.path}});
    // Capturing per case lets each case expect exactly one warning.
    LogCapture logs;
    EXPECT_TRUE(probe_userns());
    auto warnings = logs.matching({"WARN", "daemon_sandbox::oci", "could not probe user-namespace support; assuming available",
                                   c.error});
    EXPECT_EQ(warnings.size(), 1u) << ::testing::PrintToString(logs.lines);
  }
}

}  // namespace
}  // namespace wardend::sandbox
