#include "base/clock.hpp"

#include <gtest/gtest.h>

namespace wardend::clock {
namespace {

using namespace std::chrono_literals;

TEST(Clock, SaturatingAddNeverWrapsIntoThePast) {
  const auto now = Steady::now();
  const auto max = Steady::time_point::max();
  EXPECT_EQ(saturating_add(now, 0s), now);
  EXPECT_EQ(saturating_add(now, -5s), now);
  EXPECT_EQ(saturating_add(now, 15s), now + 15s);
  EXPECT_EQ(saturating_add(now, longest_wait), now + longest_wait);
  EXPECT_EQ(saturating_add(now, std::chrono::seconds::max()), max);
  EXPECT_EQ(saturating_add(now, std::chrono::hours::max()), max);
  EXPECT_EQ(saturating_add(now, std::chrono::nanoseconds::max()), max);
  EXPECT_EQ(saturating_add(max, 1ns), max);
  EXPECT_EQ(saturating_add(max - 1s, 2s), max);
}

TEST(Clock, SecondsOrNever) {
  EXPECT_EQ(seconds_or_never(0), 0s);
  EXPECT_EQ(seconds_or_never(15), 15s);
  const auto limit = static_cast<std::uint64_t>(longest_wait.count());
  EXPECT_EQ(seconds_or_never(limit), longest_wait);
  EXPECT_EQ(seconds_or_never(limit + 1), std::nullopt);
  EXPECT_EQ(seconds_or_never(18446744073709551615ull), std::nullopt);
}

}  // namespace
}  // namespace wardend::clock
