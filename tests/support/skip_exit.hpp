// The exit status of a test binary whose every test that ran skipped itself (tests/support/gtest_main.cpp).
// ctest takes it as the skip (SKIP_RETURN_CODE, tests/discovered_tests.cmake), and so must a test that runs one
// of its own tests again in a child process.
#pragma once

namespace wardend::testing {

inline constexpr int kSkippedExit = 77;

}  // namespace wardend::testing
