// The main of this project's test binaries, in place of gtest's own. ctest is told of a skip by the exit status
// alone: gtest's "[  SKIPPED ]" in a test's output proves nothing, since a test may echo a child gtest run or a
// daemon's log that holds it, and still fail.
#include <gtest/gtest.h>

#include "support/skip_exit.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Any failure (a test's, or a suite's set-up or teardown) has made the status non-zero already, and it stays
  // the answer; a run of no test (--gtest_list_tests, as the discovery runs it) is no skip.
  const auto& run = *::testing::UnitTest::GetInstance();
  if (status == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) {
    return wardend::testing::kSkippedExit;
  }
  return status;
}
