// `wardend init -- <command>` run as an ordinary process (a child subreaper, not PID 1), driven through the
// built binary. The PID 1 behaviour inside a PID namespace is in init_root_test.cpp.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/program.hpp"

namespace wardend {
namespace {

using wardend::testing::run_capture;
using wardend::testing::TempDir;

std::vector<std::string> init_argv(std::vector<std::string> command) {
  std::vector<std::string> argv{WARDEND_BINARY, "init", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Starts init through `sh -c <prelude>; exec init ...`, so that the prelude can spoil what init inherits.
std::vector<std::string> init_argv_after(const std::string& prelude, std::vector<std::string> command) {
  std::vector<std::string> argv{"/bin/sh", "-c", prelude + "; exec \"$0\" \"$@\""};
  auto rest = init_argv(std::move(command));
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

TEST(Init, ExitStatusFollowsTheCommand) {
  struct Case {
    std::vector<std::string> command;
    int status;
  };
  const Case cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"sh", "-c", "kill -KILL $$"}, 137},
      {{"sh", "-c", "kill -TERM $$"}, 143},
      {{"sh", "-c", "kill -s USR1 $$"}, 128 + SIGUSR1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.back());
    auto done = run_capture(init_argv(c.command));
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.err, "");
  }
}

TEST(Init, PrintsNothingOfItsOwn) {
  auto done = run_capture(init_argv({"true"}));
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "");
}

TEST(Init, ACommandThatCannotStartExits127NamingTheWordAsGiven) {
  TempDir tmp;
  const auto not_executable = tmp / "script";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"no-such-program-for-wardend-init", "No such file or directory (os error 2)"},
      {(tmp / "absent").native(), "No such file or directory (os error 2)"},
      {not_executable.native(), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto done = run_capture(init_argv({c.program, "arg"}));
    EXPECT_EQ(done.status, 127);
    EXPECT_EQ(done.err, "wardend init: could not start " + c.program + ": " + c.error + "\n");
    EXPECT_EQ(done.out, "");
  }
}

TEST(Init, CommandGetsItsArgumentsVerbatim) {
  auto done = run_capture(init_argv({"sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "--", "-x"}));
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "[a b][][--][-x]");
}

// Init blocks nearly every signal for itself; the command must start with none blocked and with the default
// SIGPIPE action even when whoever started init had SIGPIPE ignored and signals blocked.
TEST(Init, CommandStartsWithAnEmptyMaskAndDefaultSigpipe) {
  // Whatever this test process blocks is inherited through fork and exec by init.
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, &old), 0);
  // The command reads its own status: a shell in between would show its own mask, which dash changes while it
  // waits for a child.
  auto done = run_capture(init_argv_after("trap '' PIPE", {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}));
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_THAT(done.out, ::testing::HasSubstr("SigBlk:\t0000000000000000\n"));
  auto ign = done.out.substr(done.out.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is still ignored: " << ign;
}

TEST(Init, CommandInheritsNoDescriptorBeyondTheStandardThree) {
  auto done = run_capture(init_argv_after("exec 5</dev/null", {"sh", "-c", "ls /proc/$$/fd"}));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "0\n1\n2\n");
}

TEST(Init, ForwardsSignalsToTheCommandAndWaitsForIt) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR2, SIGRTMIN + 3}) {
    SCOPED_TRACE(sig);
    // The command signals init (its parent) and takes its time after the signal arrives: init must pass the
    // signal on and still wait for the command to end.
    const std::string s = std::to_string(sig);
    auto done = run_capture(init_argv({"sh", "-c", "trap 'sleep 0.2; exit 42' " + s + "; kill -" + s +
                                                       " $PPID; while :; do sleep 0.05; done"}));
    EXPECT_EQ(done.status, 42) << done.err;
  }
}

// Outside a container init is a child subreaper: an orphan of the command is handed to init, not to the
// system's init, and init reaps it.
TEST(Init, BecomesTheSubreaperOfOrphansBelowIt) {
  const std::string orphan_parent =
      "pid=$(sh -c 'sleep 30 >/dev/null 2>&1 & echo $!'); "
      "ppid=$(awk '/^PPid:/ {print $2}' /proc/$pid/status); "
      "kill $pid; "
      "[ \"$ppid\" = \"$PPID\" ] || { echo \"orphan went to $ppid, init is $PPID\"; exit 1; }";
  auto done = run_capture(init_argv({"sh", "-c", orphan_parent}));
  EXPECT_EQ(done.status, 0) << done.out << done.err;
}

}  // namespace
}  // namespace wardend
