// `wardend init` as PID 1 of a new PID namespace (with its own /proc), the way a container runs it.
// Needs root (or the right to create PID and mount namespaces) and util-linux's unshare.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/program.hpp"
#include "support/require.hpp"

namespace wardend {
namespace {

using wardend::testing::run_capture;

// Runs `script` under `sh -c` as the command of init, init being PID 1 of a fresh PID namespace.
wardend::testing::RunResult run_as_pid1(const std::string& script) {
  return run_capture({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", WARDEND_BINARY, "init", "--", "sh",
                     "-c", script});
}

class InitAsPid1 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::require(testing::root)) return;
  }
};

TEST_F(InitAsPid1, IsPid1AndReturnsTheCommandsStatus) {
  auto done = run_as_pid1("[ $$ = 2 ] && [ $PPID = 1 ] || exit 99; exit 5");
  EXPECT_EQ(done.status, 5) << done.err;
  EXPECT_EQ(done.err, "");
}

TEST_F(InitAsPid1, ReturnsTheSignalStatusOfTheCommand) {
  EXPECT_EQ(run_as_pid1("kill -TERM $$").status, 143);
}

// Inside the namespace, a signal without a handler sent to PID 1 would be dropped by the kernel; init takes
// every signal by waiting for it, so the command still gets it.
TEST_F(InitAsPid1, ASignalSentToPid1ReachesTheCommand) {
  for (const char* sig : {"TERM", "INT", "USR1", "40"}) {
    SCOPED_TRACE(sig);
    std::string script = std::string("trap 'exit 7' ") + sig + "; kill -s " + sig + " 1 2>/dev/null || kill -" + sig +
                         " 1; while :; do sleep 0.05; done";
    auto done = run_as_pid1(script);
    EXPECT_EQ(done.status, 7) << done.err;
  }
}

// An orphaned grandchild is handed to PID 1 when its parent ends; once it ends too, it must disappear from
// the process table (reaped), not linger as a zombie. The script gives a lingering entry far more time than
// reaping needs before it calls it a zombie.
TEST_F(InitAsPid1, OrphanedGrandchildrenAreReaped) {
  const std::string script =
      "pids=''; for i in 1 2 3; do pids=\"$pids $(sh -c 'sleep 0.1 >/dev/null 2>&1 & echo $!')\"; done; "
      "for pid in $pids; do "
      "  n=0; while [ -e /proc/$pid ]; do "
      "    n=$((n+1)); [ $n -gt 600 ] && { echo \"$pid remains: $(grep State /proc/$pid/status)\" >&2; exit 1; }; "
      "    sleep 0.05; "
      "  done; "
      "done; "
      "exit 0";
  auto done = run_as_pid1(script);
  EXPECT_EQ(done.status, 0) << done.err;
}

TEST_F(InitAsPid1, AMissingProgramExits127) {
  auto done = run_capture({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", WARDEND_BINARY, "init", "--",
                          "no-such-program-for-wardend-init"});
  EXPECT_EQ(done.status, 127);
  EXPECT_EQ(done.err,
            "wardend init: could not start no-such-program-for-wardend-init: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace wardend
