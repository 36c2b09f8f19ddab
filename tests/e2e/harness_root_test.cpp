// The harness that re-runs a test in a private mount namespace: what the child reports is what the test
// reports here, a skip included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "support/container.hpp"
#include "support/skip_exit.hpp"

namespace wardend {
namespace {

constexpr const char* kProbeMarker = "WARDEND_HARNESS_SKIP_PROBE";

// Only meaningful when PrivateRuncNamespace.AChildsSkipIsASkipHere runs it; elsewhere it skips at once.
TEST(PrivateRuncNamespace, SkipsInTheChild) {
  if (std::getenv(kProbeMarker) == nullptr) GTEST_SKIP() << "runs only under AChildsSkipIsASkipHere";
  if (testing::ran_in_private_runc_namespace()) return;
  GTEST_SKIP() << "the child's own reason";
}

TEST(PrivateRuncNamespace, AChildsSkipIsASkipHere) {
  if (!testing::require(testing::root, testing::program("unshare"))) return;
  process::Command command;
  command.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=PrivateRuncNamespace.SkipsInTheChild", "--gtest_color=no"};
  auto env = process::Environment::inherited();
  env.set(kProbeMarker, "1");
  env.remove("GTEST_OUTPUT");
  env.remove("GTEST_TOTAL_SHARDS");
  env.remove("GTEST_SHARD_INDEX");
  command.env = env;
  auto run = process::output(command);
  // Its one test skipped (in the grandchild, then here): the status that tells ctest so.
  EXPECT_EQ(run.status, (process::ExitStatus{testing::kSkippedExit, 0}))
      << process::describe(run.status) << "\n" << run.out << run.err;
  EXPECT_NE(run.out.find("skipped in its private mount namespace: the child's own reason"), std::string::npos)
      << run.out;
  // The child's run and this one's each end with the test skipped, none with it passed.
  EXPECT_EQ(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

}  // namespace
}  // namespace wardend
